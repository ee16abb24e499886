#!/usr/bin/python3
"""VornDS beside the reference device TangoTest, in one run.

    bench/vornds_vs_tangotest.py [--build build] [--reads 2000] [--seconds 5]

Measures, against the simulated unit and on loopback ports:
- the read latency of positionX with 2048 points and with 256 points, and of TangoTest's
  double_spectrum_ro (256 points, fixed by TangoTest);
- the sustained rate of change events on positionX at the shortest acquisition period
  (1 ms), and the share of the blocks read whose event arrived; TangoTest sends events only
  from polling, which needs a database, so its figure is the rate at which one client reads
  double_spectrum_ro in a loop.
Each VornDS runs alone, so that its acquisition does not slow the others down.
Prints each figure and its ratio to TangoTest's; the event rate also beside its floor: the
blocks per second that a plain client of the library reads from the same stand-in (positions
and currents of one block, as the server's acquisition reads them).
"""
import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import tango

TANGOTEST = "/usr/lib/tango/TangoTest"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    """A device server process on a free loopback port, stopped by its pid."""

    def __init__(self, command, device, log):
        self.port = free_port()
        environment = {k: v for k, v in os.environ.items() if k != "TANGO_HOST"}
        self.process = subprocess.Popen(command + ["-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}"],
                                        stdout=log, stderr=subprocess.STDOUT, env=environment)
        self.device = self.connect(device)

    def connect(self, device):
        deadline = time.monotonic() + 15
        while True:
            if self.process.poll() is not None:
                sys.exit(f"{self.process.args[0]} ended with {self.process.returncode}")
            try:
                proxy = tango.DeviceProxy(f"tango://127.0.0.1:{self.port}/{device}#dbase=no")
                proxy.ping()
                return proxy
            except tango.DevFailed:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def vornds(build, workdir, samples, period, log):
    database = workdir / f"vornds-{samples}.db"
    database.write_text(f'VornDS/bench{samples}/DEVICE/VornBpm: "bench/vorn/{samples}"\n'
                        f"bench/vorn/{samples}->Samples: {samples}\n"
                        f"bench/vorn/{samples}->AcquisitionPeriod: {period}\n")
    command = [str(build / "bin/vornsim"), "--", str(build / "bin/VornDS"), f"bench{samples}",
               f"-file={database}"]
    server = Server(command, f"bench/vorn/{samples}", log)
    deadline = time.monotonic() + 15
    while server.device.read_attribute("positionX").dim_x != samples:
        if time.monotonic() > deadline:
            sys.exit("VornDS served no block")
        time.sleep(0.05)
    return server


def read_latency(device, attribute, reads):
    """Median and 90th percentile of one read, in microseconds, and the points read."""
    points = len(device.read_attribute(attribute).value)
    for _ in range(reads // 10):
        device.read_attribute(attribute)
    times = []
    for _ in range(reads):
        started = time.perf_counter()
        device.read_attribute(attribute)
        times.append((time.perf_counter() - started) * 1e6)
    times.sort()
    return statistics.median(times), times[int(0.9 * len(times))], points


# A plain client of the library reading blocks as fast as it can, under the stand-in.
BLOCK_READER = """
import sys, time
import vorn
unit = vorn.Unit()
samples, seconds = int(sys.argv[1]), float(sys.argv[2])
blocks, deadline = 0, time.monotonic() + seconds
while time.monotonic() < deadline:
    unit.positions(samples)
    unit.currents(samples)
    blocks += 1
print(blocks / seconds)
"""


def library_block_rate(build, samples, seconds):
    environment = {**os.environ, "VORN_LIBRARY": str(build / "bin/libvorn_if.so"),
                   "PYTHONPATH": str(build / "python")}
    result = subprocess.run([str(build / "bin/vornsim"), "--", sys.executable, "-c", BLOCK_READER,
                             str(samples), str(seconds)], capture_output=True, text=True, check=True,
                            env=environment)
    return float(result.stdout.strip().splitlines()[-1])


def read_rate(device, attribute, seconds):
    reads, deadline = 0, time.monotonic() + seconds
    while time.monotonic() < deadline:
        device.read_attribute(attribute)
        reads += 1
    return reads / seconds


def event_rate(device, seconds):
    """Change events per second on positionX, and the share of blocks they cover."""
    changes, blocks = [], []
    lock = threading.Lock()

    def on_change(event):
        if not event.err:
            with lock:
                changes.append(1)

    def on_block(event):
        if not event.err:
            with lock:
                blocks.append(event.ctr)

    subscriptions = [device.subscribe_event("positionX", tango.EventType.CHANGE_EVENT, on_change),
                     device.subscribe_event("positionX", tango.EventType.DATA_READY_EVENT, on_block)]
    deadline = time.monotonic() + 15
    while not blocks:
        if time.monotonic() > deadline:
            sys.exit("VornDS sent no data-ready event")
        time.sleep(0.05)
    time.sleep(1)  # past the first event and the start of the flow
    with lock:
        changes_before, first_block = len(changes), blocks[-1]
    time.sleep(seconds)
    with lock:
        changes_after, last_block = len(changes), blocks[-1]
    for subscription in subscriptions:
        device.unsubscribe_event(subscription)
    received = changes_after - changes_before
    return received / seconds, received / max(last_block - first_block, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, default=Path(__file__).resolve().parent.parent / "build")
    parser.add_argument("--reads", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=5)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as directory, open(Path(directory) / "servers.log", "w") as log:
        workdir = Path(directory)
        reference = Server([TANGOTEST, "bench", "-nodb", "-dlist", "bench/tangotest/1"],
                           "bench/tangotest/1", log)
        try:
            base = read_latency(reference.device, "double_spectrum_ro", options.reads)
            base_rate = read_rate(reference.device, "double_spectrum_ro", options.seconds)
        finally:
            reference.stop()
        print(f"# TangoTest double_spectrum_ro ({base[2]} points)")
        print(f"read latency, microseconds (median, 90th percentile): {base[0]:.0f} {base[1]:.0f}")
        print(f"reads per second in a loop (no events without a database): {base_rate:.0f}")
        for samples in (2048, 256):
            print(f"# VornDS positionX ({samples} points)")
            server = vornds(options.build, workdir, samples, 0.1, log)
            try:
                median, p90, _ = read_latency(server.device, "positionX", options.reads)
            finally:
                server.stop()
            print(f"read latency at 10 blocks/s: {median:.0f} {p90:.0f}; median ratio to TangoTest "
                  f"{median / base[0]:.2f}")
            server = vornds(options.build, workdir, samples, 0.001, log)
            try:
                rate, covered = event_rate(server.device, options.seconds)
            finally:
                server.stop()
            floor = library_block_rate(options.build, samples, options.seconds)
            print(f"change events per second at the shortest period: {rate:.0f} ({covered:.0%} of the "
                  f"blocks read); ratio to TangoTest's reads {rate / base_rate:.4f}; to the blocks a "
                  f"plain library client reads ({floor:.0f}/s) {rate / floor:.2f}")


if __name__ == "__main__":
    main()
