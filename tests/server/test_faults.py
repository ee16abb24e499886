"""States that report trouble: absent devices and alarm limits."""
import pytest
import tango

from conftest import wait_until


@pytest.mark.parametrize("option, device, served", [
    ("--no-sample-stream", "/dev/vorn_dma_displ", ["positionStats", "setpointX"]),
    ("--no-mailbox", "/dev/vorn_mailbox", ["positionX", "currents", "spectrumAmplitude"]),
])
def test_an_absent_device_gives_fault_and_says_which(start_server, option, device, served):
    server = start_server([option], ready=False)
    server.wait_for_state(tango.DevState.FAULT)
    status = server.device.status()
    assert f"the device {device} did not open: No such file or directory" in status, status
    assert "restart the server" in status
    # What the other device serves keeps coming.
    for name in served:
        wait_until(lambda: server.device.read_attribute(name).quality == tango.AttrQuality.ATTR_VALID,
                   what=f"a valid {name}")
    absent = "positionX" if device.endswith("displ") else "positionStats"
    assert server.device.read_attribute(absent).quality == tango.AttrQuality.ATTR_INVALID


@pytest.mark.parametrize("sim_options, complaints", [
    # The first cycle reads the spectrum, then the positions.
    (["--stream-fail-next-read", "5", "--stream-fail-next-read", "5"],
     ["reading the spectrum of slot 0 failed: Input/output error",
      "reading positions from the sample stream failed: Input/output error"]),
    (["--mailbox-fail", "5=EIO"], ["reading transceiver 1 failed: Input/output error"]),
])
def test_failing_reads_give_fault_with_the_system_error_until_a_read_succeeds(start_server, sim_options,
                                                                             complaints):
    # The next cycle comes a second later.
    server = start_server(sim_options, ready=False, properties={"AcquisitionPeriod": 1, "ReadingsPeriod": 1})
    server.wait_for_state(tango.DevState.FAULT)
    status = server.device.status()
    for complaint in complaints:
        assert complaint in status, status
    assert "The server retries" in status
    server.wait_for_state(tango.DevState.ON)


def set_max_alarm(device, name, value):
    config = device.get_attribute_config(name)
    config.alarms.max_alarm = value
    device.set_attribute_config(config)


def test_a_value_beyond_its_alarm_limit_gives_alarm(server):
    assert server.device.state() == tango.DevState.ON
    set_max_alarm(server.device, "samplingFrequency", "500")
    assert server.device.state() == tango.DevState.ALARM
    assert "Value too high for sampling frequency" in server.device.status()
    set_max_alarm(server.device, "samplingFrequency", "2000")
    assert server.device.state() == tango.DevState.ON


def test_an_alarm_outranks_the_closed_loop(start_server):
    server = start_server(["--seed", "7"])
    server.take_control()
    server.device.feedbackEnabled = True
    server.wait_for_state(tango.DevState.RUNNING)
    set_max_alarm(server.device, "samplingFrequency", "500")
    assert server.device.state() == tango.DevState.ALARM
    set_max_alarm(server.device, "samplingFrequency", "Not specified")
    assert server.device.state() == tango.DevState.RUNNING


@pytest.mark.parametrize("properties, complaint", [
    ({"Samples": 0}, 'the property Samples is "0"; it must be a whole number from 1 to 100000'),
    ({"Samples": 100001}, 'the property Samples is "100001"; it must be a whole number from 1 to 100000'),
    ({"Samples": 1.5}, 'the property Samples is "1.5"; it must be a whole number'),
    ({"Samples": "2048abc"}, 'the property Samples is "2048abc"'),
    ({"AcquisitionPeriod": "0.1s"}, 'the property AcquisitionPeriod is "0.1s"; it must be a number of seconds '
                                    'from 0.001 to 3600'),
    ({"AcquisitionPeriod": -1}, 'the property AcquisitionPeriod is "-1"'),
    ({"ReadingsPeriod": "nan"}, 'the property ReadingsPeriod is "nan"; it must be a number of seconds '
                                'from 0.01 to 3600'),
    ({"SetpointLimitY": 0}, 'the property SetpointLimitY is "0"'),
])
def test_a_bad_property_gives_fault_naming_it_and_the_server_stays_up(start_server, properties, complaint):
    server = start_server(properties=properties, ready=False)
    server.wait_for_state(tango.DevState.FAULT)
    status = server.device.status()
    assert complaint in status and "mend it and run Init" in status, status
    # The device still answers, with the defaults in force.
    server.device.Init()
    assert server.device.state() == tango.DevState.FAULT
    wait_until(lambda: server.device.read_attribute("positionX").quality == tango.AttrQuality.ATTR_VALID,
               what="a valid positionX")
