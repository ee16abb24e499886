"""What an operator's panel and an archiver find on a fresh registration, without an admin's work."""
import pytest
import tango

from conftest import wait_until

NUMERIC = {tango.CmdArgType.DevDouble, tango.CmdArgType.DevLong, tango.CmdArgType.DevULong,
           tango.CmdArgType.DevShort, tango.CmdArgType.DevUChar}
UNITLESS = {"spectrumSlot", "spectrumAmplitude", "controllerStatus", "pidConfiguration", "pidParametersX",
            "pidParametersY", "xBias", "yBias", "crossbar", "positionStats", "sfpInfo"}
EXPERT = {"pidParametersX", "pidParametersY", "rateLimitUpX", "rateLimitDownX", "rateLimitUpY", "rateLimitDownY",
          "correctorXSource", "correctorYSource", "monitorSource", "xBias", "yBias", "beamThreshold",
          "windowMode", "windowLength", "crossbar", "crossbarPeriod", "invertX", "invertY"}


@pytest.fixture(scope="module")
def configs(request):
    server = request.getfixturevalue("server")
    return {config.name: config for config in server.device.attribute_list_query_ex()
            if config.name not in ("State", "Status")}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    from conftest import QUICK, Server, password_file
    workdir = tmp_path_factory.mktemp("metadata")
    started = Server(workdir, properties={**QUICK, "Account": "chief",
                                          "PasswordFile": password_file(workdir)})
    yield started
    started.stop()


def test_every_attribute_has_a_label_and_a_description_and_every_number_a_format(configs):
    for name, config in configs.items():
        assert config.label != name and config.label, name
        assert config.description != "No description", name
        if config.data_type in NUMERIC:
            assert config.format not in ("", "Not specified"), name


def test_every_numeric_quantity_has_its_unit(configs):
    lacking = [name for name, config in configs.items()
               if config.data_type in NUMERIC and name not in UNITLESS and config.unit in ("", "No unit")]
    assert lacking == []


def test_positions_and_setpoints_show_a_tenth_of_a_micrometre(configs):
    for name in ("positionX", "positionY", "setpointX", "setpointY", "meanX", "rmsY"):
        assert (configs[name].unit, configs[name].format) == ("mm", "%.4f"), name


def test_writable_scalars_publish_their_limits_and_expert_settings_their_level(configs):
    for name, config in configs.items():
        writable = config.writable != tango.AttrWriteType.READ
        if writable and config.data_format == tango.AttrDataFormat.SCALAR and config.data_type in NUMERIC:
            assert "Not specified" not in (config.min_value, config.max_value), name
        expected = tango.DispLevel.EXPERT if name in EXPERT else tango.DispLevel.OPERATOR
        assert config.disp_level == expected, name


@pytest.mark.parametrize("name, period", [
    ("State", 1000), ("Status", 1000), ("loopClosed", 500), ("meanX", 1000), ("rmsI0", 1000),
    ("sfp2Temperature", 3000),
])
def test_what_is_trended_and_archived_is_polled_from_the_start(server, name, period):
    assert server.device.get_attribute_poll_period(name) == period


@pytest.mark.parametrize("kind", [tango.EventType.CHANGE_EVENT, tango.EventType.ARCHIVE_EVENT])
def test_setpoints_send_events_without_polling_so_that_a_write_reads_back_at_once(server, kind):
    assert not server.device.is_attribute_polled("setpointX")
    values = []
    subscription = server.device.subscribe_event("setpointX", kind, lambda event: values.append(event))
    try:
        server.take_control()
        server.device.setpointX = 0.125
        assert server.device.setpointX == 0.125
        wait_until(lambda: any(not e.err and e.attr_value.value == 0.125 for e in values),
                   what="an event with the new setpoint")
    finally:
        server.device.unsubscribe_event(subscription)
    assert not [e for e in values if e.err]


def test_trended_quantities_have_change_and_archive_criteria(configs):
    for name in ("setpointX", "meanX", "rmsX", "meanI0", "sfp0RxPower"):
        events = configs[name].events
        assert {events.ch_event.abs_change, events.ch_event.rel_change} != {"Not specified"}, name
        assert events.arch_event.archive_period != "Not specified", name


def test_transceivers_are_served_in_physical_units(server):
    raw = server.device.sfpInfo
    assert server.device.sfp1Temperature == pytest.approx(raw[1][0] / 256)
    assert server.device.sfp1SupplyVoltage == pytest.approx(raw[1][1] * 100e-6)
    assert server.device.sfp1RxPower == pytest.approx(raw[1][3] * 0.1)


def test_commands_are_described_and_the_wizard_offers_the_properties(server):
    for command in ("TakeControl", "ReleaseControl", "ResetController"):
        info = server.device.command_query(command)
        assert info.out_type_desc not in ("", "Uninitialised"), command
    offered = server.admin().QueryWizardDevProperty("VornBpm")
    names = offered[0::3]
    assert {"Samples", "AcquisitionPeriod", "ReadingsPeriod", "SetpointLimitX", "Account"} <= set(names)
    assert offered[names.index("Samples") * 3 + 2] == "1000"
