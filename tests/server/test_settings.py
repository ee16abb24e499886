"""Writing settings: what reaches the unit, and what is refused."""
import math

import numpy
import pytest
import tango

from conftest import wait_until

# Each write, in order on one server, and the exchanges it makes.  A member of
# a group goes out with the others as last sent (or at their power-on values).
WRITES = [
    ("setpointX", 1.5, ["CMD_SETPOINT_SET channel=0 setpoint=0.75 -> 0"]),
    ("setpointY", -1.5, ["CMD_SETPOINT_SET channel=1 setpoint=-3 -> 0"]),
    ("pidParametersY", [0.5, 100, 0.01, -1000, 1000, 500, 0.002, 0.1],
     ["CMD_PID_PARAMS_SET channel=1 block=0x00 first=0.5 second=100 third=0.01 -> 0",
      "CMD_PID_PARAMS_SET channel=1 block=0x10 first=-1000 second=1000 third=0 -> 0",
      "CMD_PID_PARAMS_SET channel=1 block=0x20 first=500 second=0.002 third=0.1 -> 0",
      "CMD_PID_PARAMS_COMMIT channel=1 -> 0"]),
    ("pidConfiguration", 0x05, ["CMD_PID_CONF_SET conf=0x05 -> 0"]),
    ("correctorXSource", 0, ["CMD_PID_OUT_SEL_SET sel1=0 sel2=2 sel3=0 -> 0"]),
    ("monitorSource", 5, ["CMD_PID_OUT_SEL_SET sel1=0 sel2=2 sel3=5 -> 0"]),
    ("yBias", -7.25, ["CMD_OFFSET_SET index=0 offset=0 -> 0", "CMD_OFFSET_SET index=1 offset=-7.25 -> 0",
                      "CMD_OFFSET_SET index=2 offset=10 -> 0"]),
    ("beamThreshold", 2.5, ["CMD_OFFSET_SET index=0 offset=0 -> 0", "CMD_OFFSET_SET index=1 offset=-7.25 -> 0",
                            "CMD_OFFSET_SET index=2 offset=2.5 -> 0"]),
    ("rateLimitDownX", 40.0, ["CMD_ROC_SET channel=0 roc1=0 roc2=40 -> 0"]),
    ("rateLimitUpX", 30.0, ["CMD_ROC_SET channel=0 roc1=30 roc2=40 -> 0"]),
    ("windowLength", 16, ["CMD_WIND_AVG_SET value=16 mode=0 -> 0"]),
    ("windowMode", 1, ["CMD_WIND_AVG_SET value=16 mode=1 -> 0"]),
    ("crossbar", [1, 0, 3, 2], ["CMD_CROSSBAR_SET a=1 b=0 c=3 d=2 e=0 -> 0"]),
    ("crossbarPeriod", 8, ["CMD_CROSSBAR_SET a=1 b=0 c=3 d=2 e=8 -> 0"]),
    ("invertY", True, ["CMD_BPM_ORIENT_SET a=0 b=1 -> 0"]),
    ("feedbackEnabled", True, ["CMD_FB_ENABLE_SET enable=1 -> 0"]),
]


@pytest.fixture
def scaled(start_server, tmp_path):
    calibration = tmp_path / "scale.ini"
    calibration.write_text("[BPM1]\nScale_X = 2\nScale_Y = 0.5\n")
    return start_server(["--calibration", str(calibration)])


def without_numbers(line):
    return line.split(" ", 1)[1]


def test_each_write_sends_its_group_and_reads_back_at_once(scaled):
    scaled.take_control()
    for name, value, expected in WRITES:
        before = len(scaled.settings_sent())
        scaled.device.write_attribute(name, value)
        sent = [without_numbers(line) for line in scaled.settings_sent()[before:]]
        assert sent == expected, name
        read = scaled.device.read_attribute(name)
        assert read.quality == tango.AttrQuality.ATTR_VALID, name
        assert numpy.array_equal(read.value, value), name


def test_reset_controller_sends_the_reset(server):
    server.take_control()
    server.device.ResetController()
    assert [without_numbers(line) for line in server.settings_sent()] == ["CMD_CTRL_RESET -> 0"]


# Scalars outside their published range are refused by Tango itself (a limit
# of the attribute's configuration); the rest by the server, naming the limit.
BEYOND_LIMIT = "API_WAttrOutsideLimit"


@pytest.mark.parametrize("name, value, complaint", [
    ("setpointX", math.nan, "NaN or INF"),
    ("setpointY", math.inf, "NaN or INF"),
    ("setpointX", 1000.0, BEYOND_LIMIT),
    ("setpointY", -2.5, BEYOND_LIMIT),
    ("pidParametersX", [1, 2, 3], "all 8 parameters at once, not 3"),
    ("pidParametersX", [1, 2, 3, 5, 4, 6, 7, 8], "output minimum must lie below the output maximum"),
    ("pidParametersX", [1, 2, 3, 4, 4, 6, 7, 8], "output minimum must lie below the output maximum"),
    ("pidParametersX", [1e9, 2, 0, -5, 5, 6, 0, 0], "Kp must lie in 0 to 1000, not 1e+09"),
    ("pidParametersX", [-1, 2, 0, -5, 5, 6, 0, 0], "Kp must lie in 0 to 1000, not -1"),
    ("pidParametersX", [1, math.nan, 0, -5, 5, 6, 0, 0], "NaN or INF"),
    ("pidParametersY", [1, 2, 3, 4, 5, -6, 7, 8], "the integral limit must lie in 0 to 32768, not -6"),
    ("correctorYSource", 3, BEYOND_LIMIT),
    ("monitorSource", 7, BEYOND_LIMIT),
    ("rateLimitUpY", -1.0, BEYOND_LIMIT),
    ("beamThreshold", -5.0, BEYOND_LIMIT),
    ("xBias", 1e6, BEYOND_LIMIT),
    ("pidConfiguration", 0x85, BEYOND_LIMIT),
    ("pidConfiguration", 0x10, BEYOND_LIMIT),
    ("windowLength", 0, BEYOND_LIMIT),
    ("windowLength", 1025, BEYOND_LIMIT),
    ("windowMode", 2, BEYOND_LIMIT),
    ("crossbar", [0, 1, 1, 3], "each once"),
    ("crossbar", [0, 1, 2], "all 4 electrodes, not 3"),
])
def test_bad_values_are_refused_and_nothing_is_sent(server, name, value, complaint):
    server.take_control()
    before = server.device.read_attribute(name).value
    with pytest.raises(tango.DevFailed) as refusal:
        server.device.write_attribute(name, value)
    error = refusal.value.args[0]
    assert complaint == error.reason if complaint == BEYOND_LIMIT else complaint in error.desc, error
    assert server.settings_sent() == []
    assert numpy.array_equal(server.device.read_attribute(name).value, before)


