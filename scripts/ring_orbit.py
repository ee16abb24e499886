"""Orbit work on a simulated ring, one client process per unit.

`python3 ring_orbit.py serve` is the client of one unit: run under vornsim
against one unit of a ring, it loads the library like any client, logs in,
and answers one JSON command per line on standard input with one JSON line on
standard output.  `Ring` starts one such process per unit and drives them
together: it reads the orbit at every unit, kicks each corrector through its
output bias to measure the orbit response matrix, corrects the orbit
globally from that matrix, and closes or opens the local loops.

Positions are in device units (micrometres: the library's millimetres times
1000); a corrector unit moves the corrector's own monitor by about one device
unit.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

ACCOUNT = "chief"
PASSWORD_VARIABLE = "VORN_RING_PASSWORD"
DEFAULT_PID = dict(kp=0.3, ki=250.0, kd=0.0, output_min=-2000.0, output_max=2000.0,
                   integral_limit=2000.0, derivative_filter=0.001, deadband=0.0)
OSCILLATION_BIT = 1 << 2


def band_rms(values: np.ndarray, below_hz: float, rate: float = 1000.0) -> float:
    """RMS of the motion above 0 and below `below_hz`, from a Hann-windowed spectrum."""
    n = len(values)
    window = np.hanning(n)
    spectrum = np.fft.rfft((values - values.mean()) * window)
    frequencies = np.fft.rfftfreq(n, 1 / rate)
    band = (frequencies > 0) & (frequencies < below_hz)
    power = np.sum(np.abs(spectrum[band]) ** 2)
    return float(np.sqrt(2 * power / (n * n * np.mean(window ** 2))))


# The client of one unit.

def serve() -> int:
    import vorn
    unit = vorn.Unit()
    unit.login(ACCOUNT, os.environ[PASSWORD_VARIABLE])
    bias = [0.0, 0.0]
    for line in sys.stdin:
        command = json.loads(line)
        kind = command["do"]
        reply: dict = {"ok": True}
        if kind == "bias":
            bias = [command["x"], command["y"]]
            unit.set_offsets(bias[0], bias[1], 10.0)
        elif kind == "feedback":
            unit.set_feedback(bool(command["on"]))
        elif kind == "gain":
            for channel in (0, 1):
                unit.set_pid_params(channel, **dict(DEFAULT_PID, kp=DEFAULT_PID["kp"] * command["kp_factor"]))
        elif kind == "reset":
            unit.reset_controller()
        elif kind == "read":
            # Records older than the command may wait in the unit's buffer:
            # `skip` records go first, then `n` are kept.
            skip = command["skip"]
            while skip > 0:
                chunk = min(skip, command["n"])
                unit.positions(chunk)
                skip -= chunk
            positions = unit.positions(command["n"])
            x = np.asarray(positions.x) * 1000.0
            y = np.asarray(positions.y) * 1000.0
            reply.update(mean=[float(x.mean()), float(y.mean())],
                         slow=[band_rms(x, 20.0), band_rms(y, 20.0)],
                         status=unit.pid_status())
        elif kind == "status":
            reply.update(status=unit.pid_status())
        elif kind == "quit":
            print(json.dumps(reply), flush=True)
            return 0
        print(json.dumps(reply), flush=True)
    return 0


# The ring, driven from outside.

@dataclass
class Reading:
    mean: np.ndarray    # [unit, plane]: the static orbit
    slow: np.ndarray    # [unit, plane]: RMS of the motion below 20 Hz
    status: np.ndarray  # [unit]: the status byte


class Ring:
    """A ring of `units` units in `directory`, and one client process per unit."""

    def __init__(self, vornsim: str, directory: Path, units: int, seed: int = 7,
                 buffer: int = 1024, python: str = "/usr/bin/python3",
                 ring_file: str | None = None, environment: dict | None = None) -> None:
        self.units = units
        self.buffer = buffer
        make = [vornsim, "--ring", str(directory), "--ring-units", str(units), "--seed", str(seed),
                "--ring-buffer", str(buffer), "--ring-unit", "0"]
        if ring_file:
            make += ["--ring-file", ring_file]
        subprocess.run([*make, "--", "true"], check=True, timeout=60)
        env = dict(os.environ if environment is None else environment)
        env.setdefault(PASSWORD_VARIABLE, "KeepOnTuning")
        # The library's own lines (loading, the lock) go to a log per unit.
        self.logs = [open(Path(directory) / f"client-{i:03d}.log", "w") for i in range(units)]
        self.clients = [
            subprocess.Popen([vornsim, "--ring", str(directory), "--ring-unit", str(i), "--",
                              python, str(Path(__file__).resolve()), "serve"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.logs[i],
                             text=True, env=env)
            for i in range(units)]

    def close(self) -> None:
        for client in self.clients:
            if client.poll() is None:
                try:
                    client.stdin.write(json.dumps({"do": "quit"}) + "\n")
                    client.stdin.flush()
                except BrokenPipeError:
                    pass
        for client in self.clients:
            try:
                client.wait(timeout=10)
            except subprocess.TimeoutExpired:
                client.kill()
                client.wait()
        for log in self.logs:
            log.close()

    def __enter__(self) -> "Ring":
        return self

    def __exit__(self, *_exception) -> None:
        self.close()

    def ask(self, commands: dict[int, dict]) -> dict[int, dict]:
        """Sends each unit its command, all at once, and gathers the replies."""
        for index, command in commands.items():
            self.clients[index].stdin.write(json.dumps(command) + "\n")
            self.clients[index].stdin.flush()
        replies = {}
        for index in commands:
            line = self.clients[index].stdout.readline()
            if not line:
                raise RuntimeError(f"the client of unit {index} ended")
            replies[index] = json.loads(line)
        return replies

    def every(self, command: dict) -> dict[int, dict]:
        return self.ask({i: command for i in range(self.units)})

    def read(self, n: int = 1024, settle: int = 64) -> Reading:
        """The orbit at every unit over `n` records, after `settle` more than a
        unit's buffer can hold, so that every record follows the last change."""
        replies = self.every({"do": "read", "skip": self.buffer + settle, "n": n})
        ordered = [replies[i] for i in range(self.units)]
        return Reading(np.array([r["mean"] for r in ordered]), np.array([r["slow"] for r in ordered]),
                       np.array([r["status"] for r in ordered]))

    def set_biases(self, biases: np.ndarray) -> None:
        """Corrector units, [unit, plane]."""
        self.ask({i: {"do": "bias", "x": float(biases[i, 0]), "y": float(biases[i, 1])}
                  for i in range(self.units)})

    def feedback(self, on: bool, units: list[int] | None = None) -> None:
        self.ask({i: {"do": "feedback", "on": on} for i in (units or range(self.units))})

    def gain(self, kp_factor: float, units: list[int] | None = None) -> None:
        self.ask({i: {"do": "gain", "kp_factor": kp_factor} for i in (units or range(self.units))})

    def measure_response(self, kick: float = 500.0, n: int = 1024) -> np.ndarray:
        """The orbit response matrix [plane, monitor, corrector] in device units per
        corrector unit: each corrector in turn kicked by `kick` through its output
        bias with the loops open, the orbit read at every unit."""
        biases = np.zeros((self.units, 2))
        self.set_biases(biases)
        base = self.read(n).mean
        response = np.zeros((2, self.units, self.units))
        for j in range(self.units):
            self.ask({j: {"do": "bias", "x": kick, "y": kick}})
            moved = self.read(n).mean
            self.ask({j: {"do": "bias", "x": 0.0, "y": 0.0}})
            response[:, :, j] = ((moved - base) / kick).T
        return response


