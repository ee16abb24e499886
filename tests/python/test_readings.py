"""Readings of the sample stream and the calibration file through the bindings."""
from __future__ import annotations

import errno
import os

import numpy as np
import pytest

from conftest import (REFERENCE_CLIENT, python_result, run_under_sim, write_calibration,
                      write_records)

SCALE_X, SCALE_Y = 1.25, 0.98  # 0.98 rounds, so a second conversion would show


@pytest.fixture(scope="module")
def stream(tmp_path_factory):
    """2048 records of noise, with bit patterns that a conversion would not keep
    in I0 and the current slots; and a calibration file."""
    directory = tmp_path_factory.mktemp("stream")
    records = np.random.default_rng(7).normal(0.0, 50.0, size=(2048, 32))
    specials = np.array([0x7FF8_0000_0000_1234, 0xFFF0_0000_0000_0001, 0x8000_0000_0000_0000,
                         0x0000_0000_0000_0001, 0x7FF0_0000_0000_0000], dtype=np.uint64).view(np.float64)
    for row, value in enumerate(specials):
        records[row, [2, 24, 25, 26, 27]] = value
    return {"records": records,
            "records_file": write_records(directory / "records.bin", records),
            "calibration": write_calibration(directory / "config.ini", SCALE_X, SCALE_Y)}


def options(stream) -> list[str]:
    return ["--stream-records", str(stream["records_file"]), "--calibration", str(stream["calibration"])]


def reference_bytes(tmp_path, stream, *arguments: str) -> bytes:
    output = tmp_path / "reference.bin"
    completed = run_under_sim([REFERENCE_CLIENT, *arguments, str(output)], options(stream))
    assert completed.returncode == 0, completed.stderr
    return output.read_bytes()


@pytest.mark.parametrize("python_arrays, reference_arguments", [
    ("unit.positions(37)", ("positions", "37")),
    ("unit.positions(0)", ("positions", "0")),
    ("[unit.currents(37)]", ("currents", "37")),
    ("unit.spectrum(0)", ("spectrum", "0", "1")),
    ("unit.spectrum(1, remove_mean=False)", ("spectrum", "1", "0")),
    ("unit.spectrum(5)", ("spectrum", "5", "1")),
])
def test_arrays_equal_a_cpp_client_bit_for_bit(tmp_path, stream, python_arrays, reference_arguments):
    output = tmp_path / "python.bin"
    python_result(f"""
        unit = vorn.Unit()
        arrays = {python_arrays}
        with open({str(output)!r}, "wb") as file:
            for array in arrays:
                assert array.dtype == np.float64
                file.write(array.tobytes())
        print("null")
        """, options(stream))
    assert output.read_bytes() == reference_bytes(tmp_path, stream, *reference_arguments)


@pytest.mark.parametrize("slot, remove_mean, sampling_frequency, scale", [
    (5, True, 1000, 1.0),
    (5, False, 2500, 1.0),
    (0, True, 1000, SCALE_X),
    (1, False, 1000, SCALE_Y),
])
def test_spectrum_of_a_known_series_matches_numpy(stream, slot, remove_mean, sampling_frequency, scale):
    result = python_result(f"""
        unit = vorn.Unit()
        unit.sampling_frequency = {sampling_frequency}
        spectrum = unit.spectrum({slot}, remove_mean={remove_mean})
        print(json.dumps([spectrum.frequency.tolist(), spectrum.amplitude.tolist()]))
        """, options(stream))
    series = stream["records"][:, slot] * scale
    if remove_mean:
        series = series - series.mean()
    expected = np.abs(np.fft.rfft(series)) / 2048
    frequency, amplitude = map(np.array, result)
    assert np.array_equal(frequency, np.arange(1025) * sampling_frequency / 2048)
    np.testing.assert_allclose(amplitude, expected, rtol=1e-9, atol=1e-12 * expected.max())


