"""Small pieces the windows share: lamps, state colours, plots with a fixed unit."""
from __future__ import annotations

import pyqtgraph as pg
import tango
from PyQt5.QtGui import QFont
from PyQt5.QtWidgets import QApplication, QLabel

FAULT_COLOUR = "#c62828"
STATE_COLOURS = {
    tango.DevState.ON: "#2e7d32", tango.DevState.RUNNING: "#1565c0", tango.DevState.MOVING: "#ef6c00",
    tango.DevState.DISABLE: "#6d4c41", tango.DevState.ALARM: "#f9a825", tango.DevState.FAULT: FAULT_COLOUR,
    tango.DevState.INIT: "#757575",
}
LOST_COLOUR = "#424242"


def state_colour(state: tango.DevState | None) -> str:
    return STATE_COLOURS.get(state, LOST_COLOUR)


class Lamp(QLabel):
    """A labelled lamp: lit, dark, or grey when not known."""

    def __init__(self, text: str, lit_colour: str = "#43a047"):
        super().__init__(text)
        self._lit_colour = lit_colour
        self.lit: bool | None = None
        self.show_value(None)

    def show_value(self, lit: bool | None) -> None:
        self.lit = lit
        colour = "#bdbdbd" if lit is None else self._lit_colour if lit else "#ffffff"
        self.setStyleSheet(f"QLabel {{ background: {colour}; border: 1px solid #616161; "
                           "border-radius: 4px; padding: 2px 6px; }")


def plot(title: str, x_label: str, y_label: str) -> pg.PlotWidget:
    """A plot whose axes say their units whole: no SI prefix added to "mm" or "Hz"."""
    widget = pg.PlotWidget(title=title)
    widget.setBackground("w")
    for side, label in (("bottom", x_label), ("left", y_label)):
        axis = widget.getPlotItem().getAxis(side)
        axis.setLabel(label)
        axis.enableAutoSIPrefix(False)
        axis.setPen("k")
        axis.setTextPen("k")
    widget.getPlotItem().titleLabel.setText(title, color="k")
    widget.showGrid(x=True, y=True, alpha=0.25)
    return widget


def application(arguments: list[str]) -> QApplication:
    """The application, with a font that fits a panel into 1280 × 800."""
    app = QApplication(arguments)
    font = QFont(app.font())
    font.setPointSize(9)
    app.setFont(font)
    return app
