"""Read attributes against what the library returns for the same records."""
import subprocess
import sys

import numpy
import pytest
import tango

from conftest import HERE, wait_until

RAMP_SLOTS = 32  # the ramp: slot s of record r holds 32 r + s


@pytest.fixture
def scaled(start_server, tmp_path):
    calibration = tmp_path / "scale.ini"
    calibration.write_text("[BPM1]\nScale_X = 2\nScale_Y = 0.5\n")
    return start_server(["--calibration", str(calibration), "--stream", "ramp"])


def ramp_records(values, slot):
    """The record numbers that ramp values of one slot come from."""
    records = (numpy.asarray(values) - slot) / RAMP_SLOTS
    assert numpy.array_equal(records, numpy.round(records)), f"not ramp values of slot {slot}"
    return records.astype(int)


def test_one_block_gives_positions_then_currents_of_consecutive_records(scaled):
    x, y, intensity, currents = (
        attribute.value
        for attribute in scaled.device.read_attributes(["positionX", "positionY", "intensity", "currents"]))
    records = ramp_records(intensity, 2)
    assert len(records) == 64
    assert numpy.array_equal(records, numpy.arange(records[0], records[0] + 64))
    assert numpy.array_equal(x, 2 * (RAMP_SLOTS * records))
    assert numpy.array_equal(y, 0.5 * (RAMP_SLOTS * records + 1))
    # The currents come from the 64 records read right after the positions.
    assert currents.shape == (64, 4)
    for electrode in range(4):
        assert numpy.array_equal(ramp_records(currents[:, electrode], 24 + electrode),
                                 records + 64)


def test_mailbox_readings_match_the_library(scaled):
    library = scaled.library_says("readings")
    served = {name: scaled.device.read_attribute(name).value for name in library}
    assert served["positionStats"] == pytest.approx(library["positionStats"], rel=0.2)
    assert numpy.asarray(served["sfpInfo"]) == pytest.approx(numpy.asarray(library["sfpInfo"]), rel=0.05)
    for name in ("setpointX", "setpointY", "pidConfiguration", "controllerStatus"):
        assert served[name] == library[name], name
    status = library["controllerStatus"]
    bits = ["loopClosed", "outputSaturated", "oscillationDetected", "beamPresent",
            "integralLimited", "rateLimited", "parametersStaged", "linkFault"]
    for bit, name in enumerate(bits):
        assert scaled.device.read_attribute(name).value == bool(status >> bit & 1), name
    assert scaled.device.samplingFrequency == 1000


def test_spectrum_of_the_chosen_slot(start_server):
    server = start_server(["--stream", "cosine", "--stream-amplitude", "3", "--stream-bin", "100",
                           "--stream-slot", "2"])
    server.device.spectrumSlot = 2
    wait_until(lambda: server.device.spectrumAmplitude[100] > 1, what="the spectrum of slot 2")
    amplitude, frequency = (attribute.value for attribute in
                            server.device.read_attributes(["spectrumAmplitude", "spectrumFrequency"]))
    assert (len(amplitude), len(frequency)) == (1025, 1025)
    assert frequency[100] == 48.828125 and frequency[1024] == 500
    assert amplitude[100] == pytest.approx(1.5)
    assert amplitude == pytest.approx(server.library_says("spectrum", "2"), abs=1e-9)


@pytest.mark.parametrize("slot", [-1, 32])
def test_a_slot_outside_the_record_is_refused(server, slot):
    with pytest.raises(tango.DevFailed, match="(below the minimum|above the maximum) authorized"):
        server.device.spectrumSlot = slot
    assert server.device.spectrumSlot == 0


def test_a_second_client_on_its_own_connection_sees_the_same_values(server):
    server.take_control()
    server.device.xBias = 12.5
    server.device.pidParametersY = [1, 2, 3, -4, 5, 6, 0.5, 0.25]
    server.device.setpointY = 0.75
    wait_until(lambda: server.device.setpointY == 0.75, what="the setpoint read back")
    names = ["xBias", "pidParametersY", "setpointY", "pidConfiguration"]
    here = [list(numpy.atleast_1d(server.device.read_attribute(name).value)) for name in names]
    script = (f"import tango, numpy; d = tango.DeviceProxy({server.address!r}); "
              f"print([list(numpy.atleast_1d(d.read_attribute(n).value)) for n in {names!r}])")
    there = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           check=True, cwd=HERE).stdout
    assert there.strip() == str(here)
