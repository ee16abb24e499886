#!/usr/bin/env python3
"""RMS of the beam motion per frequency band, feedback off against on, from
the spectra that `vornctl spectrum --remove-mean --csv` writes; with
matplotlib installed, also a plot of both spectra."""
import argparse
import csv
import math

BANDS = [(0, 1), (1, 20), (20, 40), (40, 100), (100, 500)]
# Where the feedback suppresses the beam motion, Hz.
FEEDBACK_BAND = (0, 20)


def read_spectrum(path):
    with open(path, newline="") as table:
        rows = list(csv.DictReader(table))
    return [float(r["frequency_hz"]) for r in rows], [float(r["amplitude"]) for r in rows]


def band_rms(frequencies, amplitudes, low, high):
    """A bin holds half the amplitude of a sinusoid on it, except the first
    and the last, so a bin's share of the mean square is 2 a^2 (a^2 there)."""
    last = len(amplitudes) - 1
    top = frequencies[last]
    square = 0.0
    for m, (f, a) in enumerate(zip(frequencies, amplitudes)):
        if low <= f < high or (high >= top and f == top):
            square += a * a if m in (0, last) else 2 * a * a
    return math.sqrt(square)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--plane", action="append", nargs=3, metavar=("NAME", "OFF", "ON"),
                        required=True, help="a plane's name and its two spectrum files")
    parser.add_argument("--scale", type=float, default=1.0,
                        help="factor from the spectrum's units to the table's")
    parser.add_argument("--unit", default="", help="unit of the table's values")
    parser.add_argument("--plot", help="PNG file for a plot of the spectra")
    options = parser.parse_args()

    planes = [(name, read_spectrum(off), read_spectrum(on)) for name, off, on in options.plane]
    header = f"{'band, Hz':>10}"
    for name, _, _ in planes:
        header += f"  {name + ' off':>12}  {name + ' on':>12}  {'off/on':>7}"
    print(f"RMS per band{', ' + options.unit if options.unit else ''}")
    print(header)
    for low, high in BANDS:
        line = f"{f'{low}-{high}':>10}"
        for _, off, on in planes:
            rms_off = band_rms(*off, low, high) * options.scale
            rms_on = band_rms(*on, low, high) * options.scale
            ratio = f"{rms_off / rms_on:7.1f}" if rms_on > 0 else f"{'-':>7}"
            line += f"  {rms_off:12.4g}  {rms_on:12.4g}  {ratio}"
        print(line)

    if options.plot:
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as plt
        except ImportError:
            print("matplotlib is not installed (Debian: python3-matplotlib): no plot")
            return
        unit = options.unit.replace("um", "µm")
        figure, axes = plt.subplots(len(planes), 1, sharex=True, figsize=(9, 3.4 * len(planes)))
        for axis, (name, off, on) in zip(figure.axes, planes):
            for label, (frequencies, amplitudes) in (("feedback off", off), ("feedback on", on)):
                axis.loglog(frequencies[1:], [a * options.scale for a in amplitudes[1:]],
                            label=label, linewidth=0.8)
            low, high = FEEDBACK_BAND
            axis.axvspan(max(low, off[0][1]), high, color="tab:green", alpha=0.12,
                         label=f"feedback band, {low}-{high} Hz")
            axis.set_ylabel(f"{name} amplitude{', ' + unit if unit else ''}")
            axis.legend(loc="lower left", fontsize="small")
            axis.grid(True, which="both", alpha=0.3)
        figure.axes[-1].set_xlabel("frequency, Hz")
        figure.suptitle("Beam motion spectrum, feedback off against on (same seed)")
        figure.tight_layout()
        figure.savefig(options.plot, dpi=110)
        print(f"plot: {options.plot}")


if __name__ == "__main__":
    main()
