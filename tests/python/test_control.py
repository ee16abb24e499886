"""Settings, logins and the control lock through the bindings."""
from __future__ import annotations

import errno
import os

import pytest

import json

from conftest import python_result, run_python, write_calibration

EXPERT = 'unit.login("chief", "KeepOnTuning")'
OPERATOR = 'unit.login("crew", "OrbitWatcher")'

# One call of every setting function, with the level its gate needs.
SETTINGS = [
    ("unit.set_window_average(1, 16)", "expert"),
    ("unit.set_crossbar(0, 1, 2, 3, 0)", "expert"),
    ("unit.set_bpm_orientation(0, 1)", "expert"),
    ("unit.set_feedback(True)", "operator"),
    ("unit.set_pid_params(0, 0.3, 250, 0, -2000, 2000, 2000, 0.001, 0)", "expert"),
    ("unit.set_pid_config(0x03)", "operator"),
    ("unit.set_pid_output_select(1, 2, 0)", "expert"),
    ("unit.set_roc(1, 0.0, 0.0)", "expert"),
    ("unit.set_offsets(0.0, 0.0, 10.0)", "expert"),
    ("unit.set_setpoint(0, 0.5)", "operator"),
    ("unit.reset_controller()", "operator"),
]

# With the first exchange of the root scripted to fail, a reading that fails
# with EIO shows that nothing was sent before it.
FIRST_EXCHANGE_FAILS = ["--mailbox-fail", "1=EIO"]
NOTHING_WAS_SENT = """
try:
    unit.pid_config()
    sent = True
except OSError as error:
    sent = error.errno != errno.EIO
"""


@pytest.mark.parametrize("login", ["", OPERATOR])
def test_refused_gate_names_the_level_needed_and_sends_nothing(login):
    result = python_result(f"""
        import errno
        unit = vorn.Unit()
        {login}
        outcomes = []
        for call, needed in {SETTINGS!r}:
            if vorn.Level[needed.upper()] <= unit.level:
                continue
            try:
                eval(call)
                outcomes.append([call, "accepted"])
            except PermissionError as error:
                outcomes.append([call, str(error)])
        {NOTHING_WAS_SENT.strip().replace(chr(10), chr(10) + " " * 8)}
        print(json.dumps([unit.level.name, outcomes, sent]))
        """, FIRST_EXCHANGE_FAILS)
    level, outcomes, sent = result
    needed = dict(SETTINGS)
    assert outcomes and not sent
    for call, message in outcomes:
        assert f"needs the {needed[call]} level" in message
        assert f"at {level.lower()}" in message


def test_every_setting_is_accepted_at_expert_level():
    result = python_result(f"""
        unit = vorn.Unit()
        {EXPERT}
        for call, _ in {SETTINGS!r}:
            eval(call)
        print(json.dumps(unit.level.name))
        """)
    assert result == "EXPERT"


def test_settings_read_back_in_calibrated_units(tmp_path):
    calibration = write_calibration(tmp_path / "config.ini", 1.25, 0.98)
    result = python_result(f"""
        unit = vorn.Unit()
        {OPERATOR}
        unit.set_setpoint(0, 0.25)
        unit.set_setpoint(1, -3.5)
        unit.set_setpoint(-1, 7.0)
        unit.set_pid_config(0xA5)
        print(json.dumps([unit.setpoint(0), unit.setpoint(1), unit.setpoint(-1), unit.pid_config()]))
        """, ["--calibration", str(calibration)])
    assert result == [0.25, -3.5 / 0.98 * 0.98, 7.0, 0xA5]


