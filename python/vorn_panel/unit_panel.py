"""The panel of one unit: its beam, its spectrum, its controller and the controls an
operator needs, from one VornDS device."""
from __future__ import annotations

import math

import numpy as np
import pyqtgraph as pg
import tango
from PyQt5.QtCore import Qt
from PyQt5.QtWidgets import (QDoubleSpinBox, QGridLayout, QGroupBox, QHBoxLayout, QLabel, QMainWindow,
                             QPushButton, QTableWidget, QTableWidgetItem, QVBoxLayout, QWidget, QHeaderView)

from .link import DeviceLink, Snapshot
from .motion import BANDS, FEEDBACK_BAND, SPECTRUM_SAMPLES, History, band_rms, spectrum
from .widgets import Lamp, plot, state_colour

# The positions come with their change events; I0, which has none, is read after each of X.
EVENTS = ("positionX", "positionY")
COMPANIONS = {"positionX": ("intensity",)}
POLLED_ATTRIBUTES = ("setpointX", "setpointY", "positionStats", "controllerStatus", "sfpInfo",
                     "samplingFrequency")
CONFIGURED_ATTRIBUTES = ("positionX", "intensity", "setpointX", "setpointY")
HISTORY_SAMPLES = 4096
# The controller's status bits, from bit 0, and whether a lit lamp is good news.
STATUS_BITS = (("loop closed", True), ("output saturated", False), ("oscillation detected", False),
               ("beam present", True), ("integral limited", False), ("rate limited", False),
               ("parameters staged", False), ("link fault", False))
# A transceiver's readings and the factor from the server's integers to the unit shown.
LINK_READINGS = (("temp., °C", 1 / 256), ("supply, V", 1e-4), ("TX, µW", 0.1), ("RX, µW", 0.1))
PLANE_PENS = {"X": pg.mkPen("#1565c0", width=1.2), "Y": pg.mkPen("#c62828", width=1.2)}
SETPOINT_PEN = pg.mkPen("#2e7d32", width=2, style=Qt.DashLine)


def _unit_of(configuration: tango.AttributeInfoEx | None, fallback: str) -> str:
    unit = configuration.unit if configuration is not None else ""
    return unit if unit and unit != "No unit" else fallback


def _limit(text: str, fallback: float) -> float:
    try:
        return float(text)
    except ValueError:  # Tango's "Not specified"
        return fallback


