"""No client or admin action ends the server, and it stops at once when asked."""
import signal
import time

import pytest
import tango

from conftest import WITHOUT_DEVICE_RESTARTS, restarts_devices, wait_until
from test_control import stubborn_holder, vornctl_login

UCHAR_SCALARS = ["pidConfiguration", "windowMode", "correctorXSource", "correctorYSource", "monitorSource",
                 "crossbarPeriod"]


def answering(request):
    """The request's answer, or None while the server restarts its devices (RestartServer
    answers before it does so)."""
    try:
        return request()
    except tango.DevFailed:
        return None


def readings_flow(server):
    before = wait_until(lambda: answering(lambda: server.device.read_attribute("positionX").time.totime()),
                        what="a block")
    wait_until(lambda: (answering(lambda: server.device.read_attribute("positionX").time.totime()) or 0) > before,
               what="a new block")


def settles_in_on(server):
    wait_until(lambda: answering(server.device.state) == tango.DevState.ON, what="state ON")


def settles_after_restart(server):
    # RestartServer answers before it deletes the device: give it the time to.
    time.sleep(1)
    wait_until(lambda: answering(server.device.state) not in (None, tango.DevState.INIT), what="a state")


def test_refused_writes_in_a_row_leave_the_server_up(server):
    for name in UCHAR_SCALARS + ["setpointX", "windowLength", "invertX", "xBias"]:
        for _ in range(3):
            with pytest.raises(tango.DevFailed, match="does not hold control"):
                server.device.write_attribute(name, 1)
    server.take_control()
    for name in UCHAR_SCALARS:
        for value in (200, 255, 1):
            try:
                server.device.write_attribute(name, value)
            except tango.DevFailed:
                pass
    assert server.process.poll() is None, server.log()
    readings_flow(server)


@restarts_devices
def test_admin_actions_in_any_order_leave_a_working_server_that_knows_it_holds_control(server, tmp_path):
    server.take_control()
    admin = server.admin()
    actions = [
        lambda: server.device.Init(),
        lambda: admin.DevRestart("test/vorn/1"),
        lambda: admin.RestartServer(),
        lambda: admin.DevRestart("test/vorn/1"),
        lambda: server.device.Init(),
        lambda: admin.RestartServer(),
    ]
    for action in actions:
        action()
        settles_after_restart(server)
        settles_in_on(server)
        readings_flow(server)
        assert "This server holds control as chief (expert)." in server.device.status()
    server.device.setpointX = 0.5
    # A takeover by another process is still noticed.
    vornctl_login(server, tmp_path / "vornctl", "crew")
    server.wait_for_state(tango.DevState.DISABLE)
    assert server.process.poll() is None


@pytest.mark.parametrize("stop", ["SIGTERM", "Kill"])
def test_a_stop_during_a_waiting_takeover_is_prompt(server, stop):
    with stubborn_holder(server):
        server.device.TakeControl()
        time.sleep(0.5)
        assert server.device.state() == tango.DevState.MOVING
        started = time.monotonic()
        if stop == "SIGTERM":
            server.process.send_signal(signal.SIGTERM)
        else:
            server.admin().Kill()
        server.process.wait(timeout=10)
        assert time.monotonic() - started < 2.0


def test_the_library_lines_stay_out_of_the_output_and_the_takeover_is_logged_once(server):
    with stubborn_holder(server):
        server.device.TakeControl()
        server.wait_for_state(tango.DevState.DISABLE, timeout=30)
    log = server.log()
    for line in ("Sending signal", "Error getting lock", "fcntl()", "Gave up waiting for lock"):
        assert line not in log
    assert len(log.splitlines()) < 20, log


class Counter:
    def __init__(self):
        self.events = self.errors = 0

    def push_event(self, event):
        if event.err:
            self.errors += 1
        else:
            self.events += 1


def test_an_admin_and_events_soak_leaves_the_server_working_and_it_stops_on_sigterm(server):
    """A mixed run of everything an admin tool, a panel and scripts do, several rounds."""
    admin = server.admin()
    server.take_control()
    with stubborn_holder(server):
        server.device.TakeControl()  # waits on the stubborn holder while the rest goes on
        for round_number in range(3):
            device = server.device
            counter = Counter()
            subscriptions = [device.subscribe_event("positionX", tango.EventType.CHANGE_EVENT, counter),
                             device.subscribe_event("intensity", tango.EventType.DATA_READY_EVENT, counter)]
            device.poll_attribute("setpointX", 100 + 50 * round_number)
            device.poll_attribute("State", 200)
            time.sleep(0.3)
            for name, value in [("windowMode", 1), ("pidConfiguration", 99), ("setpointX", 0.1), ("xBias", 1.0)]:
                try:
                    device.write_attribute(name, value)
                except tango.DevFailed:
                    pass
            device.stop_poll_attribute("setpointX")
            for subscription in subscriptions:
                device.unsubscribe_event(subscription)
            assert counter.events > 0
            restarts = [] if WITHOUT_DEVICE_RESTARTS else [lambda: admin.DevRestart("test/vorn/1"),
                                                            lambda: admin.RestartServer()]
            for action in [lambda: device.Init(), *restarts]:
                action()
                settles_after_restart(server)
    server.wait_for_readings()
    started = time.monotonic()
    server.process.send_signal(signal.SIGTERM)
    server.process.wait(timeout=10)
    assert time.monotonic() - started < 2.0