@pytest.mark.parametrize("call", [
    "unit.set_setpoint(128, 1.0)",
    "unit.set_setpoint(-129, 1.0)",
    "unit.set_setpoint(b'1', 1.0)",
    "unit.set_setpoint(0, '1.0')",
    "unit.set_roc(0, None, 1.0)",
    "unit.set_crossbar(0, 1, 2, 256, 0)",
    "unit.set_bpm_orientation(-1, 0)",
    "unit.set_window_average(1, 2**32)",
    "unit.set_window_average(200, 1)",
    "unit.set_pid_config(256)",
    "unit.set_pid_params(0, 1, 2, 3, 4, 5, 6, 7, 'eight')",
    "unit.set_feedback('yes')",
    "unit.setpoint(300)",
    "unit.set_setpoint(0, float('nan'))",
    "unit.set_setpoint(1, float('inf'))",
    "unit.set_pid_params(0, 1, 2, 3, 4, 5, float('-inf'), 7, 8)",
    "unit.set_offsets(0, float('nan'), 10)",
    "unit.set_roc(0, -1.0, 1.0)",
    "unit.set_roc(0, 1.0, float('inf'))",
    "unit.sfp(4)",
    "unit.sfp(-1)",
])
def test_bad_arguments_are_refused_before_anything_is_sent(call):
    result = python_result(f"""
        import errno
        unit = vorn.Unit()
        {EXPERT}
        try:
            {call}
            raised = None
        except Exception as error:
            raised = type(error).__name__
        {NOTHING_WAS_SENT.strip().replace(chr(10), chr(10) + " " * 8)}
        print(json.dumps([raised, sent]))
        """, FIRST_EXCHANGE_FAILS)
    assert result[0] in ("ValueError", "TypeError") and result[1] is False


# (call, exchange that fails, errno): exchange 1 is the call's first message.
@pytest.mark.parametrize("call, failing_exchange, error_name", [
    ("unit.set_setpoint(0, 1.0)", 1, "EIO"),
    ("unit.setpoint(0)", 1, "EIO"),
    ("unit.pid_config()", 1, "ETIMEDOUT"),
    ("unit.pid_status()", 1, "EIO"),
    ("unit.sfp(2)", 1, "EIO"),
    ("unit.set_feedback(False)", 1, "EBUSY"),
    ("unit.set_pid_params(1, 1, 2, 3, 4, 5, 6, 7, 8)", 2, "ETIMEDOUT"),
    ("unit.set_offsets(1, 2, 3)", 3, "EIO"),
])
def test_failed_exchange_raises_os_error_with_errno_and_text(call, failing_exchange, error_name):
    result = python_result(f"""
        unit = vorn.Unit()
        {EXPERT}
        try:
            {call}
        except OSError as error:
            print(json.dumps([type(error).__name__, error.errno, str(error)]))
        """, ["--mailbox-fail", f"{failing_exchange}={error_name}"])
    name, number, message = result
    assert name != "PermissionError"
    assert number == getattr(errno, error_name)
    assert os.strerror(number) in message and "mailbox device" in message


@pytest.mark.parametrize("call", ["unit.position_stats()", "unit.pid_status()", "unit.sfp(0)",
                                  "unit.setpoint(1)"])
def test_absent_mailbox_device_is_an_os_error(call):
    result = python_result(f"""
        unit = vorn.Unit()
        try:
            {call}
        except OSError as error:
            print(json.dumps(error.errno))
        """, ["--no-mailbox"])
    assert result == errno.EBADF


def test_readings_of_links_and_status_as_the_unit_replies():
    result = python_result("""
        unit = vorn.Unit()
        print(json.dumps([list(unit.sfp(1)), unit.pid_status(), list(unit.position_stats())]))
        """, ["--mailbox-reply", "0x03000201@8=FFFF02000000030000000400FFFF",
              "--mailbox-reply", "0x02000701@4=FF",
              "--mailbox-reply", "0x01000801@8=000000000000F03F0000000000000040"])
    links, status, stats = result
    assert links == [-1 / 256, 2 / 10000, 0.3, -6553.2] and status == -1
    assert stats == [1.0, 2.0, 1.0, 2.0, 1.0, 2.0]