@pytest.mark.parametrize("name, lowest, highest", [
    ("setpointX", "-2", "2"), ("setpointY", "-2", "2"), ("beamThreshold", "0", "10000"),
    ("rateLimitUpX", "0", "1000000000"), ("xBias", "-32768", "32767"), ("pidConfiguration", "0", "15"),
    ("windowLength", "1", "1024"), ("spectrumSlot", "0", "31"),
])
def test_the_limits_are_published_as_the_attributes_range(server, name, lowest, highest):
    config = server.device.get_attribute_config(name)
    assert (config.min_value, config.max_value) == (lowest, highest)


@pytest.mark.parametrize("name, labels", [
    ("correctorXSource", ["none", "X controller", "Y controller"]),
    ("monitorSource", ["zero", "X error", "Y error", "X output", "Y output", "X corrector", "Y corrector"]),
    ("windowMode", ["off", "on"]),
])
def test_enumerations_carry_their_labels_and_take_them_by_number(server, name, labels):
    assert list(server.device.get_attribute_config(name).enum_labels) == labels
    server.take_control()
    server.device.write_attribute(name, len(labels) - 1)
    assert server.device.read_attribute(name).value == len(labels) - 1


def test_the_setpoint_limits_come_from_the_properties(start_server):
    server = start_server(properties={"SetpointLimitX": 0.5, "SetpointLimitY": 3})
    server.take_control()
    assert server.device.get_attribute_config("setpointX").max_value == "0.5"
    with pytest.raises(tango.DevFailed, match="above the maximum"):
        server.device.setpointX = 0.75
    server.device.setpointY = 2.75
    assert server.device.setpointY == 2.75


def test_without_control_every_write_is_refused_and_nothing_is_sent(server):
    for name, value, _ in WRITES:
        with pytest.raises(tango.DevFailed) as refusal:
            server.device.write_attribute(name, value)
        assert refusal.value.args[0].reason == "VornBpm_NoControl", name
        assert "does not hold control" in refusal.value.args[0].desc
        assert "Run the TakeControl command first" in refusal.value.args[0].desc
    with pytest.raises(tango.DevFailed, match="does not hold control"):
        server.device.ResetController()
    assert server.settings_sent() == []


def test_a_failed_exchange_fails_the_write_with_the_system_error(start_server):
    # One round of readings makes exchanges 1 to 11; the next round is far off.
    server = start_server(["--mailbox-fail", "12=EIO"], properties={"ReadingsPeriod": 600})
    server.take_control()
    with pytest.raises(tango.DevFailed) as failure:
        server.device.setpointX = 1.0
    assert failure.value.args[0].reason == "VornBpm_SendFailed"
    assert "Writing setpointX failed: Input/output error" in failure.value.args[0].desc
    assert server.settings_sent() == ["#12 CMD_SETPOINT_SET channel=0 setpoint=1 -> -1 EIO"]
    assert server.device.setpointX == 0.0


def test_an_operator_login_writes_only_what_an_operator_may(start_server):
    server = start_server(account="crew")
    server.take_control()
    server.device.setpointX = 0.5
    server.device.feedbackEnabled = True
    with pytest.raises(tango.DevFailed, match="needs an expert login, and the server is logged in as operator"):
        server.device.xBias = 1.0
    assert [without_numbers(line) for line in server.settings_sent()] == [
        "CMD_SETPOINT_SET channel=0 setpoint=0.5 -> 0", "CMD_FB_ENABLE_SET enable=1 -> 0"]


@pytest.mark.parametrize("calibration, complaint", [
    (None, "cannot be read (No such file or directory)"),
    ("[BPM1]\nScale_X = 0.001\nthis line is no setting\n", "has a line that fails to parse (line 3)"),
])
def test_setpoints_are_refused_while_the_calibration_cannot_be_used(start_server, tmp_path, calibration,
                                                                    complaint):
    options = ["--no-calibration"]
    if calibration is not None:
        path = tmp_path / "broken.ini"
        path.write_text(calibration)
        options = ["--calibration", str(path)]
    server = start_server(options, properties={"SetpointsInDeviceUnits": "false"})
    server.take_control()
    with pytest.raises(tango.DevFailed) as refusal:
        server.device.setpointX = 0.25
    assert refusal.value.args[0].reason == "VornBpm_NoCalibration"
    assert complaint in refusal.value.args[0].desc and "SetpointsInDeviceUnits" in refusal.value.args[0].desc
    assert server.settings_sent() == []
