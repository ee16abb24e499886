"""vornctl end to end against the simulated unit."""
import json
import os
import re
import subprocess
import time

import pytest

from conftest import (LIBRARY_LINES, PASSWORDS, VORNCTL, VORNSIM, command, environment, run,
                      start_stubborn_holder, trace, wait_for)

BAND_SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "spectrum_bands.py")

COSINE_ON_SLOT_2 = ("--stream", "cosine", "--stream-amplitude", "3", "--stream-bin", "100",
                    "--stream-slot", "2")

# Readings: arguments, launcher options, what standard output must be or hold.
READINGS = [
    (["read", "positions", "-n", "2", "--csv"], (), "x,y,i0\n0,0.5,2\n64,16.5,34\n"),
    (["read", "currents", "-n", "1", "--csv"], (),
     "current_a,current_b,current_c,current_d\n24,25,26,27\n"),
    (["spectrum", "-c", "2", "--strongest", "1", "--csv"], COSINE_ON_SLOT_2,
     "bin,frequency_hz,amplitude\n100,48.828125,1.5\n"),
    (["spectrum", "-c", "2", "--strongest", "1", "--sampling-frequency", "2048", "--csv"],
     COSINE_ON_SLOT_2, "bin,frequency_hz,amplitude\n100,100,1.5\n"),
    (["sfp", "2", "--csv"], (),
     "transceiver,temperature_c,supply_v,tx_power_uw,rx_power_uw\n2,35.296875,3.2955,487,437\n"),
    (["status", "--csv"], ("--mailbox-reply", "0x02000701@4=89"),
     "status,loop_closed,output_saturated,oscillation_detected,beam_present,integral_limited,"
     "rate_limited,parameters_staged,link_fault\n0x89,yes,no,no,yes,no,no,no,yes\n"),
    (["pid", "conf", "--csv"], ("--mailbox-reply", "0x02000301@4=0a"),
     "configuration,x_in_loop,y_in_loop,hold,invert_output\n0x0a,no,yes,no,yes\n"),
    (["setpoint", "get", "1", "--csv"], ("--mailbox-reply", "0x02000201@8=0000000000001040"),
     "channel,setpoint\n1,2\n"),
    (["info"], (), re.compile(r"sample_stream_device: +open \(fd \d+\)\n.*login_level: +view\n"
                              r"calibration_file: +/opt/Arvolin/VORN/config.ini\n"
                              r"calibration: +read\nscale_x: +2\nscale_y: +0.5\nroi_x: +3\n.*roc: +0.25\n", re.S)),
    (["sfp", "all"], (), re.compile(r"(\n +[0-3] .*){4}")),
    (["pid", "show"], (), re.compile(r"configuration: +0x03\n.*setpoint_x: +0\n.*link_fault: +no",
                                     re.S)),
    (["watch", "--frames", "2", "--interval", "0.01"], (),
     re.compile(r"control: +view-only; no process is in control\n.*\n\n.*control:", re.S)),
]


@pytest.mark.parametrize("args,sim,expected", READINGS, ids=lambda v: " ".join(v)
                         if isinstance(v, list) else None)
def test_readings(args, sim, expected, calibration):
    result = run(args, sim=("--calibration", str(calibration), *sim))
    assert result.returncode == 0, result.stderr
    if isinstance(expected, str):
        assert result.stdout == expected
    else:
        assert expected.search(result.stdout), result.stdout
    assert result.stderr == ""


def test_json_outputs_parse(calibration):
    positions = run(["read", "positions", "-n", "2", "--json"],
                    sim=("--calibration", str(calibration)))
    assert json.loads(positions.stdout) == [{"x": 0, "y": 0.5, "i0": 2},
                                            {"x": 64, "y": 16.5, "i0": 34}]
    stats = json.loads(run(["stats", "--json"]).stdout)
    assert [row["quantity"] for row in stats] == ["x", "y", "i0"]
    info = json.loads(run(["info", "--json"], sim=("--calibration", str(calibration))).stdout)
    assert info["scale_y"] == 0.5 and re.fullmatch(r"open \(fd \d+\)", info["mailbox_device"])


