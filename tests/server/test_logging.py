"""What the server does goes to Tango's logging, at levels an operator can choose."""
import pytest
import tango

from conftest import DEVICE, wait_until
from test_control import stubborn_holder


def test_commands_writes_refusals_states_and_takeovers_are_logged(server, tmp_path):
    log = tmp_path / "device.log"
    admin = server.admin()
    admin.AddLoggingTarget([DEVICE, f"file::{log}"])
    admin.SetLoggingLevel([[5], [DEVICE]])  # DEBUG
    with pytest.raises(tango.DevFailed):
        server.device.setpointX = 0.5
    server.take_control()
    server.device.setpointX = 0.5
    server.device.Init()
    with stubborn_holder(server):
        server.device.TakeControl()
        server.wait_for_state(tango.DevState.DISABLE, timeout=30)
        wait_until(lambda: "failed after" in log.read_text(), timeout=5, what="the takeover's summary")
    # A takeover from no other process may end before any state is noted; back
    # from DISABLE, ON is noted for certain.
    server.take_control()
    wait_until(lambda: "State ON" in log.read_text().split("State DISABLE", 1)[-1], timeout=10,
               what="ON noted after DISABLE")
    text = log.read_text()
    for expected in ["Writing setpointX refused: this server does not hold control", "TakeControl as chief",
                     "took control from no other process", "Wrote setpointX.", "Init: 64 samples per block",
                     "State MOVING", "State DISABLE", "(python3) held control): process"]:
        assert expected in text, expected
    assert "signals;" in text
