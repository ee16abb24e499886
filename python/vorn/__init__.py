"""Python bindings of libvorn_if.so, the client library of the beam-position feedback unit.

    import vorn
    unit = vorn.Unit()
    x, y, i0 = unit.positions(2048)
    with unit.logged_in("crew", "OrbitWatcher"):
        unit.set_setpoint(0, 0.25)

Importing the package loads nothing; the first Unit loads the library.
"""
from ._library import Level, load_library
from .errors import LibraryNotFoundError, ShortReadError
from .unit import (Calibration, Devices, LinkReadings, PositionStats, Positions, Spectrum,
                   Unit)

__all__ = ["Calibration", "Devices", "Level", "LibraryNotFoundError", "LinkReadings",
           "PositionStats", "Positions", "ShortReadError", "Spectrum", "Unit", "load_library"]
