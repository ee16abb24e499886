"""Runs vornctl under its own vornsim: every call gets a sim root of its own,
or shares the root a test names so that one vornctl sees what another did."""
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sim_defaults import with_test_defaults  # noqa: E402  (shared by the suites under tests/)

VORNSIM = os.environ["VORNSIM"]
VORNCTL = os.environ["VORNCTL"]

# The library's own lines, which must never reach vornctl's data output.
LIBRARY_LINES = ("vorn_if lib loaded", "Got lock", "Error getting lock", "Sending signal",
                 "Signal Handler")

PASSWORDS = {"crew": "OrbitWatcher", "chief": "KeepOnTuning"}

# Holds the control lock and ignores the signal that asks for it.
STUBBORN_HOLDER = """
import fcntl, signal, sys, time
signal.signal(signal.SIGUSR1, signal.SIG_IGN)
lock = open("/var/lock/vorn_lock", "a")
fcntl.lockf(lock, fcntl.LOCK_EX)
print("holding", flush=True)
time.sleep(float(sys.argv[1]))
"""


def command(args, sim=(), root=None):
    prefix = [VORNSIM, *with_test_defaults(sim)]
    if root is not None:
        prefix += ["--root", str(root)]
    return [*prefix, "--", VORNCTL, *args]


def environment(password=None):
    env = {k: v for k, v in os.environ.items() if k != "VORN_PASSWORD"}
    if password is not None:
        env["VORN_PASSWORD"] = password
    return env


def run(args, sim=(), root=None, password=None, timeout=60):
    return subprocess.run(command(args, sim, root), capture_output=True, text=True,
                          env=environment(password), stdin=subprocess.DEVNULL, timeout=timeout)


def trace(root):
    """The decoded record of `root`, read by a vornctl under a fresh root of its own."""
    return subprocess.run([VORNSIM, "--", VORNCTL, "trace", str(root)], capture_output=True,
                          text=True, env=environment(), check=True).stdout


def wait_for(predicate, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def start_stubborn_holder(root, seconds):
    holder = subprocess.Popen([VORNSIM, "--root", str(root), "--", "python3", "-c",
                               STUBBORN_HOLDER, str(seconds)],
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline().strip() == "holding"
    return holder


@pytest.fixture
def calibration(tmp_path):
    path = tmp_path / "calibration.ini"
    path.write_text("[BPM1]\nScale_X = 2\nScale_Y = 0.5\n[ROCandROI]\nRoiX = 3\nRoc = 0.25\n")
    return path


@pytest.fixture
def root(tmp_path):
    path = tmp_path / "root"
    path.mkdir()
    return path
