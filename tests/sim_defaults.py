"""What the Python-driven suites ask of every vornsim they start."""
from __future__ import annotations

from typing import Sequence


def with_test_defaults(sim_options: Sequence[str]) -> list[str]:
    """The ramp and no calibration file, unless a test names its own: the values the tests
    expect follow from them (the launcher's roots otherwise serve the simulated unit and
    hold a calibration file in millimetres).  A test that gives the unit's seed wants the
    unit's records."""
    options = list(sim_options)
    if not {"--stream", "--stream-records", "--seed"} & set(options):
        options = ["--stream", "ramp", *options]
    if not {"--calibration", "--no-calibration"} & set(options):
        options = ["--no-calibration", *options]
    return options
