"""A reader of the unit's sample stream through the Python bindings, for
bench/sustained_rate.py: vorn.Unit.positions(SAMPLES), call after call, until
it is ended by a signal or MAX_SECONDS have passed.

    vornsim --realtime ... -- /usr/bin/python3 bench/stream_reader.py SAMPLES MAX_SECONDS

It measures nothing itself (see vorn_stream_reader).  It runs only under the
stand-in, so that the library never opens the unit's real paths.
"""
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))


def main() -> int:
    if len(sys.argv) != 3:
        sys.exit("usage: stream_reader.py SAMPLES MAX_SECONDS")
    if "VORNSIM_ROOT" not in os.environ:
        sys.exit("stream_reader.py: run it under vornsim: it reads the unit's stream")
    import vorn  # the library is loaded here, under the stand-in

    samples, until = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])
    unit = vorn.Unit()
    while time.monotonic() < until:
        unit.positions(samples)
    return 0


if __name__ == "__main__":
    sys.exit(main())
