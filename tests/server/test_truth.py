"""Every value the server shows is the unit's, or this server's own writing, or marked as not
known; and it carries the time it was acquired."""
import time

import pytest
import tango

from conftest import tool, wait_until

NOT_REPORTED = ["pidParametersX", "rateLimitUpY", "correctorXSource", "monitorSource", "xBias", "beamThreshold",
                "windowMode", "windowLength", "crossbar", "crossbarPeriod", "invertX"]
VALID, INVALID = tango.AttrQuality.ATTR_VALID, tango.AttrQuality.ATTR_INVALID


def quality(server, name):
    return server.device.read_attribute(name).quality


def test_settings_the_unit_cannot_report_are_not_known_until_this_server_writes_them(server):
    assert {name: quality(server, name) for name in NOT_REPORTED} == {name: INVALID for name in NOT_REPORTED}
    server.take_control()
    server.device.beamThreshold = 2.5
    # The whole group went out: its other members are known now too.
    for name, value in [("beamThreshold", 2.5), ("xBias", 0.0), ("yBias", 0.0)]:
        read = server.device.read_attribute(name)
        assert (read.quality, read.value) == (VALID, value), name
    assert quality(server, "windowMode") == INVALID


def test_a_restarted_server_reads_what_the_unit_holds_and_nothing_else(start_server, tmp_path):
    first = start_server(["--seed", "7"])
    first.take_control()
    first.device.setpointX = 0.125
    first.device.xBias = 3.0
    first.device.feedbackEnabled = True
    first.wait_for_state(tango.DevState.RUNNING)
    first.stop()
    second = start_server(root=first.root)
    assert second.device.setpointX == 0.125
    enabled = second.device.read_attribute("feedbackEnabled")
    assert (enabled.quality, enabled.value) == (VALID, True)
    assert second.device.state() == tango.DevState.RUNNING
    assert quality(second, "xBias") == INVALID


def test_feedback_enabled_follows_the_unit_when_another_process_opens_the_loop(start_server, tmp_path):
    server = start_server(["--seed", "7"])
    server.take_control()
    server.device.feedbackEnabled = True
    server.wait_for_state(tango.DevState.RUNNING)
    password = tmp_path / "crew.password"
    password.write_text("OrbitWatcher\n")
    password.chmod(0o600)
    server.run_client(tool("VORNCTL"), "--account", "crew", "--password-file", str(password),
                      "feedback", "off", check=True)
    wait_until(lambda: server.device.read_attribute("feedbackEnabled").value is False
               and quality(server, "feedbackEnabled") == VALID, what="feedbackEnabled False from the unit")


def test_a_block_carries_the_time_it_was_acquired(start_server):
    server = start_server(properties={"AcquisitionPeriod": 2})
    first = server.device.read_attribute("positionX")
    time.sleep(0.05)
    again = server.device.read_attribute("positionX")
    assert again.time.totime() == first.time.totime()
    assert abs(first.time.totime() - time.time()) < 3
