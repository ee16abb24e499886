"""The ring at a glance: the orbit of every unit along the ring, its motion, whose loop
is closed and who is in fault; a click on a unit opens its panel."""
from __future__ import annotations

import numpy as np
import pyqtgraph as pg
import tango
from PyQt5.QtCore import Qt
from PyQt5.QtGui import QColor
from PyQt5.QtWidgets import (QHeaderView, QLabel, QMainWindow, QTableWidget, QTableWidgetItem, QVBoxLayout,
                             QWidget)

from .link import DeviceLink, Snapshot
from .unit_panel import UnitPanel
from .widgets import FAULT_COLOUR, plot, state_colour

COLUMNS = ("unit", "state", "loop", "X mean", "X RMS", "Y mean", "Y RMS", "control")
POLLED_ATTRIBUTES = ("positionStats", "loopClosed", "linkFault")


class UnitRow:
    """What the overview knows of one unit."""

    def __init__(self, address: str):
        self.address = address
        self.snapshot: Snapshot | None = None
        self.unit = "mm"

    @property
    def name(self) -> str:
        """The address without what every address of a ring without a database repeats."""
        return self.address.removeprefix("tango://").removesuffix("#dbase=no")

    @property
    def colour(self) -> str:
        """The state's colour; a transceiver down counts as a fault, since it opens the loop."""
        if self.snapshot is not None and self.snapshot.values.get("linkFault"):
            return FAULT_COLOUR
        return state_colour(self.snapshot.state if self.snapshot else None)


