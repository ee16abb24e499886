"""python3 -m vorn: quick looks at the feedback unit."""
from __future__ import annotations

import argparse
import sys

import numpy as np

from . import Unit


def _print_table(header: str, rows) -> None:
    print(f"# {header}")
    for row in rows:
        print(" ".join(f"{value!r}" if isinstance(value, float) else str(value) for value in row))


def status(unit: Unit, _arguments: argparse.Namespace) -> None:
    devices = unit.devices
    for name, is_open in devices._asdict().items():
        print(f"{name.replace('_', ' ') + ':':<20} {'open' if is_open else 'not open'}")
    print(f"{'sampling frequency:':<20} {unit.sampling_frequency} Hz")
    print(f"{'login level:':<20} {unit.level.name.lower()}")


def calibration(unit: Unit, _arguments: argparse.Namespace) -> None:
    for name, value in unit.calibration._asdict().items():
        print(f"{name} {value!r}")


def positions(unit: Unit, arguments: argparse.Namespace) -> None:
    _print_table("x y i0", zip(*(a.tolist() for a in unit.positions(arguments.samples))))


def currents(unit: Unit, arguments: argparse.Namespace) -> None:
    _print_table("current_a current_b current_c current_d",
                 unit.currents(arguments.samples).tolist())


def stats(unit: Unit, _arguments: argparse.Namespace) -> None:
    for name, value in unit.position_stats()._asdict().items():
        print(f"{name} {value!r}")


def links(unit: Unit, _arguments: argparse.Namespace) -> None:
    _print_table("index " + " ".join(unit.sfp(0)._fields),
                 ([index, *unit.sfp(index)] for index in range(4)))


def _plot_scale(unit: Unit) -> tuple[float, str]:
    """X and Y come in mm with a calibration file, where the beam moves by micrometres;
    without one, in the unit's own units."""
    try:
        unit.calibration
    except OSError:
        return 1.0, "device units (no calibration file)"
    return 1000.0, "µm"


def spectrum(unit: Unit, arguments: argparse.Namespace) -> None:
    if arguments.plot:
        # Checked before the stream is read, so that nothing is taken in vain.
        try:
            import matplotlib
            matplotlib.use("Agg")
            import matplotlib.pyplot as pyplot
        except ImportError:
            raise SystemExit("vorn: --plot needs matplotlib; install it with "
                             "'apt-get install python3-matplotlib'") from None
    result = unit.spectrum(arguments.channel, remove_mean=not arguments.keep_mean)
    bins = np.arange(len(result.amplitude))
    if arguments.strongest:
        bins = np.argsort(-result.amplitude, kind="stable")[:arguments.strongest]
    _print_table("bin frequency_hz amplitude",
                 ([int(m), float(result.frequency[m]), float(result.amplitude[m])] for m in bins))
    if arguments.plot:
        plane = {0: "X", 1: "Y"}.get(arguments.channel)
        scale, unit_name = _plot_scale(unit) if plane else (1.0, "device units")
        what = f"{plane} position" if plane else f"slot {arguments.channel}"
        figure, axes = pyplot.subplots(figsize=(8, 4.5))
        axes.loglog(result.frequency[1:], result.amplitude[1:] * scale, linewidth=0.8)
        axes.set_xlabel("frequency, Hz")
        axes.set_ylabel(f"amplitude, {unit_name}")
        axes.set_title(f"Spectrum of the {what}: 2048 samples at {unit.sampling_frequency} Hz"
                       f"{', mean removed' if not arguments.keep_mean else ''}")
        axes.grid(True, which="both", alpha=0.3)
        figure.tight_layout()
        figure.savefig(arguments.plot)
        print(f"vorn: spectrum plotted to {arguments.plot}", file=sys.stderr)


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m vorn",
                                     description="Quick looks at the beam-position feedback unit.")
    parser.add_argument("--library", help="path of libvorn_if.so (default: $VORN_LIBRARY, the "
                                          "build tree, the system's search path)")
    parser.add_argument("--sampling-frequency", type=int, metavar="HZ",
                        help="sampling frequency of the stream for the spectrum's axis")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    commands.add_parser("status", help="devices, sampling frequency, login level").set_defaults(run=status)
    commands.add_parser("calibration", help="scale factors and ROC and ROI values").set_defaults(
        run=calibration)
    for name, run, what in (("positions", positions, "calibrated X, Y and I0"),
                            ("currents", currents, "the four currents")):
        command = commands.add_parser(name, help=f"N samples of {what}")
        command.add_argument("-n", "--samples", type=int, default=10, metavar="N")
        command.set_defaults(run=run)
    commands.add_parser("stats", help="position statistics").set_defaults(run=stats)
    commands.add_parser("links", help="readings of the four optical transceivers").set_defaults(
        run=links)
    command = commands.add_parser("spectrum", help="amplitude spectrum of one slot over 2048 samples")
    command.add_argument("-c", "--channel", type=int, default=0, help="slot, 0 to 31 (default 0)")
    command.add_argument("--keep-mean", action="store_true", help="do not subtract the mean")
    command.add_argument("--strongest", type=int, metavar="K", help="only the K strongest bins")
    command.add_argument("--plot", metavar="FILE.png", help="also plot the spectrum (matplotlib)")
    command.set_defaults(run=spectrum)
    return parser


def main(argv: list[str] | None = None) -> int:
    arguments = _parser().parse_args(argv)
    try:
        unit = Unit(arguments.library)
        if arguments.sampling_frequency is not None:
            unit.sampling_frequency = arguments.sampling_frequency
        arguments.run(unit, arguments)
    except (OSError, ValueError, TypeError) as error:
        print(f"vorn: {arguments.command}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