def model_response(units: int, tune: float, bump_error: float = 0.03) -> np.ndarray:
    """The response [monitor, corrector] that the simulated ring's documented physics gives
    for a regular lattice of `units` units and one plane's `tune`: each corrector a bump of
    three thin kicks (the unit's, and its neighbours' closing kicks off by `bump_error`),
    scaled so that a corrector unit moves its own monitor by one device unit.  The beta
    functions cancel from a regular lattice's scaled response."""
    turn = 2 * np.pi * tune
    phase = turn * np.arange(units) / units

    def kick(at: np.ndarray, source: float) -> np.ndarray:
        apart = np.mod(at - source, turn)
        return np.cos(apart - np.pi * tune) / (2 * np.sin(np.pi * tune))

    response = np.zeros((units, units))
    for j in range(units):
        before = phase[j - 1] - (turn if j == 0 else 0)
        after = phase[(j + 1) % units] + (turn if j == units - 1 else 0)
        span = np.sin(after - before)
        w_before = -np.sin(after - phase[j]) / span
        w_after = -np.sin(phase[j] - before) / span
        column = kick(phase, phase[j]) + (1 + bump_error) * (w_before * kick(phase, before) +
                                                              w_after * kick(phase, after))
        response[:, j] = column / column[j]
    return response


def global_correction(response: np.ndarray, orbit: np.ndarray, cutoff: float = 1e-3) -> np.ndarray:
    """Corrector changes [unit, plane] that take the orbit [unit, plane] towards 0:
    per plane, minus the pseudo-inverse of the measured response (numpy SVD,
    singular values below `cutoff` times the largest left out) times the orbit."""
    change = np.zeros_like(orbit)
    for plane in (0, 1):
        u, s, vt = np.linalg.svd(response[plane])
        kept = s > cutoff * s[0]
        inverse = (vt[kept].T / s[kept]) @ u[:, kept].T
        change[:, plane] = -inverse @ orbit[:, plane]
    return change


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        sys.exit(serve())
    sys.exit("usage: ring_orbit.py serve   (run by Ring, one per unit, under vornsim)")