class RingWindow(QMainWindow):
    """One window for the units at `addresses`, in their order along the ring."""

    def __init__(self, addresses: list[str], period: float = 0.5):
        super().__init__()
        self.setWindowTitle(f"vorn-panel: ring of {len(addresses)} units")
        self.rows = [UnitRow(address) for address in addresses]
        self.panels: dict[str, UnitPanel] = {}
        self.links = []
        for index, row in enumerate(self.rows):
            link = DeviceLink(row.address, POLLED_ATTRIBUTES, configured=("positionX",), period=period)
            link.found.connect(lambda configurations, i=index: self._on_found(i, configurations))
            link.snapshot.connect(lambda snapshot, i=index: self._on_snapshot(i, snapshot))
            link.lost.connect(lambda reason, i=index: self._on_lost(i, reason))
            self.links.append(link)

        positions = np.arange(1, len(addresses) + 1)
        self.plots, self.bars, self.error_bars, self.markers = {}, {}, {}, {}
        for plane in "XY":
            widget = plot(f"{plane} along the ring: mean, with the RMS as error bars", "unit along the ring",
                          f"{plane} mean, mm")
            widget.getPlotItem().getAxis("bottom").setTicks([[(int(p), str(p)) for p in positions]])
            bars = pg.BarGraphItem(x=positions, height=np.zeros(len(positions)), width=0.6,
                                   brushes=[state_colour(None)] * len(positions))
            errors = pg.ErrorBarItem(x=positions, y=np.zeros(len(positions)), height=np.zeros(len(positions)),
                                     beam=0.2, pen=pg.mkPen("k", width=1.5))
            # A marker in the state's colour at each mean, seen also where a bar has no height.
            markers = pg.ScatterPlotItem(size=11, pen=pg.mkPen("k"))
            for item in (bars, errors, markers):
                widget.addItem(item)
            self.plots[plane], self.bars[plane], self.error_bars[plane] = widget, bars, errors
            self.markers[plane] = markers

        self.table = QTableWidget(len(self.rows), len(COLUMNS))
        self.table.setHorizontalHeaderLabels(COLUMNS)
        self.table.verticalHeader().setVisible(False)
        self.table.setWordWrap(True)
        self.table.setEditTriggers(QTableWidget.NoEditTriggers)
        self.table.setSelectionBehavior(QTableWidget.SelectRows)
        header = self.table.horizontalHeader()
        header.setSectionResizeMode(QHeaderView.ResizeToContents)
        header.setSectionResizeMode(len(COLUMNS) - 1, QHeaderView.Stretch)
        self.table.cellClicked.connect(lambda row, _column: self.open_panel(row))
        for index, row in enumerate(self.rows):
            self.table.setItem(index, 0, QTableWidgetItem(f"{index + 1}: {row.name}"))
            self._show_row(index)

        central = QWidget()
        layout = QVBoxLayout(central)
        legend = QLabel("Bar colour is the unit's state: blue RUNNING (loop closed), green ON, "
                        "brown DISABLE, amber ALARM, red FAULT or a link down, dark grey not reachable. "
                        "Click a unit in the table to open its panel.")
        legend.setWordWrap(True)
        layout.addWidget(self.plots["X"], stretch=2)
        layout.addWidget(self.plots["Y"], stretch=2)
        layout.addWidget(legend)
        layout.addWidget(self.table, stretch=1)
        self.setCentralWidget(central)
        for link in self.links:
            link.start()

    def open_panel(self, index: int) -> UnitPanel:
        address = self.rows[index].address
        panel = self.panels.get(address)
        if panel is None or not panel.isVisible():
            panel = UnitPanel(address)
            panel.resize(1280, 800)
            self.panels[address] = panel
        panel.show()
        panel.raise_()
        return panel

    def closeEvent(self, event) -> None:
        for panel in self.panels.values():
            panel.close()
        for link in self.links:
            link.stop()
        super().closeEvent(event)

    def _on_found(self, index: int, configurations: dict) -> None:
        configuration = configurations.get("positionX")
        if configuration is not None and configuration.unit:
            self.rows[index].unit = configuration.unit
            for plane in "XY":
                self.plots[plane].getPlotItem().getAxis("left").setLabel(f"{plane} mean, {configuration.unit}")

    def _on_snapshot(self, index: int, snapshot: Snapshot) -> None:
        self.rows[index].snapshot = snapshot
        self._show_row(index)

    def _on_lost(self, index: int, reason: str) -> None:
        self.rows[index].snapshot = None
        self._show_row(index)
        self.table.item(index, len(COLUMNS) - 1).setText(f"server lost: {reason}")

    def _show_row(self, index: int) -> None:
        row = self.rows[index]
        snapshot = row.snapshot
        statistics = snapshot.values.get("positionStats") if snapshot else None
        loop = snapshot.values.get("loopClosed") if snapshot else None
        link_fault = snapshot.values.get("linkFault") if snapshot else None
        cells = [
            "not reachable" if snapshot is None else str(snapshot.state),
            "not known" if loop is None else "closed" if loop else "open, link fault" if link_fault else "open",
            *(("not known",) * 4 if statistics is None else
              (f"{value:.4g} {row.unit}" for value in statistics[:4])),
            "" if snapshot is None else snapshot.control_line,
        ]
        for column, text in enumerate(cells, start=1):
            self.table.setItem(index, column, QTableWidgetItem(text))
        self.table.item(index, 1).setBackground(QColor(row.colour))
        self.table.item(index, 1).setForeground(QColor("white"))
        self.table.resizeRowsToContents()
        self._show_bars()

    def _show_bars(self) -> None:
        brushes = [row.colour for row in self.rows]
        for offset, plane in enumerate("XY"):
            means, spreads = [], []
            for row in self.rows:
                statistics = row.snapshot.values.get("positionStats") if row.snapshot else None
                means.append(np.nan if statistics is None else statistics[2 * offset])
                spreads.append(0.0 if statistics is None else statistics[2 * offset + 1])
            heights = np.nan_to_num(np.array(means))
            self.bars[plane].setOpts(height=heights, brushes=brushes)
            spreads = np.array(spreads)
            self.error_bars[plane].setData(y=heights, height=2 * spreads)
            self.markers[plane].setData(x=np.arange(1, len(self.rows) + 1), y=heights, brush=brushes)
            # Zero, every bar and its error bar in view; pyqtgraph's own range misses the bars.
            low = min(0.0, float(np.min(heights - spreads)))
            high = max(0.0, float(np.max(heights + spreads)))
            margin = 0.1 * (high - low) or 1e-3
            self.plots[plane].setRange(xRange=(0.4, len(self.rows) + 0.6), yRange=(low - margin, high + margin),
                                       padding=0)
