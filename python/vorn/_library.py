"""Loading libvorn_if.so and calling its exported functions.

Every exported function is declared once in FUNCTIONS: its name, symbol, types,
the login level its gate needs and how a failure shows.  Library.call is the
one place where results turn into exceptions.
"""
from __future__ import annotations

import contextlib
import ctypes
import enum
import errno
import os
import sys
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, Sequence

from .errors import LibraryNotFoundError


class Level(enum.IntEnum):
    """Login levels: what a process may change on the unit."""

    VIEW = 0
    OPERATOR = 1
    EXPERT = 2


class Failure(enum.Enum):
    """How a function's result shows that it failed."""

    NEVER = enum.auto()     # the result carries no failure
    NEGATIVE = enum.auto()  # a negative result; errno tells why
    ERRNO = enum.auto()     # the result is a value; a set errno tells a failed exchange


# Plain char is signed on x86-64, so signed char passes it the same way.
_char = ctypes.c_byte
_uchar = ctypes.c_ubyte
_int = ctypes.c_int
_double = ctypes.c_double
_p_double = ctypes.POINTER(ctypes.c_double)
_p_char = ctypes.POINTER(ctypes.c_byte)
_p_int16 = ctypes.POINTER(ctypes.c_int16)
_p_int32 = ctypes.POINTER(ctypes.c_int32)


@dataclass(frozen=True)
class Function:
    name: str
    symbol: str
    restype: type | None
    argtypes: Sequence[type]
    failure: Failure
    gate: Level = Level.VIEW


# Every exported function but the load and unload hooks and the SIGUSR1
# handler, which only the loader and the kernel call.
FUNCTIONS: tuple[Function, ...] = (
    # Login and control lock.
    Function("getLock", "_Z7getLockPKcS0_", _int, (ctypes.c_char_p, ctypes.c_char_p), Failure.NEVER),
    Function("getLockStatus", "_Z13getLockStatusv", _int, (), Failure.NEVER),
    Function("getVornLock", "_Z11getVornLocki", _int, (_int,), Failure.NEVER),
    Function("releaseVornLock", "_Z15releaseVornLocki", _int, (_int,), Failure.NEGATIVE),
    # Calibration file.
    Function("getBPMscaling", "_Z13getBPMscalingPdS_", _int, (_p_double,) * 2, Failure.NEGATIVE),
    Function("getROCandROI", "_Z12getROCandROIPdS_S_S_S_", _int, (_p_double,) * 5, Failure.NEGATIVE),
    # Sample stream.
    Function("getPosArray", "getPosArray", _int, (_p_double, _p_double, _p_double, ctypes.c_uint32),
             Failure.NEGATIVE),
    Function("getCurrentArray", "getCurrentArray", _int, (_p_double, ctypes.c_uint32), Failure.NEGATIVE),
    Function("getFFT", "getFFT", _int, (_int, _p_double, _p_double, _int), Failure.NEGATIVE),
    Function("fftw_abs", "_Z8fftw_absPd", _double, (_p_double,), Failure.NEVER),
    # Position processing and optical link.
    Function("setWindAvg", "_Z10setWindAvgcj", _int, (_char, ctypes.c_uint), Failure.NEGATIVE,
             Level.EXPERT),
    Function("setCrossBar", "_Z11setCrossBarhhhhh", _int, (_uchar,) * 5, Failure.NEGATIVE, Level.EXPERT),
    Function("setBPMorient", "_Z12setBPMorienthh", _int, (_uchar,) * 2, Failure.NEGATIVE, Level.EXPERT),
    Function("setFBenable", "_Z11setFBenablei", _int, (_int,), Failure.NEGATIVE, Level.OPERATOR),
    # Its result is always 0: a failed exchange shows only as zero readings.
    Function("getPosStats", "getPosStats", _int, (_int,) + (_p_double,) * 6, Failure.NEVER),
    Function("getSFPinfo", "getSFPinfo", _int, (_int, _p_int16, _p_int32, _p_int32, _p_int32),
             Failure.NEGATIVE),
    # Feedback controller.
    Function("setPIDparams", "_Z12setPIDparamscdddddddd", _int, (_char,) + (_double,) * 8,
             Failure.NEGATIVE, Level.EXPERT),
    Function("setPIDconf", "_Z10setPIDconfc", _int, (_char,), Failure.NEGATIVE, Level.OPERATOR),
    Function("getPIDconf", "_Z10getPIDconfPc", _int, (_p_char,), Failure.NEGATIVE),
    Function("setPIDoutSel", "_Z12setPIDoutSelhhh", _int, (_uchar,) * 3, Failure.NEGATIVE, Level.EXPERT),
    Function("setROC", "_Z6setROCcdd", _int, (_char, _double, _double), Failure.NEGATIVE, Level.EXPERT),
    Function("setOffset", "_Z9setOffsetddd", _int, (_double,) * 3, Failure.NEGATIVE, Level.EXPERT),
    Function("setSetpoint", "_Z11setSetpointcd", _int, (_char, _double), Failure.NEGATIVE,
             Level.OPERATOR),
    Function("getSetpoint", "_Z11getSetpointcPd", _int, (_char, _p_double), Failure.NEGATIVE),
    Function("getPIDstatus", "_Z12getPIDstatusv", _int, (), Failure.ERRNO),
    Function("setCtrlReset", "_Z12setCtrlResetv", _int, (), Failure.NEGATIVE, Level.OPERATOR),
)

LIBRARY_NAME = "libvorn_if.so"
# The system's search path knows the library by its binary-interface version.
SYSTEM_LIBRARY_NAME = "libvorn_if.so.1"


