"""A plain client of the library, run under the stand-in beside the server.

    unit_client.py readings        prints what the library reads through the mailbox, as JSON
    unit_client.py spectrum SLOT   prints the amplitudes of one slot, as JSON
    unit_client.py hold ACCOUNT PASSWORD [stubborn]
                                   logs in, prints its level, then waits for standard input to
                                   close and prints its level again; a stubborn holder ignores
                                   the takeover signal
"""
import ctypes
import json
import os
import signal
import sys

lib = ctypes.CDLL(os.environ["VORN_IF_LIBRARY"])
double = ctypes.c_double


def mangled(name, restype, *argtypes):
    function = getattr(lib, name)
    function.restype = restype
    function.argtypes = argtypes
    return function


get_setpoint = mangled("_Z11getSetpointcPd", ctypes.c_int, ctypes.c_char, ctypes.POINTER(double))
get_pid_conf = mangled("_Z10getPIDconfPc", ctypes.c_int, ctypes.POINTER(ctypes.c_char))
get_pid_status = mangled("_Z12getPIDstatusv", ctypes.c_int)
get_lock = mangled("_Z7getLockPKcS0_", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p)
get_lock_status = mangled("_Z13getLockStatusv", ctypes.c_int)


def readings():
    stats = [double() for _ in range(6)]
    lib.getPosStats(0, *[ctypes.byref(value) for value in stats])
    transceivers = []
    for index in range(4):
        temperature, values = ctypes.c_int16(), [ctypes.c_int32() for _ in range(3)]
        lib.getSFPinfo(index, ctypes.byref(temperature), *[ctypes.byref(v) for v in values])
        transceivers.append([temperature.value] + [v.value for v in values])
    setpoints = [double(), double()]
    for channel, value in enumerate(setpoints):
        get_setpoint(bytes([channel]), ctypes.byref(value))
    configuration = ctypes.c_char()
    get_pid_conf(ctypes.byref(configuration))
    return {
        "positionStats": [value.value for value in stats],
        "sfpInfo": transceivers,
        "setpointX": setpoints[0].value,
        "setpointY": setpoints[1].value,
        "pidConfiguration": configuration.value[0],
        "controllerStatus": get_pid_status() & 0xFF,
    }


def spectrum(slot):
    amplitude, frequency = (double * 1025)(), (double * 1025)()
    if lib.getFFT(slot, amplitude, frequency, 0) != 0:
        raise SystemExit("getFFT failed")
    return list(amplitude)


def hold(account, password, stubborn=False):
    print("level", get_lock(account.encode(), password.encode()), flush=True)
    if stubborn:
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        print("stubborn", flush=True)
    sys.stdin.read()
    print("level", get_lock_status(), flush=True)


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "hold":
        hold(*sys.argv[2:4], stubborn=sys.argv[4:] == ["stubborn"])
    else:
        result = readings() if command == "readings" else spectrum(int(sys.argv[2]))
        # The library writes its own lines first; the result is the last line.
        print(json.dumps(result), flush=True)
