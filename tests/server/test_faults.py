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


def test_a_value_beyond_its_alarm_limit_gives_alarm(server):
    assert server.device.state() == tango.DevState.ON
    config = server.device.get_attribute_config("samplingFrequency")
    config.alarms.max_alarm = "500"
    server.device.set_attribute_config(config)
    assert server.device.state() == tango.DevState.ALARM
    config.alarms.max_alarm = "2000"
    server.device.set_attribute_config(config)
    assert server.device.state() == tango.DevState.ON


@pytest.mark.parametrize("properties, complaint", [
    ({"Samples": 0}, "the property Samples must lie in 1 to 100000"),
    ({"Samples": 100001}, "the property Samples must lie in 1 to 100000"),
    ({"Samples": "many"}, "the property Samples must be a whole number"),
    ({"AcquisitionPeriod": "soon"}, "the property AcquisitionPeriod must be a number of seconds"),
])
def test_a_bad_property_stops_the_server_with_a_message(start_server, properties, complaint):
    with pytest.raises(AssertionError, match=complaint):
        start_server(properties=properties)