def test_calibration_and_sampling_frequency(stream):
    result = python_result("""
        unit = vorn.Unit()
        before = unit.sampling_frequency
        unit.sampling_frequency = 4096
        print(json.dumps([unit.calibration._asdict(), before, vorn.Unit().sampling_frequency]))
        """, options(stream))
    assert result == [{"scale_x": SCALE_X, "scale_y": SCALE_Y, "roi_x": 2.0, "roi_y": 1.5,
                       "roi_i0_min": 0.1, "roi_i0_max": 10.0, "roc": 0.5}, 1000, 4096]


def test_missing_calibration_file_is_an_error_that_says_so():
    result = python_result("""
        try:
            vorn.Unit().calibration
        except OSError as error:
            print(json.dumps([error.errno, str(error)]))
        """)
    assert result[0] == errno.ENOENT
    assert "calibration file" in result[1] and "unscaled" in result[1]


# The ramp serves 32 * r + s in slot s of record r; a cut of 2560 bytes lets
# ten whole records through.
@pytest.mark.parametrize("call, received", [
    ("unit.positions(20)", "[error.received.x.tolist(), error.received.i0.tolist()]"),
    ("unit.currents(20)", "error.received.tolist()"),
])
def test_short_read_carries_the_records_received(call, received):
    result = python_result(f"""
        unit = vorn.Unit()
        try:
            {call}
        except vorn.ShortReadError as error:
            print(json.dumps([error.errno, error.requested, error.received_count, {received}]))
        """, ["--stream-cut-next-read", "2560"])
    assert result[:3] == [errno.EIO, 20, 10]
    if call.startswith("unit.positions"):
        assert result[3] == [[32.0 * r for r in range(10)], [32.0 * r + 2 for r in range(10)]]
    else:
        assert result[3] == [[32.0 * r + s for s in range(24, 28)] for r in range(10)]


def test_short_spectrum_block_raises_and_keeps_nothing():
    # A cut block is told from a failed read only by the errno the read left;
    # either way it must not pass as a spectrum.
    result = python_result("""
        unit = vorn.Unit()
        try:
            unit.spectrum(3)
        except OSError as error:
            print(json.dumps([isinstance(error, vorn.ShortReadError), getattr(error, "received", None)]))
        """, ["--stream-cut-next-read", "2560"])
    assert result[1] is None


@pytest.mark.parametrize("sim_options, call, error_number", [
    (["--stream-fail-next-read", str(errno.ENXIO)], "unit.positions(4)", errno.ENXIO),
    (["--stream-fail-next-read", str(errno.ENXIO)], "unit.currents(4)", errno.ENXIO),
    (["--stream-fail-next-read", str(errno.ENXIO)], "unit.spectrum(2)", errno.ENXIO),
    (["--no-sample-stream"], "unit.positions(4)", errno.EBADF),
])
def test_failed_read_raises_os_error_with_the_system_text(sim_options, call, error_number):
    result = python_result(f"""
        try:
            unit = vorn.Unit()
            {call}
        except OSError as error:
            print(json.dumps([type(error).__name__, error.errno, str(error)]))
        """, sim_options)
    name, number, message = result
    assert name != "ShortReadError" and number == error_number
    assert os.strerror(error_number) in message and "status" in message


@pytest.mark.parametrize("bad_call, exception", [
    ("unit.positions(-1)", ValueError),
    ("unit.positions(2**27)", ValueError),
    ("unit.positions(2.0)", TypeError),
    ("unit.currents(2**40)", ValueError),
    ("unit.spectrum(32)", ValueError),
    ("unit.spectrum(-1)", ValueError),
    ("unit.spectrum('2')", TypeError),
    ("setattr(unit, 'sampling_frequency', 0)", ValueError),
    ("setattr(unit, 'sampling_frequency', 2**31)", ValueError),
])
def test_bad_arguments_are_refused_before_the_library(bad_call, exception):
    result = python_result(f"""
        unit = vorn.Unit()
        try:
            {bad_call}
        except Exception as error:
            raised = type(error).__name__
        # Nothing was taken from the stream and nothing changed.
        print(json.dumps([raised, unit.positions(1).x.tolist(), unit.sampling_frequency]))
        """)
    assert result == [exception.__name__, [0.0], 1000]
