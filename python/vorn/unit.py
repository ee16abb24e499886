"""The feedback unit as a Python object."""
from __future__ import annotations

import contextlib
import ctypes
import errno
import math
import numbers
import operator
import os
import threading
from typing import Iterator, NamedTuple

import numpy as np

from ._library import Level, Library, library_lines_to_stderr, load_library
from .errors import ShortReadError

SLOTS_PER_RECORD = 32
SPECTRUM_BINS = 1025
SPECTRUM_RECORDS = 2048
CURRENTS_PER_SAMPLE = 4
TRANSCEIVERS = 4
# A block of this many records or more does not fit the library's 32-bit sizes.
MAX_SAMPLES = 2**27 - 1

# The account each login name stands for; passwords stay with the library.
ACCOUNT_LEVELS = {"patrol": Level.VIEW, "crew": Level.OPERATOR, "chief": Level.EXPERT}

_STREAM_HINT = "'python3 -m vorn status' shows whether the sample stream device is open"
_MAILBOX_HINT = "'python3 -m vorn status' shows whether the mailbox device is open"

# The library computes every spectrum in one transform set per process.
_transform_set_in_use = threading.Lock()


class Positions(NamedTuple):
    """Calibrated X and Y positions and the unscaled I0 of each sample."""

    x: np.ndarray
    y: np.ndarray
    i0: np.ndarray


class Spectrum(NamedTuple):
    """Amplitude spectrum of one slot over 2048 samples: 1025 bins."""

    frequency: np.ndarray  # Hz
    amplitude: np.ndarray


class PositionStats(NamedTuple):
    """Mean and standard deviation of X, Y (calibrated) and I0, as the unit reports them."""

    x_mean: float
    x_std: float
    y_mean: float
    y_std: float
    i0_mean: float
    i0_std: float


class LinkReadings(NamedTuple):
    """Readings of one optical transceiver, converted from the unit's integer units
    (1/256 degC, 100 uV, 0.1 uW), as vornctl shows them."""

    temperature_c: float
    supply_v: float
    tx_power_uw: float
    rx_power_uw: float


class Calibration(NamedTuple):
    """The scale factors and the ROC and ROI values of the calibration file."""

    scale_x: float
    scale_y: float
    roi_x: float
    roi_y: float
    roi_i0_min: float
    roi_i0_max: float
    roc: float


class Devices(NamedTuple):
    """Which of the unit's devices and the lock file opened when the library loaded."""

    sample_stream: bool
    mailbox: bool
    lock_file: bool


def _integer(value: object, name: str, low: int, high: int) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} must lie in {low} to {high}, not {number}")
    return number


def _channel(value: object) -> int:
    return _integer(value, "channel", -128, 127)


def _byte(value: object, name: str) -> int:
    return _integer(value, name, 0, 255)


def _real(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)


def _finite(value: object, name: str) -> float:
    number = _real(value, name)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be a finite number, not {number}")
    return number


def _rate_limit(value: object, name: str) -> float:
    number = _finite(value, name)
    if number < 0:
        raise ValueError(f"{name} must be 0 (no limit) or more, not {number}")
    return number


# How long a waiting login sleeps between looks for an interrupt.
_LOGIN_POLL_SECONDS = 0.05


class _LoginAttempt:
    """One login whose call of the library runs on a thread of its own.

    The library's login may wait seconds for the control lock, and Python
    delivers Ctrl-C only between its own instructions; the caller waits for
    the thread instead, and can be interrupted at once.  An attempt given up
    (interrupted, or released before it ended) gives control up as soon as
    the library's call returns.
    """

    def __init__(self) -> None:
        self.decided = threading.Lock()
        self.finished = False
        self.abandoned = False
        self.done = threading.Event()
        self.level: Level | None = None
        self.error: BaseException | None = None

    def abandon(self) -> bool:
        """Mark the attempt given up; False when its call has already returned."""
        with self.decided:
            self.abandoned = True
            return not self.finished

    def settle(self, kept: bool) -> bool:
        """Record the end of the call; True when control must be given up."""
        with self.decided:
            self.finished = True
            return self.abandoned or not kept


def _acquire_interruptibly(lock: threading.Lock) -> None:
    while not lock.acquire(timeout=_LOGIN_POLL_SECONDS):
        pass


def _samples(value: object) -> int:
    return _integer(value, "the number of samples", 0, MAX_SAMPLES)


def _doubles(count: int) -> np.ndarray:
    return np.empty(count, dtype=np.float64)


def _pointer(array: np.ndarray):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


