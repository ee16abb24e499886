"""Taking control, losing it to another process, and the server's account."""
import contextlib
import re
import subprocess
import sys
import time

import numpy
import pytest
import tango

from conftest import HERE, PASSWORDS, client_environment, password_file, tool, wait_until


def next_level(holder):
    """The next level the holder prints, past the library's own lines."""
    for line in holder.stdout:
        if line.startswith("level "):
            return int(line.split()[1])
    raise AssertionError("the holder ended without printing its level")


def start_holder(server, *options):
    return subprocess.Popen(
        [tool("VORNSIM"), "--root", str(server.root), "--", sys.executable, str(HERE / "unit_client.py"),
         "hold", "chief", PASSWORDS["chief"], *options],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=client_environment())


@contextlib.contextmanager
def stubborn_holder(server):
    """Another process in control that ignores the takeover signal, for the block."""
    holder = start_holder(server, "stubborn")
    try:
        assert next_level(holder) == 2
        assert holder.stdout.readline() == "stubborn\n"
        yield holder
    finally:
        holder.kill()
        holder.wait()


def test_a_process_holding_control_disables_the_server_until_takecontrol(server):
    server.take_control()
    holder = start_holder(server)
    try:
        assert next_level(holder) == 2
        server.wait_for_state(tango.DevState.DISABLE)
        status = server.device.status()
        assert "holds control of the unit" in status and "(python3)" in status, status
        with pytest.raises(tango.DevFailed, match=r"process \d+ \(python3\) holds it"):
            server.device.setpointX = 1.0

        server.take_control()
        server.wait_for_state(tango.DevState.ON)
        server.device.setpointX = 1.0
        holder.stdin.close()
        assert next_level(holder) == 0  # the holder was signalled away
    finally:
        holder.kill()
        holder.wait()
    assert [line.split(" ", 1)[1] for line in server.settings_sent()] == [
        "CMD_SETPOINT_SET channel=0 setpoint=1 -> 0"]


def test_takecontrol_answers_at_once_and_the_state_shows_the_takeover(server):
    with stubborn_holder(server):
        started = time.monotonic()
        server.device.TakeControl()
        assert time.monotonic() - started < 2.5  # well within a client's 3 s timeout
        assert server.device.state() == tango.DevState.MOVING
        assert re.search(r"Waiting for process \d+ \(python3\) to let go", server.device.status())
        with pytest.raises(tango.DevFailed, match="a takeover is under way"):
            server.device.setpointX = 1.0
        with pytest.raises(tango.DevFailed, match="a takeover is already under way"):
            server.device.TakeControl()
        # The library gives up on a holder that never lets go.
        server.wait_for_state(tango.DevState.DISABLE, timeout=30)
        assert "(python3) did not let go of control in time" in server.device.status()
    assert server.settings_sent() == []


def vornctl_login(server, directory, account):
    """vornctl logs in as `account` and reads the status, with the library's lines on stderr."""
    directory.mkdir(exist_ok=True)
    return server.run_client(tool("VORNCTL"), "--library-lines", "--account", account,
                             "--password-file", str(password_file(directory, account)), "status",
                             check=True)


def test_vornctl_takes_control_away_and_takecontrol_brings_it_back(server, tmp_path):
    server.take_control()
    vornctl_login(server, tmp_path / "vornctl", "chief")
    server.wait_for_state(tango.DevState.DISABLE)  # though vornctl has ended
    assert "took control away from this server" in server.device.status()
    with pytest.raises(tango.DevFailed, match="does not hold control"):
        server.device.feedbackEnabled = True
    server.take_control()
    server.wait_for_state(tango.DevState.ON)
    server.device.feedbackEnabled = True
    assert server.settings_sent()[-1].endswith("CMD_FB_ENABLE_SET enable=1 -> 0")


def test_release_control_lets_go_of_the_lock(server, tmp_path):
    server.take_control()
    server.device.ReleaseControl()
    assert server.device.state() == tango.DevState.ON
    assert "No process holds control" in server.device.status()
    with pytest.raises(tango.DevFailed, match="does not hold control"):
        server.device.setpointY = 1.0
    # Another client now gets control without signalling the server.
    login = vornctl_login(server, tmp_path / "vornctl", "crew")
    assert "Got lock" in login.stderr and "Sending signal" not in login.stderr


@pytest.mark.parametrize("mode, content, complaint", [
    (0o644, None, "open to other users (mode 0644); run chmod 600"),
    (0o640, None, "open to other users (mode 0640)"),
    (0o600, "", "holds no password"),
    (0o600, "KeepOnTuning\n" + "x" * 5000, "longer than 4096 bytes"),
    (None, None, "cannot be opened: No such file or directory"),
])
def test_an_unsafe_or_unusable_password_file_refuses_takecontrol(start_server, tmp_path, mode, content,
                                                                 complaint):
    path = password_file(tmp_path, mode=mode or 0o600, content=content)
    if mode is None:
        path.unlink()
    server = start_server(properties={"Account": "chief", "PasswordFile": path})
    with pytest.raises(tango.DevFailed) as refusal:
        server.device.TakeControl()
    assert complaint in refusal.value.args[0].desc
    assert server.device.state() == tango.DevState.ON
    assert "No process holds control" in server.device.status()


def test_a_password_file_with_crlf_line_ends_is_accepted(start_server, tmp_path):
    path = password_file(tmp_path, content="KeepOnTuning\r\n")
    server = start_server(properties={"Account": "chief", "PasswordFile": path})
    server.take_control()


def test_a_refused_login_is_reported_in_the_status(start_server, tmp_path):
    path = password_file(tmp_path, content="not the password\n")
    server = start_server(properties={"Account": "chief", "PasswordFile": path})
    server.device.TakeControl()
    wait_until(lambda: "TakeControl failed" in server.device.status(), what="the failed takeover")
    assert "the login as chief was refused" in server.device.status()


def test_without_a_database_the_account_comes_from_the_environment(start_server, tmp_path):
    path = password_file(tmp_path)
    server = start_server(environment={"VORN_ACCOUNT": "chief", "VORN_PASSWORD_FILE": str(path)})
    server.take_control()

    bare = start_server(environment={})
    with pytest.raises(tango.DevFailed, match="no account is configured.*VORN_ACCOUNT"):
        bare.device.TakeControl()


def test_init_keeps_control_and_the_readings_flowing(server):
    server.take_control()
    block = server.device.read_attribute("positionX").value
    server.device.Init()
    wait_until(lambda: server.device.state() == tango.DevState.ON, what="readings after Init")
    assert "holds control as chief" in server.device.status()
    wait_until(lambda: not numpy.array_equal(server.device.read_attribute("positionX").value, block),
               what="a new block after Init")
    server.device.setpointX = 2.0
