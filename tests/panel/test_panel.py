"""The panel of one unit and the ring overview, driven as an operator would."""
import subprocess

import numpy as np
import pytest
import tango
from PyQt5.QtCore import Qt

from conftest import server_harness, wait_for_readings
from vorn_panel.motion import BANDS, band_rms
from vorn_panel.ring import RingWindow

PASSWORDS, tool, free_port = server_harness.PASSWORDS, server_harness.tool, server_harness.free_port


@pytest.mark.parametrize("frequency, amplitude, band", [(0.5, 1.0, 0), (11.3, 3.0, 1), (27.4, 0.2, 2),
                                                        (50, 2.0, 3), (150, 0.5, 4), (500, 1.0, 4)])
def test_a_line_counts_in_its_band_with_its_rms(frequency, amplitude, band):
    samples = 2048
    times = np.arange(samples) / 1000
    # A whole number of periods, so that the line stays in its bin (at 500 Hz, the last).
    frequency = round(frequency * samples / 1000) * 1000 / samples
    rms = band_rms(amplitude * np.cos(2 * np.pi * frequency * times), 1000)
    expected = [0.0] * len(BANDS)
    expected[band] = amplitude if frequency == 500 else amplitude / np.sqrt(2)
    assert rms == pytest.approx(expected, abs=1e-9)


def test_the_panel_follows_the_events_and_the_readings(qtbot, server, open_panel):
    panel = open_panel(server.address)
    curve = panel.position_curves["X"]
    qtbot.waitUntil(lambda: curve.yData is not None and len(curve.yData) > 0, timeout=5000)
    first = curve.yData[-1]
    qtbot.waitUntil(lambda: curve.yData[-1] != first, timeout=5000)
    # The spectrum and its bands need 2048 samples of the stream.
    qtbot.waitUntil(lambda: panel.band_table.item(4, 1) is not None, timeout=10000)
    assert panel.spectrum_curves["Y"].yData is not None
    assert panel.statistics[("I0", 1)].text().endswith("mA")
    assert all(lamp.lit is not None for lamp in panel.lamps)
    assert panel.link_table.item(3, 0).text() != "not known"
    assert "No process holds control" in panel.holder_label.text()
    assert panel.take_button.isEnabled()
    assert not any(button.isEnabled() for button in (panel.release_button, panel.feedback_on_button,
                                                     panel.reset_button, *panel.setpoint_buttons.values()))


def test_control_setpoints_takeover_and_refusals(qtbot, server, open_panel, tmp_path):
    panel = open_panel(server.address)
    qtbot.mouseClick(panel.take_button, Qt.LeftButton)
    qtbot.waitUntil(panel.setpoint_buttons["X"].isEnabled, timeout=10000)
    assert "holds control as chief" in panel.holder_label.text()

    panel.setpoint_inputs["X"].setValue(0.25)
    qtbot.mouseClick(panel.setpoint_buttons["X"], Qt.LeftButton)
    qtbot.waitUntil(lambda: "0.2500" in panel.setpoint_readbacks["X"].text(), timeout=5000)
    at_unit = server.run_client(tool("VORNCTL"), "setpoint", "get", "0", check=True).stdout
    assert "0.25" in at_unit

    # vornctl logs in and holds control while it watches.
    password = server_harness.password_file(tmp_path, "crew")
    watcher = subprocess.Popen(
        [tool("VORNSIM"), "--root", str(server.root), "--", tool("VORNCTL"), "--account", "crew",
         "--password-file", str(password), "watch", "--interval", "0.2", "--frames", "50"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        qtbot.waitUntil(lambda: "(vornctl)" in server.device.status(), timeout=10000)
        qtbot.waitUntil(lambda: "(vornctl) holds control" in panel.holder_label.text(), timeout=1000)
        assert not panel.setpoint_buttons["X"].isEnabled() and panel.take_button.isEnabled()

        # A write sent before the panel learnt of the takeover: the server's refusal, as it says it.
        panel.link.write("setpointX", 0.1)
        qtbot.waitUntil(lambda: "refused" in panel.message_label.text(), timeout=5000)
        message = panel.message_label.text()
        assert "does not hold control" in message and "Traceback" not in message and "\n" not in message
    finally:
        watcher.terminate()
        watcher.wait(timeout=10)


def test_a_server_that_goes_away_is_shown_lost_and_then_found(qtbot, server, open_panel):
    panel = open_panel(server.address)
    server.stop()
    qtbot.waitUntil(lambda: panel.connection_label.text().startswith("server lost"), timeout=5000)
    assert panel.state_label.text() == "server not reachable"
    assert not panel.take_button.isEnabled()

    server.launch()
    qtbot.waitUntil(lambda: panel.connection_label.text() == "connected", timeout=10000)
    # The events flow again, to a history cleared at the gap.
    qtbot.waitUntil(lambda: len(panel.history["positionX"].samples) > 0, timeout=10000)
    qtbot.waitUntil(panel.take_button.isEnabled, timeout=5000)
    assert "No process holds control" in server.device.status()


def test_the_ring_shows_each_unit_and_opens_its_panel(qtbot, start_server):
    closed, opened = start_server(["--seed", "1"]), start_server(["--seed", "2"])
    closed.take_control()
    closed.device.feedbackEnabled = True
    nobody = f"tango://127.0.0.1:{free_port()}/test/vorn/9#dbase=no"
    ring = RingWindow([closed.address, opened.address, nobody], period=0.1)
    qtbot.addWidget(ring)
    ring.show()
    column = {name: index for index, name in enumerate(("unit", "state", "loop"))}

    def cell(row, name):
        item = ring.table.item(row, column[name])
        return item.text() if item else ""

    qtbot.waitUntil(lambda: (cell(0, "loop"), cell(1, "loop"), cell(2, "state")) ==
                    ("closed", "open", "not reachable"), timeout=10000)
    assert cell(0, "state") == "RUNNING"
    heights = ring.bars["X"].opts["height"]
    assert heights[2] == 0 and heights[0] != 0

    item = ring.table.item(1, 0)
    qtbot.mouseClick(ring.table.viewport(), Qt.LeftButton, pos=ring.table.visualItemRect(item).center())
    panel = ring.panels[opened.address]
    wait_for_readings(qtbot, panel)
    assert panel.isVisible() and panel.latest.state in (tango.DevState.ON, tango.DevState.RUNNING)
    ring.close()
