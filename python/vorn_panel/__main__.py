"""vorn-panel DEVICE | vorn-panel --ring DEVICE...

DEVICE is a device name (with TANGO_HOST set) or an address without a database,
tango://HOST:PORT/DEVICE#dbase=no."""
from __future__ import annotations

import argparse
import signal
import sys

from PyQt5.QtCore import QTimer

from .ring import RingWindow
from .unit_panel import UnitPanel
from .widgets import application


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="vorn-panel", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("devices", nargs="+", metavar="DEVICE")
    parser.add_argument("--ring", action="store_true",
                        help="one overview of the units named, in their order along the ring")
    arguments = parser.parse_args(argv)
    if len(arguments.devices) > 1 and not arguments.ring:
        parser.error("one DEVICE for a unit's panel; --ring for several")

    app = application(sys.argv[:1])
    window = RingWindow(arguments.devices) if arguments.ring else UnitPanel(arguments.devices[0])
    window.resize(1280, 800)
    window.show()
    # Ctrl-C or SIGTERM close the window as its close button does, so that the links end
    # their subscriptions and threads; Python sees a signal only while it runs, hence the timer.
    for number in (signal.SIGINT, signal.SIGTERM):
        signal.signal(number, lambda *_: app.quit())
    wake = QTimer()
    wake.timeout.connect(lambda: None)
    wake.start(200)
    app.aboutToQuit.connect(window.close)
    return app.exec_()


if __name__ == "__main__":
    sys.exit(main())
