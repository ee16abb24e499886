"""Cost of a call through the Python bindings beside the same call from C++.

Run under the stand-in, from the repository:

    build/bin/vornsim -- /usr/bin/python3 bench/python_call_cost.py [--rounds R] [--repeat K]

Each round times K calls from C++ (build/bin/vorn_call_cost), through bare
ctypes, and through vorn.Unit, in turn, so that all three see the same load of
the machine; the medians of the rounds are printed with their ratios.  With
--json FILE they are also written there as cases of bench/run's table: the
call through vorn.Unit, beside the same call from C++ (floor a) and through
bare ctypes (floor b).
"""
from __future__ import annotations

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPOSITORY / "python"))

import vorn  # noqa: E402

SAMPLES = 2048


def cpp_seconds(program: Path, call: str, repeat: int) -> float:
    output = subprocess.run([str(program), call, str(repeat)], check=True, capture_output=True,
                            text=True).stdout
    name, seconds = output.strip().splitlines()[-1].split()
    assert name == call
    return float(seconds)


def timed(function, repeat: int) -> float:
    start = time.perf_counter()
    for _ in range(repeat):
        function()
    return (time.perf_counter() - start) / repeat


def bare_ctypes_calls(library_path: str):
    """The same calls with nothing but ctypes: the floor of any binding."""
    library = ctypes.CDLL(library_path)
    double_p = ctypes.POINTER(ctypes.c_double)
    library.getPosArray.argtypes = [double_p, double_p, double_p, ctypes.c_uint32]
    library.getFFT.argtypes = [ctypes.c_int, double_p, double_p, ctypes.c_int]
    get_lock_status = library._Z13getLockStatusv
    buffers = [(ctypes.c_double * SAMPLES)() for _ in range(3)]
    bins = [(ctypes.c_double * 1025)() for _ in range(2)]
    return {"positions": lambda: library.getPosArray(*buffers, SAMPLES),
            "spectrum": lambda: library.getFFT(2, *bins, 1),
            "level": get_lock_status}


def report_case(call: str, cpp_us: float, bare_us: float, bound_us: float) -> dict:
    """One call in the shape of a case of bench/run's table (floor times in seconds)."""
    case = {"run_name": f"vorn.Unit.{call}", "real_time": bound_us, "time_unit": "us",
            "floor_a": cpp_us / 1e6, "ratio_a": bound_us / cpp_us,
            "floor_b": bare_us / 1e6, "ratio_b": bound_us / bare_us}
    if call == "positions":
        case["run_name"] += f"/n:{SAMPLES}"
        case["samples"] = SAMPLES
    elif call == "spectrum":
        case["samples"] = 2048
    return case


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeat", type=int, default=200)
    parser.add_argument("--program", type=Path, default=REPOSITORY / "build" / "bin" / "vorn_call_cost")
    parser.add_argument("--json", type=Path, help="also write the medians to this file")
    arguments = parser.parse_args()
    if "VORNSIM_ROOT" not in os.environ:
        parser.error("run it under the stand-in: build/bin/vornsim -- /usr/bin/python3 "
                     "bench/python_call_cost.py")

    unit = vorn.Unit()
    python_calls = {"positions": lambda: unit.positions(SAMPLES),
                    "spectrum": lambda: unit.spectrum(2),
                    "level": lambda: unit.level}
    bare_calls = bare_ctypes_calls(vorn.load_library().path)
    print(f"# {arguments.rounds} rounds of {arguments.repeat} calls each; median of the rounds, "
          "microseconds per call")
    print(f"{'call':<22} {'C++':>10} {'bare ctypes':>12} {'vorn':>10} {'vorn / C++':>11} "
          f"{'vorn - C++':>11}")
    labels = {"positions": f"positions n={SAMPLES}", "spectrum": "spectrum (slot 2)",
              "level": "login level (no I/O)"}
    cases = []
    for call, label in labels.items():
        cpp, bare, bound = [], [], []
        for _ in range(arguments.rounds):
            cpp.append(cpp_seconds(arguments.program, call, arguments.repeat))
            bare.append(timed(bare_calls[call], arguments.repeat))
            bound.append(timed(python_calls[call], arguments.repeat))
        cpp_us, bare_us, bound_us = (1e6 * statistics.median(times) for times in (cpp, bare, bound))
        print(f"{label:<22} {cpp_us:>10.2f} {bare_us:>12.2f} {bound_us:>10.2f} "
              f"{bound_us / cpp_us:>11.2f} {bound_us - cpp_us:>11.2f}")
        cases.append(report_case(call, cpp_us, bare_us, bound_us))
    if arguments.json:
        arguments.json.write_text(json.dumps({"benchmarks": cases}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
