"""Operator panels for VornDS devices: one unit (`UnitPanel`) and a ring of units
(`RingWindow`).  A client of the Tango device server only: everything shown comes from
the server's attributes and events, and every action is one of its commands or writes."""
import os

# Other Qt bindings may be installed beside PyQt5 (Taurus brings some): pyqtgraph is told
# which one the panels use.
os.environ.setdefault("PYQTGRAPH_QT_LIB", "PyQt5")
