"""The panels under pytest-qt (on Xvfb, through pytest-xvfb), against servers that the
server suites' helper starts: VornDS under its own simulated unit on a free loopback port."""
import importlib.util
from pathlib import Path

import pytest

# The server suites' conftest, loaded under a name of its own beside this one.
_found = importlib.util.spec_from_file_location(
    "server_harness", Path(__file__).resolve().parent.parent / "server" / "conftest.py")
server_harness = importlib.util.module_from_spec(_found)
_found.loader.exec_module(server_harness)

start_server = server_harness.start_server
server = server_harness.server


def wait_for_readings(qtbot, panel):
    try:
        qtbot.waitUntil(lambda: panel.latest is not None, timeout=10000)
    except qtbot.TimeoutError:
        raise AssertionError(f"the panel shows no readings: {panel.connection_label.text()}") from None


@pytest.fixture
def open_panel(qtbot):
    """open_panel(address) -> a UnitPanel shown and holding its first readings; closed after."""
    from vorn_panel.unit_panel import UnitPanel

    panels = []

    def open_(address):
        panel = UnitPanel(address, period=0.1)
        panels.append(panel)
        panel.resize(1280, 800)
        panel.show()
        wait_for_readings(qtbot, panel)
        return panel

    yield open_
    for panel in panels:
        panel.close()