@contextlib.contextmanager
def library_lines_to_stderr() -> Iterator[None]:
    """Send what the library prints on standard output to standard error.

    The library's load and lock lines would otherwise mix with the program's
    own output.  The redirection is of the process's descriptor 1, so it holds
    for every thread while it lasts.
    """
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()
    try:
        saved = os.dup(1)
    except OSError:  # no standard output to keep clean
        yield
        return
    try:
        os.dup2(2, 1)
    except OSError:  # no standard error to send the lines to
        os.close(saved)
        yield
        return
    try:
        yield
    finally:
        _flush_c_stdout()
        os.dup2(saved, 1)
        os.close(saved)


def _flush_c_stdout() -> None:
    libc = ctypes.CDLL(None)
    libc.fflush(None)


def _os_error(error: int, what: str, hint: str) -> OSError:
    if error == 0:
        return OSError(errno.EIO, f"{what} failed, and the system gave no reason; {hint}")
    return OSError(error, f"{what} failed: {os.strerror(error)}; {hint}")


class Library:
    """The loaded library: its functions bound by their exported names, and its globals."""

    def __init__(self, cdll: ctypes.CDLL, path: str) -> None:
        self.path = path
        self._functions = {}
        for function in FUNCTIONS:
            try:
                bound = getattr(cdll, function.symbol)
            except AttributeError:
                raise LibraryNotFoundError(
                    [f"{path}: loaded, but it does not export {function.name} "
                     f"({function.symbol}); it is not this library or not this version"]) from None
            bound.argtypes = list(function.argtypes)
            bound.restype = function.restype
            self._functions[function.name] = (function, bound)
        self.sampling_frequency = ctypes.c_int.in_dll(cdll, "SAMP_FREQ")
        self.fd_stream = ctypes.c_int.in_dll(cdll, "fd_DMA")
        self.fd_mailbox = ctypes.c_int.in_dll(cdll, "fd_Mbox")
        self.fd_lock = ctypes.c_int.in_dll(cdll, "fd_Lock")
        # One login at a time, so that no redirection of standard output ends
        # inside another.  A login holds it until its call of the library has
        # returned, and a setting waits for it: no setting goes out while this
        # process's own login still waits for control.
        self.login_turn = threading.Lock()
        # The login whose call of the library runs on a thread of its own.
        self.pending_login = None

    def login_level(self) -> Level:
        return Level(self._functions["getLockStatus"][1]())

    def call(self, name: str, *args: object, what: str, hint: str) -> int:
        """Call a function; raise what its result and errno say, else return the result.

        `what` names the operation for messages, `hint` says what to try.
        """
        function, bound = self._functions[name]
        if function.gate > Level.VIEW:
            with self.login_turn:
                return self._call(function, bound, args, what, hint)
        return self._call(function, bound, args, what, hint)

    def _call(self, function: Function, bound, args: tuple, what: str, hint: str) -> int:
        self._check_gate(function, what)
        ctypes.set_errno(0)
        result = bound(*args)
        error = ctypes.get_errno()
        if function.failure is Failure.NEGATIVE and result < 0:
            # The library refuses a gate with -1 too; a takeover may have
            # dropped the level between the check above and the call.
            self._check_gate(function, what)
            raise _os_error(error, what, hint)
        if function.failure is Failure.ERRNO and error != 0:
            raise _os_error(error, what, hint)
        return result

    def _check_gate(self, function: Function, what: str) -> None:
        level = self.login_level()
        if level < function.gate:
            raise PermissionError(
                errno.EACCES,
                f"{what} needs the {function.gate.name.lower()} level, and this process is at "
                f"{level.name.lower()}; log in with an account of that level (a newer login "
                f"in another process takes control away)")


_loaded: Library | None = None
_loading = threading.Lock()


def _build_tree_candidates() -> list[Path]:
    package = Path(__file__).parent
    # build/python/vorn links to the sources beside build/bin; python/vorn in
    # a checkout has the default build directory beside it.
    return [package.parent.parent / "bin" / LIBRARY_NAME,
            package.parent.parent / "build" / "bin" / LIBRARY_NAME]


def _open(name: str) -> ctypes.CDLL:
    with library_lines_to_stderr():
        return ctypes.CDLL(name, use_errno=True)


def _find_and_open(path: str | os.PathLike | None) -> tuple[ctypes.CDLL, str]:
    # A library that was asked for by path or environment is the only one
    # tried: falling back would load another than the one meant.
    asked = path if path is not None else os.environ.get("VORN_LIBRARY") or None
    if asked is not None:
        source = "given path" if path is not None else "VORN_LIBRARY"
        candidates = [(f"{os.fspath(asked)} ({source})", os.fspath(asked))]
    else:
        candidates = [(f"{candidate} (build tree)", str(candidate))
                      for candidate in _build_tree_candidates() if candidate.exists()]
        candidates.append((f"{SYSTEM_LIBRARY_NAME} (system search path)", SYSTEM_LIBRARY_NAME))
    tried = []
    for description, name in candidates:
        try:
            return _open(name), name
        except OSError as error:
            tried.append(f"{description}: {error}")
    raise LibraryNotFoundError(tried)


def load_library(path: str | os.PathLike | None = None) -> Library:
    """Load the library once per process and return it.

    It is found at `path` if given, else at $VORN_LIBRARY if set, else in the
    build tree beside this package, else on the system's search path.
    """
    global _loaded
    with _loading:
        if _loaded is None:
            cdll, name = _find_and_open(path)
            _loaded = Library(cdll, name)
        elif path is not None and Path(path).resolve() != Path(_loaded.path).resolve():
            raise ValueError(f"the library is already loaded from {_loaded.path}; a process "
                             f"loads it once, so {os.fspath(path)} cannot be loaded beside it")
        return _loaded
