"""Runs client code in fresh processes, each under its own sim root.

The library opens the unit's fixed paths as it loads, so it is loaded only in
processes that the stand-in runs; pytest itself never loads it.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Sequence

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sim_defaults import with_test_defaults  # noqa: E402  (shared by the suites under tests/)

REPOSITORY = Path(__file__).resolve().parents[2]
PYTHON = "/usr/bin/python3"
VORNSIM = os.environ.get("VORNSIM", str(REPOSITORY / "build" / "bin" / "vornsim"))
REFERENCE_CLIENT = os.environ.get("VORN_REFERENCE_CLIENT",
                                  str(REPOSITORY / "build" / "bin" / "vorn_reference_client"))
LIBRARY = os.environ.get("VORN_LIBRARY", str(REPOSITORY / "build" / "bin" / "libvorn_if.so"))
PACKAGE_PARENT = os.environ.get("PYTHONPATH", str(REPOSITORY / "python"))

# What every client script starts with.
PRELUDE = "import json, sys\nimport numpy as np\nimport vorn\n"


def client_environment(**overrides: str | None) -> dict[str, str]:
    environment = dict(os.environ, PYTHONPATH=PACKAGE_PARENT, VORN_LIBRARY=LIBRARY,
                       PYTHONDONTWRITEBYTECODE="1")
    for name, value in overrides.items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment


def run_under_sim(command: Sequence[str], sim_options: Sequence[str] = (), *, timeout: float = 60,
                  environment: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([VORNSIM, *with_test_defaults(sim_options), "--", *command],
                          capture_output=True, text=True,
                          timeout=timeout, env=environment or client_environment(),
                          stdin=subprocess.DEVNULL)


def run_python(code: str, sim_options: Sequence[str] = (), **keywords) -> subprocess.CompletedProcess:
    return run_under_sim([PYTHON, "-c", PRELUDE + textwrap.dedent(code)], sim_options, **keywords)


def python_result(code: str, sim_options: Sequence[str] = (), **keywords):
    """Run a client that prints one JSON value; standard output must hold nothing else."""
    completed = run_python(code, sim_options, **keywords)
    assert completed.returncode == 0, completed.stderr
    try:
        return json.loads(completed.stdout)
    except json.JSONDecodeError:
        pytest.fail(f"standard output is not only the client's JSON:\n{completed.stdout!r}")


def write_records(path: Path, records: np.ndarray) -> Path:
    """A record file for --stream-records: rows of 32 doubles."""
    assert records.ndim == 2 and records.shape[1] == 32
    np.ascontiguousarray(records, dtype="<f8").tofile(path)
    return path


def write_calibration(path: Path, scale_x: float, scale_y: float) -> Path:
    path.write_text(f"[BPM1]\nScale_X = {scale_x!r}\nScale_Y = {scale_y!r}\n"
                    "[ROCandROI]\nRoiX = 2.0\nRoiY = 1.5\nRoiI0min = 0.1\nRoiI0max = 10.0\nRoc = 0.5\n")
    return path