# Settings: account, arguments, the exchanges they leave in the unit's record.
SETTINGS = [
    ("crew", ["feedback", "on"], ["CMD_FB_ENABLE_SET enable=1 -> 0"]),
    ("crew", ["feedback", "off"], ["CMD_FB_ENABLE_SET enable=0 -> 0"]),
    ("crew", ["reset"], ["CMD_CTRL_RESET -> 0"]),
    ("crew", ["pid", "conf", "0x07"], ["CMD_PID_CONF_SET conf=0x07 -> 0"]),
    ("crew", ["setpoint", "set", "0", "1.5"], ["CMD_SETPOINT_SET channel=0 setpoint=0.75 -> 0"]),
    ("chief", ["pid", "set", "1", "--kp", "0.5", "--deadband", "0.2"],
     ["CMD_PID_PARAMS_SET channel=1 block=0x00 first=0.5 second=250 third=0 -> 0",
      "CMD_PID_PARAMS_SET channel=1 block=0x10 first=-2000 second=2000 third=0 -> 0",
      "CMD_PID_PARAMS_SET channel=1 block=0x20 first=2000 second=0.001 third=0.2 -> 0",
      "CMD_PID_PARAMS_COMMIT channel=1 -> 0"]),
    ("chief", ["pid", "outsel", "1", "2", "5"], ["CMD_PID_OUT_SEL_SET sel1=1 sel2=2 sel3=5 -> 0"]),
    ("chief", ["roc", "1", "100", "200"], ["CMD_ROC_SET channel=1 roc1=100 roc2=200 -> 0"]),
    ("chief", ["offset", "-1.5", "2", "10"],
     ["CMD_OFFSET_SET index=0 offset=-1.5 -> 0", "CMD_OFFSET_SET index=1 offset=2 -> 0",
      "CMD_OFFSET_SET index=2 offset=10 -> 0"]),
    ("chief", ["window", "--mode", "on", "--length", "16"],
     ["CMD_WIND_AVG_SET value=16 mode=1 -> 0"]),
    ("chief", ["crossbar", "1", "0", "2", "3", "10"],
     ["CMD_CROSSBAR_SET a=1 b=0 c=2 d=3 e=10 -> 0"]),
    ("chief", ["orient", "--invert-y"], ["CMD_BPM_ORIENT_SET a=0 b=1 -> 0"]),
]


@pytest.mark.parametrize("account,args,exchanges", SETTINGS, ids=lambda v: " ".join(v)
                         if isinstance(v, list) and v and not v[0].startswith("CMD") else None)
def test_settings_reach_the_unit(account, args, exchanges, root, calibration):
    result = run(["--quiet", *args], sim=("--calibration", str(calibration)), root=root,
                 password=PASSWORDS[account])
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    recorded = [line.split(" ", 1)[1] for line in trace(root).splitlines()]
    assert recorded == exchanges


# Settings: launcher options, account, arguments, the one line they print.
SETTING_LINES = [
    ((), "crew", ["setpoint", "set", "0", "1.5"],
     "set the setpoint of channel 0 to 1.5 (Scale_X 2); the unit reads back 1.5"),
    (("--no-calibration",), "crew", ["setpoint", "set", "1", "-3", "--device-units"],
     "set the setpoint of channel 1 to -3 device units; the unit reads back -3 device units"),
    ((), "crew", ["pid", "conf", "0x07"],
     "set the configuration byte to 0x07; the unit reads back 0x07"),
    ((), "crew", ["feedback", "off"], "turned the feedback off; the unit reports the loop open"),
    (("--mailbox-reply", "0x02000701@4=09"), "crew", ["feedback", "on"],
     "turned the feedback on; the unit reports the loop closed"),
    (("--mailbox-reply", "0x02000701@4=00", "--mailbox-reply", "0x02000301@4=04"), "crew",
     ["feedback", "on"], "turned the feedback on; the loop is still open: no plane is in the "
     "loop ('pid conf 0x03' puts both in); the outputs are held (configuration bit 2); no beam "
     "is present (I0 below the beam threshold of 'offset')"),
    ((), "crew", ["reset"], "reset the controllers"),
    ((), "chief", ["roc", "1", "100", "0"], "set the rate limits of channel 1: rising 100, "
     "falling 0"),
    ((), "chief", ["offset", "-1.5", "2", "10"],
     "set the offsets: X bias -1.5, Y bias 2, beam threshold 10"),
    ((), "chief", ["window", "--mode", "on", "--length", "16"],
     "set the window average on over 16 records"),
]