@pytest.mark.parametrize("account, password, outcome", [
    ("patrol", "", "VIEW"),
    ("crew", "OrbitWatcher", "OPERATOR"),
    ("chief", "KeepOnTuning", "EXPERT"),
    ("crew", "orbitwatcher", "PermissionError"),
    ("Chief", "KeepOnTuning", "PermissionError"),
    ("chief", "KeepOnTuning\0", "ValueError"),
])
def test_login_outcomes_with_lock_lines_kept_off_standard_output(account, password, outcome):
    completed = run_python(f"""
        unit = vorn.Unit()
        try:
            outcome = unit.login({account!r}, {password!r}).name
        except (PermissionError, ValueError) as error:
            outcome = type(error).__name__
        print(json.dumps([outcome, unit.level.name]))
        """)
    assert completed.returncode == 0, completed.stderr
    outcome_seen, level = json.loads(completed.stdout)
    assert outcome_seen == outcome
    assert level == (outcome if outcome in ("OPERATOR", "EXPERT") else "VIEW")
    assert ("Got lock" in completed.stderr) == (level != "VIEW")


# A second process logs in while the first holds control; it runs under the
# same root because it inherits the stand-in's environment.
LOGIN_IN_ANOTHER_PROCESS = """
import subprocess
def login_elsewhere(account, password):
    code = f"import vorn; vorn.Unit().login({account!r}, {password!r})"
    completed = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert completed.returncode == 0, completed.stderr
    return completed.stderr
"""


def test_newer_login_in_another_process_takes_control():
    completed = run_python(LOGIN_IN_ANOTHER_PROCESS + f"""
unit = vorn.Unit()
{EXPERT}
login_elsewhere("crew", "OrbitWatcher")
try:
    unit.set_offsets(0, 0, 10)
    refused = None
except PermissionError as error:
    refused = str(error)
print(json.dumps([unit.level.name, refused, len(unit.positions(3).x)]))
""")
    assert completed.returncode == 0, completed.stderr
    # The library's signal handler writes its line straight to standard output.
    handler_line, result_line = completed.stdout.splitlines()
    assert handler_line == "Signal Handler"
    level, refused, samples = json.loads(result_line)
    assert level == "VIEW" and samples == 3
    assert "needs the expert level" in refused and "at view" in refused


def test_logged_in_block_releases_control_when_it_ends():
    result = python_result(LOGIN_IN_ANOTHER_PROCESS + f"""
unit = vorn.Unit()
with unit.logged_in("chief", "KeepOnTuning") as level:
    inside = [level.name, unit.level.name]
try:
    with unit.logged_in("chief", "KeepOnTuning"):
        raise RuntimeError("the block fails")
except RuntimeError:
    pass
after = unit.level.name
other = login_elsewhere("chief", "KeepOnTuning")
print(json.dumps([inside, after, "Sending signal" in other]))
""")
    assert result == [["EXPERT", "EXPERT"], "VIEW", False]


def test_wrong_password_in_a_process_already_at_that_level_is_refused_and_gives_control_up():
    result = python_result(LOGIN_IN_ANOTHER_PROCESS + f"""
unit = vorn.Unit()
{EXPERT}
try:
    unit.login("chief", "KeepOnTuning!")
    outcome = "accepted"
except PermissionError as error:
    outcome = "refused"
other = login_elsewhere("chief", "KeepOnTuning")
print(json.dumps([outcome, unit.level.name, "Sending signal" in other]))
""")
    assert result == ["refused", "VIEW", False]


# A holder without the library that keeps the lock for HOLD seconds and
# ignores SIGUSR1, so that a login of the client waits for it.
HOLDER = """
import os, signal, subprocess, threading, time
HOLD = {hold}
holder_code = f'''
import fcntl, os, signal, sys, time
signal.signal(signal.SIGUSR1, signal.SIG_IGN)
with open(os.environ["VORNSIM_ROOT"] + "/var/lock/vorn_lock", "a") as lock:
    fcntl.lockf(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    time.sleep({{HOLD}})
'''
holder = subprocess.Popen([sys.executable, "-c", holder_code], stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline() == "held\\n"
"""