class UnitPanel(QMainWindow):
    """Connects to `address` (a device name, or tango://host:port/device#dbase=no)."""

    def __init__(self, address: str, period: float = 0.25):
        super().__init__()
        self.setWindowTitle(f"vorn-panel: {address}")
        self.link = DeviceLink(address, POLLED_ATTRIBUTES, EVENTS, COMPANIONS, CONFIGURED_ATTRIBUTES, period)
        self.history = {name: History(HISTORY_SAMPLES) for name in ("positionX", "positionY", "intensity")}
        self.sampling_frequency = 1000.0
        self.position_unit, self.intensity_unit = "mm", "mA"
        self.latest: Snapshot | None = None
        self.connected = False
        self._setpoints_shown = False

        central = QWidget()
        layout = QHBoxLayout(central)
        layout.addLayout(self._build_views(), stretch=1)
        side = QVBoxLayout()
        side.addWidget(self._build_state(address))
        side.addWidget(self._build_controls())
        side.addWidget(self._build_lamps())
        side.addWidget(self._build_statistics())
        side.addStretch()
        side_widget = QWidget()
        side_widget.setLayout(side)
        side_widget.setFixedWidth(430)
        layout.addWidget(side_widget)
        self.setCentralWidget(central)

        self.link.found.connect(self._on_found)
        self.link.lost.connect(self._on_lost)
        self.link.snapshot.connect(self._on_snapshot)
        self.link.block.connect(self._on_block)
        self.link.refused.connect(self._on_refused)
        self.link.finished.connect(lambda what: self._tell(f"{what}: done", error=False))
        self._enable_controls()
        self.link.start()

    def closeEvent(self, event) -> None:
        self.link.stop()
        super().closeEvent(event)

    # Building.

    def _build_views(self) -> QVBoxLayout:
        self.time_plots = {plane: plot(f"{plane} position", "time before the newest sample, s",
                                       f"{plane}, mm") for plane in "XY"}
        self.position_curves = {plane: self.time_plots[plane].plot(pen=PLANE_PENS[plane])
                                for plane in "XY"}
        self.setpoint_lines = {}
        for plane, widget in self.time_plots.items():
            line = pg.InfiniteLine(angle=0, pen=SETPOINT_PEN, label="setpoint",
                                   labelOpts={"position": 0.9, "color": "#2e7d32", "fill": (255, 255, 255, 220)})
            line.setZValue(10)  # above the samples, which fill the view once the loop holds the beam there
            line.hide()
            widget.addItem(line, ignoreBounds=False)
            self.setpoint_lines[plane] = line
        self.intensity_plot = plot("Beam intensity I0", "time before the newest sample, s", "I0, mA")
        self.intensity_curve = self.intensity_plot.plot(pen=pg.mkPen("#6a1b9a", width=1.2))
        low, high = FEEDBACK_BAND
        self.spectrum_plot = plot(f"Spectrum, last {SPECTRUM_SAMPLES} samples",
                                  f"frequency, Hz (shaded: feedback band, {low}-{high} Hz)", "amplitude, mm")
        self.spectrum_plot.setLogMode(x=True, y=True)
        self.spectrum_plot.addLegend(offset=(-10, 10), labelTextColor="k")
        self.spectrum_curves = {plane: self.spectrum_plot.plot(pen=PLANE_PENS[plane], name=plane)
                                for plane in "XY"}
        self.feedback_band = pg.LinearRegionItem(values=(math.log10(0.5), math.log10(high)), movable=False,
                                                 brush=pg.mkBrush(46, 125, 50, 40), pen=pg.mkPen(None))
        self.spectrum_plot.addItem(self.feedback_band)

        plots = QGridLayout()
        plots.addWidget(self.time_plots["X"], 0, 0)
        plots.addWidget(self.spectrum_plot, 0, 1)
        plots.addWidget(self.time_plots["Y"], 1, 0)
        plots.addWidget(self.intensity_plot, 1, 1)

        below = QHBoxLayout()
        below.addWidget(self._build_bands(), stretch=2)
        below.addWidget(self._build_links(), stretch=3)
        views = QVBoxLayout()
        views.addLayout(plots, stretch=1)
        views.addLayout(below)
        return views

    def _build_bands(self) -> QGroupBox:
        box = QGroupBox(f"RMS per band, last {SPECTRUM_SAMPLES} samples")
        self.band_table = QTableWidget(len(BANDS), 2)
        self.band_table.setHorizontalHeaderLabels(["X, mm", "Y, mm"])
        self.band_table.setVerticalHeaderLabels([f"{low}-{high} Hz" for low, high in BANDS])
        self._fit_table(self.band_table)
        QVBoxLayout(box).addWidget(self.band_table)
        return box

    def _build_statistics(self) -> QGroupBox:
        box = QGroupBox("Statistics, last 1024 records")
        grid = QGridLayout(box)
        self.statistics = {}
        for column, heading in enumerate(("", "mean", "std. dev.")):
            grid.addWidget(QLabel(f"<b>{heading}</b>"), 0, column)
        for row, name in enumerate(("X", "Y", "I0"), start=1):
            grid.addWidget(QLabel(f"<b>{name}</b>"), row, 0)
            for column in (1, 2):
                label = QLabel("not known")
                label.setAlignment(Qt.AlignRight | Qt.AlignVCenter)
                grid.addWidget(label, row, column)
                self.statistics[(name, column)] = label
        return box

    def _build_state(self, address: str) -> QGroupBox:
        box = QGroupBox("Device")
        column = QVBoxLayout(box)
        name = QLabel(f"<b>{address}</b>")
        name.setWordWrap(True)
        self.connection_label = QLabel("connecting…")
        self.state_label = QLabel("not known")
        self.state_label.setAlignment(Qt.AlignCenter)
        self.holder_label = QLabel("")
        self.holder_label.setWordWrap(True)
        self.status_label = QLabel("")
        self.status_label.setWordWrap(True)
        self.status_label.setStyleSheet("color: #424242")
        for widget in (name, self.connection_label, self.state_label, self.holder_label, self.status_label):
            column.addWidget(widget)
        self._show_state(None)
        return box

    def _build_controls(self) -> QGroupBox:
        box = QGroupBox("Controls")
        grid = QGridLayout(box)
        self.take_button = QPushButton("Take control")
        self.take_button.clicked.connect(lambda: self.link.command("TakeControl"))
        self.release_button = QPushButton("Release control")
        self.release_button.clicked.connect(lambda: self.link.command("ReleaseControl"))
        self.feedback_on_button = QPushButton("Feedback on")
        self.feedback_on_button.clicked.connect(lambda: self.link.write("feedbackEnabled", True))
        self.feedback_off_button = QPushButton("Feedback off")
        self.feedback_off_button.clicked.connect(lambda: self.link.write("feedbackEnabled", False))
        self.reset_button = QPushButton("Reset controller")
        self.reset_button.clicked.connect(lambda: self.link.command("ResetController"))
        grid.addWidget(self.take_button, 0, 0)
        grid.addWidget(self.release_button, 0, 1)
        grid.addWidget(self.feedback_on_button, 1, 0)
        grid.addWidget(self.feedback_off_button, 1, 1)
        self.setpoint_inputs, self.setpoint_buttons, self.setpoint_readbacks = {}, {}, {}
        for row, plane in enumerate("XY", start=2):
            entry = QDoubleSpinBox()
            entry.setDecimals(4)
            entry.setSingleStep(0.001)
            entry.setSuffix(" mm")
            entry.setRange(-2, 2)
            button = QPushButton(f"Set {plane}")
            attribute = f"setpoint{plane}"
            button.clicked.connect(lambda _=False, a=attribute, e=entry: self.link.write(a, e.value()))
            readback = QLabel("not known")
            grid.addWidget(entry, row, 0)
            grid.addWidget(button, row, 1)
            grid.addWidget(readback, row, 2)
            self.setpoint_inputs[plane], self.setpoint_buttons[plane] = entry, button
            self.setpoint_readbacks[plane] = readback
        grid.addWidget(self.reset_button, 1, 2)
        self.message_label = QLabel("")
        self.message_label.setWordWrap(True)
        grid.addWidget(self.message_label, 4, 0, 1, 3)
        return box

    def _build_lamps(self) -> QGroupBox:
        box = QGroupBox("Controller status")
        grid = QGridLayout(box)
        self.lamps = []
        for bit, (name, good) in enumerate(STATUS_BITS):
            lamp = Lamp(name, "#43a047" if good else "#e53935")
            grid.addWidget(lamp, bit // 2, bit % 2)
            self.lamps.append(lamp)
        return box

    def _build_links(self) -> QGroupBox:
        box = QGroupBox("Link transceivers")
        self.link_table = QTableWidget(4, len(LINK_READINGS))
        self.link_table.setHorizontalHeaderLabels([name for name, _ in LINK_READINGS])
        self.link_table.setVerticalHeaderLabels([f"link {index}" for index in range(4)])
        self._fit_table(self.link_table)
        QVBoxLayout(box).addWidget(self.link_table)
        return box

    @staticmethod
    def _fit_table(table: QTableWidget) -> None:
        table.setEditTriggers(QTableWidget.NoEditTriggers)
        table.horizontalHeader().setSectionResizeMode(QHeaderView.Stretch)
        table.verticalHeader().setSectionResizeMode(QHeaderView.ResizeToContents)
        table.setVerticalScrollBarPolicy(Qt.ScrollBarAlwaysOff)
        table.setHorizontalScrollBarPolicy(Qt.ScrollBarAlwaysOff)
        table.resizeRowsToContents()
        table.setFixedHeight(table.horizontalHeader().sizeHint().height() + table.verticalHeader().length() +
                             2 * table.frameWidth())

    # What the link reports.

    def _on_found(self, configurations: dict) -> None:
        self.connected = True
        self.connection_label.setText("connected")
        self.connection_label.setStyleSheet("color: #2e7d32")
        self.position_unit = _unit_of(configurations.get("positionX"), "device units")
        self.intensity_unit = _unit_of(configurations.get("intensity"), "device units")
        for plane in "XY":
            self.time_plots[plane].getPlotItem().getAxis("left").setLabel(f"{plane}, {self.position_unit}")
            configuration = configurations.get(f"setpoint{plane}")
            if configuration is not None:
                entry = self.setpoint_inputs[plane]
                entry.setRange(_limit(configuration.min_value, -1e9), _limit(configuration.max_value, 1e9))
                entry.setSuffix(f" {_unit_of(configuration, self.position_unit)}")
        self.intensity_plot.getPlotItem().getAxis("left").setLabel(f"I0, {self.intensity_unit}")
        self.spectrum_plot.getPlotItem().getAxis("left").setLabel(f"amplitude, {self.position_unit}")
        self.band_table.setHorizontalHeaderLabels([f"X, {self.position_unit}", f"Y, {self.position_unit}"])
        # Blocks before and after a gap are not one series.
        for history in self.history.values():
            history.clear()
        self._setpoints_shown = False
        self._enable_controls()

    def _on_lost(self, reason: str) -> None:
        self.connected = False
        self.connection_label.setText(f"server lost: {reason}")
        self.connection_label.setStyleSheet("color: #c62828; font-weight: bold")
        self._show_state(None)
        self._enable_controls()

    def _on_snapshot(self, snapshot: Snapshot) -> None:
        self.latest = snapshot
        values = snapshot.values
        self._show_state(snapshot)
        if values.get("samplingFrequency"):
            self.sampling_frequency = float(values["samplingFrequency"])
        for plane in "XY":
            setpoint = values.get(f"setpoint{plane}")
            line, readback = self.setpoint_lines[plane], self.setpoint_readbacks[plane]
            line.setVisible(setpoint is not None)
            if setpoint is None:
                readback.setText("at the unit: not known")
                continue
            line.setValue(setpoint)
            readback.setText(f"at the unit: {setpoint:.4f} {self.position_unit}")
            if not self._setpoints_shown:
                self.setpoint_inputs[plane].setValue(setpoint)
        self._setpoints_shown = values.get("setpointX") is not None
        self._show_statistics(values.get("positionStats"))
        status = values.get("controllerStatus")
        for bit, lamp in enumerate(self.lamps):
            lamp.show_value(None if status is None else bool(int(status) >> bit & 1))
        self._show_links(values.get("sfpInfo"))
        self._show_spectrum()
        self._enable_controls()

    def _on_block(self, name: str, values: np.ndarray) -> None:
        self.history[name].extend(values)
        samples = self.history[name].samples
        times = (np.arange(len(samples)) - (len(samples) - 1)) / self.sampling_frequency
        curve = {"positionX": self.position_curves["X"], "positionY": self.position_curves["Y"],
                 "intensity": self.intensity_curve}[name]
        curve.setData(times, samples)

    def _on_refused(self, what: str, message: str) -> None:
        self._tell(f"{what} refused: {message}", error=True)

    # Showing.

    def _tell(self, text: str, error: bool) -> None:
        self.message_label.setText(text)
        self.message_label.setStyleSheet("color: #c62828" if error else "color: #2e7d32")

    def _show_state(self, snapshot: Snapshot | None) -> None:
        if snapshot is None:
            text, colour = "server not reachable", state_colour(None)
            self.holder_label.setText("Control: not known")
            self.status_label.setText("")
        else:
            text, colour = str(snapshot.state), state_colour(snapshot.state)
            self.holder_label.setText(f"<b>Control:</b> {snapshot.control_line}")
            self.status_label.setText(snapshot.status)
            if snapshot.takeover_failure:
                self._tell(snapshot.takeover_failure, error=True)
        self.state_label.setText(text)
        self.state_label.setStyleSheet(f"background: {colour}; color: white; font-weight: bold; padding: 4px")

    def _show_statistics(self, statistics) -> None:
        units = {"X": self.position_unit, "Y": self.position_unit, "I0": self.intensity_unit}
        for index, name in enumerate(("X", "Y", "I0")):
            for column in (1, 2):
                label = self.statistics[(name, column)]
                if statistics is None:
                    label.setText("not known")
                else:
                    label.setText(f"{statistics[2 * index + column - 1]:.5g} {units[name]}")

    def _show_links(self, readings) -> None:
        for row in range(4):
            for column, (_, factor) in enumerate(LINK_READINGS):
                text = "not known" if readings is None else f"{readings[row][column] * factor:.2f}"
                self.link_table.setItem(row, column, QTableWidgetItem(text))

    def _show_spectrum(self) -> None:
        for row, plane in enumerate("XY"):
            samples = self.history[f"position{plane}"].samples
            if len(samples) < SPECTRUM_SAMPLES:
                continue
            samples = samples[-SPECTRUM_SAMPLES:]
            frequencies, amplitudes = spectrum(samples, self.sampling_frequency)
            self.spectrum_curves[plane].setData(frequencies[1:], amplitudes[1:])
            for band, rms in enumerate(band_rms(samples, self.sampling_frequency)):
                self.band_table.setItem(band, row, QTableWidgetItem(f"{rms:.3g}"))
        self.feedback_band.setRegion((math.log10(self.sampling_frequency / SPECTRUM_SAMPLES),
                                      math.log10(FEEDBACK_BAND[1])))

    def _enable_controls(self) -> None:
        snapshot = self.latest if self.connected else None
        holds = snapshot is not None and snapshot.server_level is not None
        moving = snapshot is not None and snapshot.state == tango.DevState.MOVING
        self.take_button.setEnabled(snapshot is not None and not holds and not moving)
        self.release_button.setEnabled(holds)
        may_write = snapshot is not None and snapshot.may_write
        for widget in (self.feedback_on_button, self.feedback_off_button, self.reset_button,
                       *self.setpoint_inputs.values(), *self.setpoint_buttons.values()):
            widget.setEnabled(may_write)
