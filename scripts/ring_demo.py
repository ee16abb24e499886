"""The ring demonstration: a ring of units as separate processes, its response
matrix measured, the orbit corrected globally and by the local loops, and the
orbit RMS per case.  Run by scripts/ring-demo after the build."""
from __future__ import annotations

import argparse
import os
import shutil
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import ring_orbit  # noqa: E402


def rms_over_units(values: np.ndarray) -> np.ndarray:
    return np.sqrt(np.mean(values ** 2, axis=0))


def plot(path: Path, orbits: dict[str, np.ndarray]) -> bool:
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    figure, axes = plt.subplots(2, 1, figsize=(8, 6), sharex=True)
    for plane, axis in enumerate(axes):
        for label, orbit in orbits.items():
            axis.plot(np.arange(len(orbit)), orbit[:, plane], marker="o", label=label)
        axis.axhline(0, color="grey", linewidth=0.5)
        axis.set_ylabel(f"{'XY'[plane]} static orbit (µm)")
        axis.legend(loc="upper right", fontsize="small")
    axes[-1].set_xlabel("unit (monitor) along the ring")
    axes[0].set_title("The orbit along the ring, before and after correction")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    return True


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--vornsim", required=True)
    parser.add_argument("--units", type=int, default=16)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--out", type=Path, required=True)
    arguments = parser.parse_args()
    out = arguments.out
    shutil.rmtree(out / "ring", ignore_errors=True)
    out.mkdir(parents=True, exist_ok=True)
    started = time.monotonic()
    units = arguments.units

    print(f"==> a ring of {units} units, each behind a vornsim and a client process of its own")
    with ring_orbit.Ring(arguments.vornsim, out / "ring", units, seed=arguments.seed) as ring:
        print("==> the response matrix: each corrector kicked by 500 through its output bias, "
              "the loops open, the orbit read at every unit")
        response = ring.measure_response()
        np.save(out / "response.npy", response)
        for plane in (0, 1):
            s = np.linalg.svd(response[plane], compute_uv=False)
            print(f"    {'XY'[plane]}: diagonal {np.mean(np.diag(response[plane])):.3f}, largest "
                  f"off-diagonal {np.max(np.abs(response[plane] - np.diag(np.diag(response[plane])))):.3f}, "
                  f"singular values {s.min():.2f} to {s.max():.2f}")

        cases: dict[str, ring_orbit.Reading] = {}
        ring.set_biases(np.zeros((units, 2)))
        cases["no correction"] = ring.read()
        correction = ring_orbit.global_correction(response, cases["no correction"].mean)
        print("==> global correction: biases = -pinv(response) x orbit (numpy SVD), loops open")
        ring.set_biases(correction)
        cases["global"] = ring.read()
        print("==> local loops: every unit's loop closed at the default gains, biases 0")
        ring.set_biases(np.zeros((units, 2)))
        ring.feedback(True)
        cases["local loops"] = ring.read()
        print("==> both: the global correction in the biases, the local loops closed")
        ring.feedback(False)
        ring.set_biases(correction)
        ring.feedback(True)
        cases["both"] = ring.read()
        ring.feedback(False)

    print()
    print("orbit RMS over the units (µm)  static X  static Y  <20 Hz X  <20 Hz Y")
    for name, reading in cases.items():
        static = rms_over_units(reading.mean)
        slow = rms_over_units(reading.slow)
        print(f"{name:<30} {static[0]:9.2f} {static[1]:9.2f} {slow[0]:9.2f} {slow[1]:9.2f}")
    none, corrected = cases["no correction"], cases["global"]
    print(f"\nglobal correction: static orbit {rms_over_units(none.mean)[0] / rms_over_units(corrected.mean)[0]:.0f} (X) "
          f"and {rms_over_units(none.mean)[1] / rms_over_units(corrected.mean)[1]:.0f} (Y) times smaller")
    ratio = none.slow / cases["local loops"].slow
    print(f"local loops: motion below 20 Hz at least {ratio.min():.1f} times smaller at every unit")
    if plot(out / "orbit.png", {"no correction": none.mean, "global": corrected.mean,
                                "both": cases["both"].mean}):
        print(f"plot of the orbit along the ring: {out / 'orbit.png'}")
    print(f"({time.monotonic() - started:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