@pytest.mark.parametrize("how", ["login", "logged_in"])
def test_ctrl_c_ends_a_waiting_login_at_once_and_leaves_no_control(how):
    waiting = ('unit.login("crew", "OrbitWatcher")' if how == "login" else
               'with unit.logged_in("crew", "OrbitWatcher"):\n        pass')
    result = python_result(HOLDER.format(hold=2.0) + LOGIN_IN_ANOTHER_PROCESS + f"""
unit = vorn.Unit()
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    {waiting}
    outcome = "logged in"
except KeyboardInterrupt:
    outcome = "interrupted"
seconds = time.monotonic() - start
holder.wait()
time.sleep(0.5)  # the library's wait ends once the holder has let go
other = login_elsewhere("crew", "OrbitWatcher")
print(json.dumps([outcome, seconds, unit.level.name, "Sending signal" in other]))
""", timeout=90)
    outcome, seconds, level, signalled = result
    assert outcome == "interrupted" and seconds < 1.0
    assert level == "VIEW" and not signalled


def test_settings_of_other_threads_wait_for_the_process_s_own_waiting_login():
    result = python_result(HOLDER.format(hold=1.0) + """
unit = vorn.Unit()
start = time.monotonic()
times = {}
def set_setpoint():
    time.sleep(0.3)  # the login waits by then
    unit.set_setpoint(0, 0.25)
    times["setting"] = time.monotonic() - start
setting = threading.Thread(target=set_setpoint)
setting.start()
level = unit.login("crew", "OrbitWatcher").name
setting.join()
holder.wait()
print(json.dumps([level, times["setting"], unit.setpoint(0)]))
""", timeout=90)
    level, setting_sent_after, setpoint = result
    # The holder lets go one second after it took the lock.
    assert level == "OPERATOR" and setpoint == 0.25
    assert setting_sent_after > 0.8


def test_waiting_login_leaves_other_threads_running():
    # A holder without the library keeps the lock for a while and ignores
    # SIGUSR1; the login waits for it while another thread keeps reading.
    result = python_result("""
import os, subprocess, threading, time
holder_code = '''
import fcntl, os, signal, sys, time
signal.signal(signal.SIGUSR1, signal.SIG_IGN)
with open(os.environ["VORNSIM_ROOT"] + "/var/lock/vorn_lock", "a") as lock:
    fcntl.lockf(lock, fcntl.LOCK_EX)
    print("held", flush=True)
    time.sleep(1.5)
'''
holder = subprocess.Popen([sys.executable, "-c", holder_code], stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline() == "held\\n"
unit = vorn.Unit()
login = {}
def log_in():
    start = time.monotonic()
    login["level"] = unit.login("crew", "OrbitWatcher").name
    login["seconds"] = time.monotonic() - start
thread = threading.Thread(target=log_in)
thread.start()
reads_during_login = 0
while thread.is_alive():
    unit.positions(16)
    reads_during_login += 1
thread.join()
holder.wait()
print(json.dumps([login, reads_during_login]))
""", timeout=90)
    login, reads_during_login = result
    assert login["level"] == "OPERATOR" and login["seconds"] > 1.0
    assert reads_during_login > 10


def test_calls_from_several_threads_at_once():
    # Every record of the ramp (32 r in slot 0 of record r) goes to exactly one
    # read; the spectrum of a ramp without its mean is the same at any offset.
    result = python_result("""
import threading
unit = vorn.Unit()
positions, spectra = [], []
def read_positions():
    for _ in range(20):
        positions.extend(unit.positions(7).x.tolist())
def read_spectra():
    for _ in range(3):
        spectra.append(unit.spectrum(3).amplitude.tolist())
threads = [threading.Thread(target=target) for target in [read_positions, read_spectra] * 3]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps([positions, spectra]))
""")
    positions, spectra = result
    records = [x / 32 for x in positions]
    assert len(set(records)) == len(records) == 3 * 20 * 7
    assert all(record.is_integer() and 0 <= record < 420 + 9 * 2048 for record in records)
    assert len(spectra) == 9
    for spectrum in spectra[1:]:
        assert spectrum == pytest.approx(spectra[0], rel=1e-9, abs=1e-9)