@pytest.mark.parametrize("sim,account,args,line", SETTING_LINES,
                         ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_a_setting_says_what_it_set_and_what_the_unit_reads_back(sim, account, args, line,
                                                                  calibration):
    sim = sim if "--no-calibration" in sim else ("--calibration", str(calibration), *sim)
    result = run(args, sim=sim, password=PASSWORDS[account])
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == line + "\n"


# Setpoints in calibrated units: the calibration file, arguments, what stderr says.
SETPOINT_REFUSALS = [
    (None, ["0", "0.25"], r"the calibration file /opt/Arvolin/VORN/config.ini cannot be read "
     r"\(No such file or directory\), so the value would go out unscaled, in device units: "
     r"mend the file, or give --device-units .*"),
    ("[BPM1]\nScale_X = 0.001\nthis line is damaged\n", ["0", "0.25"],
     r"the calibration file /opt/Arvolin/VORN/config.ini has a line that fails to parse "
     r"\(line 3\), so the value would go out unscaled, .*"),
    ("[BPM1]\nScale_X = 0.001\n", ["0", "1e308"],
     r"1e\+308 overflows at Scale_X = 0.001: the unit's value would not be a finite number: "
     r"give a smaller value, .*"),
]


@pytest.mark.parametrize("content,args,reason", SETPOINT_REFUSALS)
def test_a_setpoint_that_would_go_out_wrongly_scaled_is_refused(root, tmp_path, content, args,
                                                                 reason):
    sim = ("--no-calibration",)
    if content is not None:
        (tmp_path / "damaged.ini").write_text(content)
        sim = ("--calibration", str(tmp_path / "damaged.ini"))
    result = run(["setpoint", "set", *args], sim=sim, root=root, password="OrbitWatcher")
    assert result.returncode == 1
    assert re.fullmatch(rf"vornctl: setting the setpoint of channel 0: {reason}\n",
                        result.stderr), result.stderr
    assert trace(root) == "(no exchanges)\n"


def test_a_setting_is_read_back_by_another_vornctl(root, calibration):
    sim = ("--calibration", str(calibration))
    assert run(["setpoint", "set", "1", "-0.25"], sim=sim, root=root,
               password="OrbitWatcher").returncode == 0
    assert run(["pid", "conf", "0x01"], sim=sim, root=root, password="OrbitWatcher").returncode == 0
    assert run(["setpoint", "get", "1", "--csv"], sim=sim, root=root).stdout == \
        "channel,setpoint\n1,-0.25\n"
    assert "x_in_loop:     yes\ny_in_loop:     no\n" in run(["pid", "conf"], root=root).stdout


def test_a_newer_login_takes_control_from_watch(root, tmp_path):
    view = tmp_path / "watch.out"
    with open(view, "w") as out:
        watch = subprocess.Popen(command(["--account", "crew", "watch", "--interval", "0.05",
                                          "--frames", "60"], root=root),
                                 stdout=out, stderr=subprocess.PIPE, text=True,
                                 env=environment("OrbitWatcher"))
    try:
        assert wait_for(lambda: "this process, operator level" in view.read_text())
        takeover = run(["--account", "chief", "orient"], root=root, password="KeepOnTuning")
        assert takeover.returncode == 0, takeover.stderr
        assert re.fullmatch(r"vornctl: took control from process \d+ \(vornctl\) in [\d.]+ ms "
                            r"\(\d+ signals?\)\n", takeover.stderr)
        assert watch.wait(timeout=30) == 0, watch.stderr.read()
    finally:
        watch.kill()
    frames = view.read_text()
    assert re.search(r"control: +view-only: control taken by .* at \d\d:\d\d:\d\d\n", frames)
    assert frames.rindex("this process") < frames.index("view-only")
    assert not any(line in frames for line in LIBRARY_LINES)


def session_arguments(session):
    """The arguments of every process in `session`, which other users' processes share not."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as stat:
                # The fields after the command name, which ends with the last ')'.
                if int(stat.read().rsplit(")", 1)[1].split()[3]) != session:
                    continue
            with open(f"/proc/{pid}/cmdline", "rb") as arguments:
                found.append(arguments.read())
        except (OSError, IndexError, ValueError):
            pass
    return found


def test_the_password_never_appears_in_process_arguments(root, tmp_path):
    secret = tmp_path / "password"
    secret.write_text("OrbitWatcher\n")
    secret.chmod(0o600)
    holder = start_stubborn_holder(root, 20)
    try:
        login = subprocess.Popen(command(["--password-file", str(secret),
                                          "--takeover-timeout", "3", "reset"], root=root),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env=environment(), start_new_session=True)
        seen = []
        while login.poll() is None:
            seen += session_arguments(login.pid)
            time.sleep(0.1)
        assert login.returncode == 1
        assert "gave up" in login.stderr.read()
    finally:
        holder.kill()
    assert any(VORNCTL.encode() in arguments for arguments in seen)
    assert not any(b"OrbitWatcher" in arguments for arguments in seen)
    given_on_command_line = run(["--password", "OrbitWatcher", "reset"], root=root)
    assert given_on_command_line.returncode == 2
    assert "visible to every account" in given_on_command_line.stderr
    assert trace(root) == "(no exchanges)\n"


def answer_prompt(root, answer):
    """Runs `vornctl reset` on a terminal of its own and types `answer` at its prompt;
    gives what the terminal showed, the exit code and whether echo is on afterwards."""
    import pty
    import select
    import termios
    args = command(["reset"], root=root)
    pid, terminal = pty.fork()
    if pid == 0:
        os.execve(args[0], args, environment())
    shown = b""
    answered = False
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if not answered and b"Password for crew: " in shown:
            os.write(terminal, answer)
            answered = True
        if not select.select([terminal], [], [], 0.1)[0]:
            continue
        try:
            chunk = os.read(terminal, 1024)
        except OSError:  # the child has ended and closed the terminal
            break
        if not chunk:
            break
        shown += chunk
    else:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    echo = bool(termios.tcgetattr(terminal)[3] & termios.ECHO)
    os.close(terminal)
    assert answered, shown
    return shown, os.waitstatus_to_exitcode(status), echo


# What is typed at the prompt, the exit code, the exchanges that follow.
PROMPT_ANSWERS = [
    (b"OrbitWatcher\n", 0, "#1 CMD_CTRL_RESET -> 0\n"),
    (b"\x03", 130, "(no exchanges)\n"),  # an interrupt: vornsim tells the SIGINT as 128 + 2
]


@pytest.mark.parametrize("answer,exit_code,exchanges", PROMPT_ANSWERS)
def test_the_prompt_hides_the_password_and_gives_echo_back(root, answer, exit_code, exchanges):
    shown, code, echo = answer_prompt(root, answer)
    assert code == exit_code, shown
    assert b"OrbitWatcher" not in shown
    assert echo, "echo stays off after the prompt"
    assert trace(root) == exchanges


# Data output with the library's lines around: arguments, password, what stdout is.
CLEAN_OUTPUTS = [
    (["read", "positions", "-n", "1", "--csv"], None, "x,y,i0\n0,1,2\n"),
    (["--account", "chief", "setpoint", "get", "0", "--csv"], "KeepOnTuning",
     "channel,setpoint\n0,0\n"),
    (["--library-lines", "--account", "crew", "pid", "conf", "--csv"], "OrbitWatcher",
     "configuration,x_in_loop,y_in_loop,hold,invert_output\n0x03,yes,yes,no,no\n"),
]


@pytest.mark.parametrize("args,password,expected", CLEAN_OUTPUTS,
                         ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_data_output_is_clean_of_library_lines(args, password, expected):
    result = run(args, password=password)
    assert result.returncode == 0, result.stderr
    assert result.stdout == expected
    shown = "--library-lines" in args
    assert ("vorn_if lib loaded" in result.stderr) == shown
    assert ("Got lock" in result.stderr) == shown


# Failures: launcher options, arguments, password, exit status, standard error.
FAILURES = [
    ((), ["reset"], "wrong", 1,
     r"vornctl: logging in as crew: wrong password: check the password file or VORN_PASSWORD\n"),
    ((), ["--account", "crew", "watch", "--frames", "1"], "wrong", 1,
     r"vornctl: logging in as crew: wrong password: .*\n"),
    ((), ["--account", "bob", "reset"], "x", 1,
     r"vornctl: logging in as bob: unknown account: the accounts are patrol \(view\), crew "
     r"\(operator\) and chief \(expert\)\n"),
    ((), ["--account", "crew", "offset", "1", "2", "3"], "OrbitWatcher", 1,
     r"vornctl: logging in as crew: the account gives the operator level and 'offset' needs "
     r"expert: use --account chief\n"),
    ((), ["reset"], None, 1,
     r"vornctl: logging in as crew: no password given and no terminal to ask on: give "
     r"--password-file FILE or set VORN_PASSWORD\n"),
    (("--stream-cut-next-read", "512"), ["read", "positions", "-n", "4"], None, 1,
     r"vornctl: reading 4 positions: the stream delivered only 2 of 4 records: try again.*\n"),
    (("--stream-cut-next-read", "2560"), ["read", "currents", "-n", "20"], None, 1,
     r"vornctl: reading 20 samples of the currents: the stream delivered only 10 of 20 .*\n"),
    (("--stream-fail-next-read", "EIO"), ["read", "positions"], None, 1,
     r"vornctl: reading 10 positions: Input/output error: check the unit and its driver.*\n"),
    (("--stream-cut-next-read", "1000"), ["spectrum", "-c", "0"], None, 1,
     r"vornctl: computing the spectrum of slot 0 over 2048 records: the stream delivered fewer "
     r"records than asked for: .*\n"),
    (("--no-sample-stream",), ["spectrum"], None, 1,
     r"vornctl: computing the spectrum of slot 0: the sample-stream device /dev/vorn_dma_displ "
     r"did not open: check that the unit's driver is loaded .*\n"),
    (("--no-mailbox",), ["status"], None, 1,
     r"vornctl: reading the controller status: the mailbox device /dev/vorn_mailbox did not "
     r"open: .*\n"),
    (("--mailbox-fail", "1=EIO"), ["feedback", "on"], "OrbitWatcher", 1,
     r"vornctl: turning the feedback on: Input/output error: check the unit and its driver.*\n"),
    (("--mailbox-fail", "1=EBUSY"), ["sfp", "3"], None, 1,
     r"vornctl: reading transceiver 3: Device or resource busy: .*\n"),
    ((), ["spectrum", "-c", "x"], None, 2,
     r"vornctl: --slot: 'x' is not a whole number \(0 to 31\): 'vornctl spectrum --help' .*\n"),
    ((), ["spectrum", "-c", "32"], None, 2, r"vornctl: --slot: '32' is outside 0 to 31: .*\n"),
    ((), ["--takeover-timeout", "nan", "status"], None, 2,
     r"vornctl: --takeover-timeout: 'nan' is not a finite number: 'vornctl status --help' .*\n"),
    ((), ["watch", "--interval", "nan", "--frames", "2"], None, 2,
     r"vornctl: --interval: 'nan' is not a finite number: 'vornctl watch --help' .*\n"),
    ((), ["--account", "crew", "frobnicate"], None, 2,
     r"vornctl: unknown command 'frobnicate': 'vornctl --help' lists the commands\n"),
    ((), ["read"], None, 2,
     r"vornctl: 'vornctl read' needs a command: 'vornctl read --help' lists them\n"),
    ((), ["crossbar", "0", "0", "2", "3", "0"], "KeepOnTuning", 2,
     r"vornctl: crossbar: A B C D must route each electrode to a different channel: .*\n"),
]


@pytest.mark.parametrize("sim,args,password,status,message", FAILURES,
                         ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_failures_say_what_failed(sim, args, password, status, message):
    result = run(args, sim=sim, password=password)
    assert result.returncode == status, result.stderr
    assert re.fullmatch(message, result.stderr), result.stderr


def test_a_login_against_a_holder_that_never_lets_go_gives_up_in_one_line(root):
    holder = start_stubborn_holder(root, 20)
    try:
        started = time.monotonic()
        result = run(["--takeover-timeout", "0.5", "reset"], root=root, password="OrbitWatcher")
        took = time.monotonic() - started
    finally:
        holder.kill()
    assert result.returncode == 1
    assert re.fullmatch(r"vornctl: logging in as crew: gave up: process \d+ \(python3\) kept "
                        r"control through \d+ signals in 0.5 s: it does not give control up on "
                        r"SIGUSR1 .*: end that process, or raise --takeover-timeout\n",
                        result.stderr)
    assert result.stdout == ""
    assert took < 10


def test_the_band_table_gives_a_cosine_its_rms_in_its_band(tmp_path):
    """A cosine of amplitude 3 on bin 100 (48.8 Hz) has an RMS of 3 / sqrt(2), all of
    it in the 40-100 Hz band; a constant level adds nothing once the mean is removed."""
    spectra = {}
    for name, stream in (("cosine", COSINE_ON_SLOT_2),
                         ("constant", ("--stream", "constant", "--stream-amplitude", "5"))):
        result = run(["spectrum", "-c", "2", "--remove-mean", "--csv"], sim=stream)
        assert result.returncode == 0, result.stderr
        spectra[name] = tmp_path / f"{name}.csv"
        spectra[name].write_text(result.stdout)
    table = subprocess.run(["python3", BAND_SCRIPT, "--plane", "I0", str(spectra["cosine"]),
                            str(spectra["constant"])],
                           capture_output=True, text=True, check=True).stdout
    rows = {line.split()[0]: [float(v) for v in line.split()[1:3]]
            for line in table.splitlines()[2:]}
    assert rows["40-100"] == pytest.approx([2.121, 0], abs=1e-3)
    assert list(rows) == ["0-1", "1-20", "20-40", "40-100", "100-500"]
    assert all(max(row) < 1e-12 for band, row in rows.items() if band != "40-100")


@pytest.mark.parametrize("args,status", [
    (["--help"], 0), (["--help-all"], 0), (["--version"], 0), (["pid", "set", "--help"], 0),
    (["frobnicate"], 2), (["setpoint", "set", "0"], 2),
])
def test_help_version_and_usage_errors_never_load_the_library(root, args, status):
    result = run(["--library-lines", *args], root=root)
    assert result.returncode == status, result.stderr
    assert "vorn_if lib loaded" not in result.stdout + result.stderr
    assert not (root / "var" / "lock" / "vorn_lock").exists()


def password_file(tmp_path, kind):
    """A password file of one kind, for the table below."""
    path = tmp_path / "password"
    if kind == "fifo":
        os.mkfifo(path, 0o600)
    elif kind == "device":
        return "/dev/zero"
    elif kind == "long":
        path.write_text("OrbitWatcher\n" + "x" * 5000)
    elif kind == "crlf":
        path.write_bytes(b"OrbitWatcher\r\nsecond line\r\n")
    else:
        path.write_text("OrbitWatcher\n")
    if kind != "fifo":
        path.chmod(0o644 if kind == "readable by all" else 0o640 if kind == "group" else 0o600)
    return str(path)


# The one rule for password files: kind of file, exit status, what stderr says.
PASSWORD_FILES = [
    ("private", 0, ""),
    ("crlf", 0, ""),
    ("readable by all", 1, r"it is open to other users \(mode 0644\)"),
    ("group", 1, r"it is open to other users \(mode 0640\)"),
    ("fifo", 1, r"it is a FIFO, socket or device, not a regular file"),
    ("device", 1, r"it is a FIFO, socket or device, not a regular file"),
    ("long", 1, r"it is longer than 4096 bytes"),
]


@pytest.mark.parametrize("kind,status,reason", PASSWORD_FILES)
def test_password_files_follow_one_rule(root, tmp_path, kind, status, reason):
    path = password_file(tmp_path, kind)
    result = run(["--quiet", "--password-file", path, "reset"], root=root, timeout=20)
    assert result.returncode == status, result.stderr
    if status == 0:
        assert result.stderr == ""
    else:
        assert re.fullmatch(rf"vornctl: reading the password file {re.escape(path)}: {reason}: "
                            r"give a regular file of your own .*\n", result.stderr)
        assert trace(root) == "(no exchanges)\n"


@pytest.mark.parametrize("output", ["closed", "/dev/full"])
def test_output_that_cannot_be_written_is_a_failure(output):
    redirect = ">&-" if output == "closed" else ">/dev/full"
    result = subprocess.run([VORNSIM, "--", "sh", "-c", f'exec "$@" {redirect}', "sh", VORNCTL,
                             "read", "positions", "-n", "2"],
                            capture_output=True, text=True, env=environment(), timeout=30)
    assert result.returncode == 1
    assert re.fullmatch(r"vornctl: writing the output: [^\n]*\n", result.stderr)


@pytest.mark.parametrize("content,told", [
    (None, "calibration: +cannot be read \\(No such file or directory\\)\nscale_x: +1 \\(unit scale"),
    ("[BPM1]\nScale_X = 2\nno equals sign\n",
     "calibration: +has a line that fails to parse \\(line 3\\)\nscale_x: +2\n"),
])
def test_info_tells_a_missing_or_damaged_calibration_file_as_information(tmp_path, content, told):
    sim = ("--no-calibration",)
    if content is not None:
        (tmp_path / "damaged.ini").write_text(content)
        sim = ("--calibration", str(tmp_path / "damaged.ini"))
    result = run(["info"], sim=sim)
    assert (result.returncode, result.stderr) == (0, "")
    assert re.search(told, result.stdout), result.stdout


# The same reading through vornctl and through the Python bindings, under the
# same options: names, units and defaults agree.
PYTHON_READING = """
import json, vorn
unit = vorn.Unit()
print(json.dumps({"sfp": unit.sfp(2)._asdict(), "bin0": unit.spectrum(2).amplitude[0]}))
"""
FRONT_END_STREAM = ("--stream", "constant", "--stream-amplitude", "5")


def test_vornctl_and_python_name_and_scale_readings_alike():
    python = subprocess.run(
        [VORNSIM, *FRONT_END_STREAM, "--", "/usr/bin/python3", "-c", PYTHON_READING],
        capture_output=True, text=True, timeout=60,
        env={**environment(), "PYTHONPATH": os.path.join(os.path.dirname(__file__), "..", "..",
                                                         "python"),
             "VORN_LIBRARY": os.path.join(os.path.dirname(VORNCTL), "libvorn_if.so")})
    assert python.returncode == 0, python.stderr
    from_python = json.loads(python.stdout)
    sfp = json.loads(run(["sfp", "2", "--json"], sim=FRONT_END_STREAM).stdout)
    sfp = sfp[0] if isinstance(sfp, list) else sfp
    assert {name: sfp[name] for name in from_python["sfp"]} == from_python["sfp"]
    spectrum = run(["spectrum", "-c", "2", "--csv"], sim=FRONT_END_STREAM).stdout.splitlines()
    assert float(spectrum[1].split(",")[2]) == from_python["bin0"] == 0
    kept = run(["spectrum", "-c", "2", "--keep-mean", "--csv"], sim=FRONT_END_STREAM).stdout
    assert float(kept.splitlines()[1].split(",")[2]) == 5
    currents = run(["read", "currents", "-n", "1", "--csv"]).stdout.splitlines()[0]
    assert currents == "current_a,current_b,current_c,current_d"