class Unit:
    """The feedback unit, reached through libvorn_if.so.

    The library is loaded once per process (see vorn.load_library); every Unit
    shares it, its login level and its control lock.
    """

    def __init__(self, library: str | os.PathLike | None = None) -> None:
        self._lib: Library = load_library(library)

    # The sample stream.

    def positions(self, n: int) -> Positions:
        """Read n samples: calibrated X and Y, and I0 bit for bit.

        Raises ShortReadError, carrying the samples received, when fewer arrive.
        """
        n = _samples(n)
        x, y, i0 = _doubles(n), _doubles(n), _doubles(n)
        got = self._lib.call("getPosArray", _pointer(x), _pointer(y), _pointer(i0), n,
                             what="reading positions", hint=_STREAM_HINT)
        received = Positions(x[:got], y[:got], i0[:got])
        if got < n:
            raise ShortReadError("reading positions", n, received, got)
        return received

    def currents(self, n: int) -> np.ndarray:
        """Read n samples of the four electrode currents A to D (slots 24 to 27), as an n x 4
        array, bit for bit.

        Raises ShortReadError, carrying the samples received, when fewer arrive.
        """
        n = _samples(n)
        currents = np.empty((n, CURRENTS_PER_SAMPLE), dtype=np.float64)
        got = self._lib.call("getCurrentArray", _pointer(currents), n,
                             what="reading currents", hint=_STREAM_HINT)
        if got < n:
            raise ShortReadError("reading currents", n, currents[:got], got)
        return currents

    def spectrum(self, channel: int, remove_mean: bool = True) -> Spectrum:
        """Amplitude spectrum of one slot (0 to 31) of the next 2048 samples.

        The mean is removed by default, as in vornctl; remove_mean=False keeps it in bin 0.

        Slots 0 and 1 are calibrated. Amplitudes are magnitudes divided by 2048;
        bin m lies at m * sampling_frequency / 2048 Hz.
        """
        channel = _integer(channel, "channel", 0, SLOTS_PER_RECORD - 1)
        amplitude, frequency = _doubles(SPECTRUM_BINS), _doubles(SPECTRUM_BINS)
        what = f"computing the spectrum of slot {channel}"
        with _transform_set_in_use:
            try:
                self._lib.call("getFFT", channel, _pointer(amplitude), _pointer(frequency),
                               1 if remove_mean else 0, what=what, hint=_STREAM_HINT)
            except OSError as error:
                # A block cut short fails with no system error of its own (or
                # EIO); a spectrum of part of a block is none, so none is kept.
                if error.errno == errno.EIO:
                    raise ShortReadError(what, SPECTRUM_RECORDS, None, None) from None
                raise
        return Spectrum(frequency, amplitude)

    @property
    def sampling_frequency(self) -> int:
        """Sampling frequency of the stream in Hz, which sets the spectrum's frequency axis."""
        return self._lib.sampling_frequency.value

    @sampling_frequency.setter
    def sampling_frequency(self, hertz: int) -> None:
        self._lib.sampling_frequency.value = _integer(hertz, "sampling frequency", 1, 2**31 - 1)

    # Readings through the mailbox and the calibration file.

    @property
    def calibration(self) -> Calibration:
        """The calibration file's values; OSError when it cannot be opened."""
        values = [ctypes.c_double() for _ in Calibration._fields]
        pointers = [ctypes.byref(value) for value in values]
        hint = "without it positions are given unscaled"
        self._lib.call("getBPMscaling", *pointers[:2], what="reading the calibration file", hint=hint)
        self._lib.call("getROCandROI", *pointers[2:], what="reading the calibration file", hint=hint)
        return Calibration(*(value.value for value in values))

    def position_stats(self) -> PositionStats:
        """Statistics of X, Y and I0 as the unit computes them.

        The library reports no failed exchange here; a closed mailbox device is
        refused before the call.
        """
        self._require_mailbox("reading the position statistics")
        values = [ctypes.c_double() for _ in PositionStats._fields]
        self._lib.call("getPosStats", 0, *(ctypes.byref(value) for value in values),
                       what="reading the position statistics", hint=_MAILBOX_HINT)
        return PositionStats(*(value.value for value in values))

    def sfp(self, index: int) -> LinkReadings:
        """Readings of optical transceiver `index` (0 to 3)."""
        index = _integer(index, "transceiver index", 0, TRANSCEIVERS - 1)
        # Without the device the library returns minus an errno that is not
        # its own; refused here, the message says why.
        self._require_mailbox(f"reading transceiver {index}")
        value16 = ctypes.c_int16()
        values = [ctypes.c_int32() for _ in range(3)]
        self._lib.call("getSFPinfo", index, ctypes.byref(value16),
                       *(ctypes.byref(value) for value in values),
                       what=f"reading transceiver {index}", hint=_MAILBOX_HINT)
        supply, transmitted, received = (value.value for value in values)
        return LinkReadings(value16.value / 256, supply / 10000, transmitted / 10, received / 10)

    @property
    def devices(self) -> Devices:
        """Which devices and the lock file the library opened when it loaded."""
        return Devices(self._lib.fd_stream.value >= 0, self._lib.fd_mailbox.value >= 0,
                       self._lib.fd_lock.value >= 0)

    def _require_mailbox(self, what: str) -> None:
        if self._lib.fd_mailbox.value < 0:
            raise OSError(errno.EBADF, f"{what} failed: the mailbox device did not open when the library "
                             "loaded; check the driver and the device's permissions")

    # Login and control.

    @property
    def level(self) -> Level:
        """This process's login level; a newer login elsewhere drops it to VIEW."""
        return self._lib.login_level()

    def login(self, account: str, password: str) -> Level:
        """Log in; above VIEW this takes the control lock from whichever process holds it.

        Returns the level reached. Raises PermissionError when the account is
        unknown, the password wrong, or the control lock was not obtained; the
        process is then at VIEW without control, whatever its level before.
        The login can be interrupted (Ctrl-C) while it waits: the exception
        comes at once, and the process gives control up as soon as the
        library's wait ends. Settings from other threads of this process wait
        until the login has ended. The library's lock lines go to standard
        error; while a login waits for the lock, so does everything this
        process writes to standard output.
        """
        if not isinstance(account, str) or not isinstance(password, str):
            raise TypeError("account and password must be strings")
        if "\0" in account or "\0" in password:
            raise ValueError("account and password must not contain NUL characters")
        wanted = ACCOUNT_LEVELS.get(account)
        if wanted is None:
            raise PermissionError(errno.EACCES, f"login refused: there is no account {account!r}; the "
                                      f"accounts are {', '.join(ACCOUNT_LEVELS)}")
        _acquire_interruptibly(self._lib.login_turn)
        attempt = _LoginAttempt()
        self._lib.pending_login = attempt
        worker = threading.Thread(target=self._attempt_login, name="vorn login", daemon=True,
                                  args=(attempt, account, password, wanted))
        try:
            worker.start()
        except BaseException:
            self._lib.pending_login = None
            self._lib.login_turn.release()
            raise
        try:
            while not attempt.done.wait(_LOGIN_POLL_SECONDS):
                pass
        except BaseException:
            if not attempt.abandon():
                # The call returned just now and kept control: give it up here.
                attempt.done.wait()
                self._give_up_control()
            raise
        if attempt.error is not None:
            raise attempt.error
        if attempt.level != wanted:
            raise PermissionError(
                errno.EACCES, f"login as {account} refused: wrong password, or another client took "
                    "the control lock or kept it; this process is at view level without control")
        return attempt.level

    def _attempt_login(self, attempt: _LoginAttempt, account: str, password: str,
                       wanted: Level) -> None:
        try:
            with library_lines_to_stderr():
                # A login that leaves the level unchanged would read as success
                # when the process is already at that level: the wrong password
                # must show on its own, so the level drops to view first (the
                # lock stays held and is granted again at once).
                if self._lib.login_level() > Level.VIEW:
                    self._lib.call("getLock", b"patrol", b"", what="logging out", hint="")
                attempt.level = Level(self._lib.call("getLock", account.encode(),
                                                     password.encode(),
                                                     what=f"login as {account}", hint=""))
                if attempt.settle(attempt.level == wanted):
                    self._release_held_lock()
        except BaseException as error:
            attempt.error = error
            attempt.settle(False)
        finally:
            self._lib.pending_login = None
            self._lib.login_turn.release()
            attempt.done.set()

    def release(self) -> None:
        """Drop to VIEW and give the control lock up, so that no login has to take it.

        A login still waiting on another thread is given up instead: it gives
        control up as soon as the library's wait ends.
        """
        attempt = self._lib.pending_login
        if attempt is not None and attempt.abandon():
            return
        self._give_up_control()

    def _give_up_control(self) -> None:
        with self._lib.login_turn, library_lines_to_stderr():
            self._release_held_lock()

    def _release_held_lock(self) -> None:
        self._lib.call("getLock", b"patrol", b"", what="logging out", hint="")
        self._lib.call("releaseVornLock", self._lib.fd_lock.value,
                       what="releasing the control lock",
                       hint="the lock file did not open when the library loaded")

    @contextlib.contextmanager
    def logged_in(self, account: str, password: str) -> Iterator[Level]:
        """Log in for a block, and give control up when it ends, by an exception too.

        Interrupted while it waits, the login gives control up itself.
        """
        level = self.login(account, password)
        try:
            yield level
        finally:
            self.release()

    # Position processing (module 1).

    def set_window_average(self, mode: int, length: int) -> None:
        """Window average of X, Y and I0: mode 0 off, 1 on, over `length` records. Expert."""
        self._send("setWindAvg", _integer(mode, "mode", -128, 127),
                   _integer(length, "length", 0, 2**32 - 1), what="setting the window average")

    def set_crossbar(self, a: int, b: int, c: int, d: int, period: int) -> None:
        """Route electrodes A to D to processing channels; rotate every `period` records. Expert."""
        self._send("setCrossBar", *(_byte(value, name) for value, name in
                                    ((a, "a"), (b, "b"), (c, "c"), (d, "d"), (period, "period"))),
                   what="setting the crossbar")

    def set_bpm_orientation(self, invert_x: int, invert_y: int) -> None:
        """Invert the measured X or Y (non-zero inverts). Expert."""
        self._send("setBPMorient", _byte(invert_x, "invert_x"), _byte(invert_y, "invert_y"),
                   what="setting the orientation")

    def set_feedback(self, enabled: bool) -> None:
        """Close (True) or open (False) the feedback loop. Operator."""
        if not isinstance(enabled, (bool, numbers.Integral)):
            raise TypeError(f"enabled must be a bool, not {type(enabled).__name__}")
        # The library sends only the low byte, so 256 would switch it off.
        self._send("setFBenable", 1 if enabled else 0, what="switching the feedback")

    # Feedback controllers (module 2).

    def set_pid_params(self, channel: int, kp: float, ki: float, kd: float, output_min: float,
                       output_max: float, integral_limit: float, derivative_filter: float,
                       deadband: float) -> None:
        """Send and commit the eight PID parameters of one channel. Expert."""
        names = ("kp", "ki", "kd", "output_min", "output_max", "integral_limit",
                 "derivative_filter", "deadband")
        values = (kp, ki, kd, output_min, output_max, integral_limit, derivative_filter, deadband)
        self._send("setPIDparams", _channel(channel),
                   *(_finite(value, name) for value, name in zip(values, names)),
                   what=f"setting the PID parameters of channel {channel}")

    def set_pid_config(self, config: int) -> None:
        """Set the PID configuration byte (0 to 255). Operator."""
        self._send("setPIDconf", ctypes.c_byte(_byte(config, "config")).value,
                   what="setting the PID configuration")

    def pid_config(self) -> int:
        """The PID configuration byte, 0 to 255."""
        config = ctypes.c_byte()
        self._send("getPIDconf", ctypes.byref(config), what="reading the PID configuration")
        return config.value & 0xFF

    def set_pid_output_select(self, x_source: int, y_source: int, monitor: int) -> None:
        """Choose what drives each corrector and what the monitor slot carries. Expert."""
        self._send("setPIDoutSel", _byte(x_source, "x_source"), _byte(y_source, "y_source"),
                   _byte(monitor, "monitor"), what="setting the PID output selection")

    def set_roc(self, channel: int, up: float, down: float) -> None:
        """Rate limits of a channel's output, rising and falling; 0 is no limit. Expert."""
        self._send("setROC", _channel(channel), _rate_limit(up, "up"), _rate_limit(down, "down"),
                   what=f"setting the rate limits of channel {channel}")

    def set_offsets(self, x_bias: float, y_bias: float, beam_threshold: float) -> None:
        """The three offsets: X and Y output bias, beam-present threshold. Expert."""
        self._send("setOffset", _finite(x_bias, "x_bias"), _finite(y_bias, "y_bias"),
                   _finite(beam_threshold, "beam_threshold"), what="setting the offsets")

    def set_setpoint(self, channel: int, value: float) -> None:
        """Setpoint of a channel, calibrated for channels 0 (X) and 1 (Y). Operator."""
        self._send("setSetpoint", _channel(channel), _finite(value, "value"),
                   what=f"setting the setpoint of channel {channel}")

    def setpoint(self, channel: int) -> float:
        """Setpoint of a channel, calibrated for channels 0 (X) and 1 (Y)."""
        value = ctypes.c_double()
        self._send("getSetpoint", _channel(channel), ctypes.byref(value),
                   what=f"reading the setpoint of channel {channel}")
        return value.value

    def pid_status(self) -> int:
        """The controller's status byte as a signed number, -128 to 127."""
        self._require_mailbox("reading the PID status")
        return self._send("getPIDstatus", what="reading the PID status")

    def reset_controller(self) -> None:
        """Clear the integrators and the latched status bits. Operator."""
        self._send("setCtrlReset", what="resetting the controller")

    def _send(self, name: str, *args: object, what: str) -> int:
        return self._lib.call(name, *args, what=what, hint=_MAILBOX_HINT)

