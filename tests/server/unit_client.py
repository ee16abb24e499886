"""A plain client of the library (through the vorn package), run under the stand-in beside
the server.

    unit_client.py readings        prints what the library reads through the mailbox, as JSON
    unit_client.py spectrum SLOT   prints the amplitudes of one slot, as JSON
    unit_client.py hold ACCOUNT PASSWORD [stubborn]
                                   logs in, prints its level, then waits for standard input to
                                   close and prints its level again; a stubborn holder ignores
                                   the takeover signal
"""
import json
import signal
import sys

import vorn


def raw_link_readings(link):
    return [round(link.temperature_c * 256), round(link.supply_v * 10000),
            round(link.tx_power_uw * 10), round(link.rx_power_uw * 10)]


def readings(unit):
    return {
        "positionStats": list(unit.position_stats()),
        # The server serves the unit's integer units (1/256 degC, 100 uV, 0.1 uW);
        # the bindings convert them.
        "sfpInfo": [raw_link_readings(unit.sfp(index)) for index in range(4)],
        "setpointX": unit.setpoint(0),
        "setpointY": unit.setpoint(1),
        "pidConfiguration": unit.pid_config(),
        "controllerStatus": unit.pid_status() & 0xFF,
    }


def hold(unit, account, password, stubborn=False):
    print("level", int(unit.login(account, password)), flush=True)
    if stubborn:
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
        print("stubborn", flush=True)
    sys.stdin.read()
    print("level", int(unit.level), flush=True)


if __name__ == "__main__":
    unit = vorn.Unit()
    command = sys.argv[1]
    if command == "hold":
        hold(unit, *sys.argv[2:4], stubborn=sys.argv[4:] == ["stubborn"])
    elif command == "readings":
        print(json.dumps(readings(unit)))
    else:
        print(json.dumps(unit.spectrum(int(sys.argv[2])).amplitude.tolist()))
