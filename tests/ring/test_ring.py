"""A ring of simulated units end to end: one vornsim and one client process per
unit, every setting and reading through the library.  The response matrix
measured through the output biases against the ring's documented physics, a
global correction from it, the local loops at the default gains, coupled loops
that oscillate at a gain one loop holds, and records a seed makes the same."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

REPOSITORY = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPOSITORY / "scripts"))
import ring_orbit  # noqa: E402

VORNSIM = os.environ.get("VORNSIM", str(REPOSITORY / "build" / "bin" / "vornsim"))
PYTHONPATH = os.environ.get("PYTHONPATH", str(REPOSITORY / "build" / "python"))
TUNES = (17.1, 9.1)  # the default ring's


def ring(tmp_path: Path, units: int = 16, seed: int = 7) -> ring_orbit.Ring:
    environment = dict(os.environ, PYTHONPATH=PYTHONPATH, PYTHONDONTWRITEBYTECODE="1")
    return ring_orbit.Ring(VORNSIM, tmp_path / "ring", units, seed=seed, environment=environment)


@pytest.fixture(scope="module")
def sixteen(tmp_path_factory):
    with ring(tmp_path_factory.mktemp("sixteen")) as unit_ring:
        yield unit_ring


@pytest.fixture(scope="module")
def measured(sixteen):
    return sixteen.measure_response()


def test_the_measured_response_matrix_agrees_with_the_model(measured):
    for plane, tune in enumerate(TUNES):
        model = ring_orbit.model_response(16, tune)
        error = np.linalg.norm(measured[plane] - model) / np.linalg.norm(model)
        print(f"plane {plane}: measured response off the model by {100 * error:.2f} %")
        assert error < 0.02


def test_a_global_correction_from_the_measured_matrix_flattens_the_static_orbit(sixteen, measured):
    sixteen.set_biases(np.zeros((16, 2)))
    before = sixteen.read().mean
    sixteen.set_biases(ring_orbit.global_correction(measured, before))
    after = sixteen.read().mean
    sixteen.set_biases(np.zeros((16, 2)))
    for plane in (0, 1):
        ratio = np.sqrt(np.mean(before[:, plane] ** 2)) / np.sqrt(np.mean(after[:, plane] ** 2))
        print(f"plane {plane}: static orbit RMS {ratio:.0f} times smaller")
        assert ratio >= 10


def test_every_local_loop_at_the_default_gains_suppresses_the_slow_motion(sixteen):
    sixteen.feedback(False)
    open_loops = sixteen.read(n=1024)
    sixteen.feedback(True)
    closed_loops = sixteen.read(n=1024)
    sixteen.feedback(False)
    suppression = open_loops.slow / closed_loops.slow
    print(f"motion below 20 Hz suppressed at least {suppression.min():.1f} times")
    assert suppression.min() >= 5, suppression
    assert not np.any(closed_loops.status & ring_orbit.OSCILLATION_BIT)


@pytest.mark.parametrize("kp_factor, loops, oscillates",
                         [(6, [5], False), (6, [4, 5, 6], True), (4, None, True)],
                         ids=["one loop at Kp x6", "three neighbours at Kp x6", "every loop at Kp x4"])
def test_coupled_loops_oscillate_at_a_gain_one_loop_holds(tmp_path, kp_factor, loops, oscillates):
    with ring(tmp_path) as unit_ring:
        unit_ring.gain(kp_factor, loops)
        unit_ring.feedback(True, loops)
        status = unit_ring.read(n=1024).status
        assert bool(np.any(status & ring_orbit.OSCILLATION_BIT)) == oscillates, status


def positions(tmp_path: Path, name: str, seed: int) -> str:
    directory = tmp_path / name
    environment = dict(os.environ, PYTHONPATH=PYTHONPATH)
    command = [VORNSIM, "--ring", str(directory), "--ring-units", "4", "--seed", str(seed), "--"]
    subprocess.run([*command, "/usr/bin/python3", "-c", "import vorn; vorn.Unit().positions(300)"],
                   env=environment, check=True, timeout=60, capture_output=True)
    read = subprocess.run([VORNSIM, "--ring", str(directory), "--ring-unit", "2", "--",
                           "/usr/bin/python3", "-c",
                           "import vorn; p = vorn.Unit().positions(50); print(list(p.x), list(p.y))"],
                          env=environment, check=True, timeout=60, capture_output=True, text=True)
    return read.stdout


def test_the_same_seed_gives_the_same_records_across_processes(tmp_path):
    first = positions(tmp_path, "first", 3)
    again = positions(tmp_path, "again", 3)
    other = positions(tmp_path, "other", 4)
    assert first == again
    assert first != other
