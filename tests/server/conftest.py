"""Starts VornDS under its own simulated unit, on a free loopback port.

The paths of the built programs come from the environment that CTest sets:
VORNDS, VORNSIM, VORNSIM_LOG, VORNCTL, and VORN_LIBRARY and PYTHONPATH for the vorn
package, through which the tests ask the library itself.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest
import tango

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))
from sim_defaults import with_test_defaults  # noqa: E402  (shared by the suites under tests/)

# Clients here and the servers started name their database, if any, themselves.
os.environ.pop("TANGO_HOST", None)

# Under ThreadSanitizer, cppTango's DevRestart and RestartServer end the process inside
# Tango's own per-thread data, before the server's code is reached; CTest says so there.
WITHOUT_DEVICE_RESTARTS = os.environ.get("VORN_WITHOUT_DEVICE_RESTARTS", "")
restarts_devices = pytest.mark.skipif(bool(WITHOUT_DEVICE_RESTARTS), reason=WITHOUT_DEVICE_RESTARTS)

HERE = Path(__file__).resolve().parent
DEVICE = "test/vorn/1"
PASSWORDS = {"chief": "KeepOnTuning", "crew": "OrbitWatcher"}
# Small blocks at a quick pace, so that tests need not wait.
# Without a calibration file, as the tests run, setpoints go out in device units.
QUICK = {"Samples": 64, "AcquisitionPeriod": 0.02, "ReadingsPeriod": 0.05, "SetpointsInDeviceUnits": "true"}


def tool(name):
    return os.environ[name]


def clean_environment(**extra):
    return {**os.environ, **extra}


def client_environment():
    """For an interpreter that loads the library: built with a sanitizer, it needs the
    sanitizer's runtime first (CTest says which in VORN_CLIENT_PRELOAD)."""
    preload = os.environ.get("VORN_CLIENT_PRELOAD")
    return clean_environment(**({"LD_PRELOAD": preload} if preload else {}))


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_until(condition, timeout=10.0, what="the condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


class Server:
    """One VornDS process and the sim root it runs under."""

    def __init__(self, workdir, sim_options=(), properties=None, environment=None, root=None,
                 registration=None):
        self.root = root or workdir / "root"
        self.port = free_port()
        self.log_path = workdir / "server.log"
        self.registration = registration
        # A root made before keeps what it serves.
        options = list(sim_options) if root else with_test_defaults(sim_options)
        command = [tool("VORNSIM"), "--root", str(self.root), *options, "--",
                   tool("VORNDS"), registration.instance if registration else "test"]
        environment = dict(environment or {})
        if registration:
            environment["TANGO_HOST"] = registration.tango_host
        elif properties is None:
            command += ["-nodb", "-dlist", DEVICE]
        else:
            database = workdir / "server.db"
            lines = [f'VornDS/test/DEVICE/VornBpm: "{DEVICE}"']
            lines += [f"{DEVICE}->{name}: {value}" for name, value in properties.items()]
            database.write_text("\n".join(lines) + "\n")
            command += [f"-file={database}"]
        command += ["-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}"]
        self.command, self.environment = command, clean_environment(**environment)
        self.launch()

    def launch(self):
        """Starts the server's process: again after stop(), on the same root, port and properties."""
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(self.command, stdout=log, stderr=subprocess.STDOUT,
                                            env=self.environment)
        self.device = self.wait_for_device()

    def name(self, device):
        """A device of this server as a client names it: through the database, if any."""
        if self.registration:
            return f"tango://{self.registration.tango_host}/{device}"
        return f"tango://127.0.0.1:{self.port}/{device}#dbase=no"

    @property
    def address(self):
        return self.name(self.registration.device if self.registration else DEVICE)

    def proxy(self):
        return tango.DeviceProxy(self.address)

    def admin(self):
        return tango.DeviceProxy(self.name(f"dserver/VornDS/{self.registration.instance if self.registration else 'test'}"))

    def wait_for_device(self):
        # The port opens before the device answers.
        deadline = time.monotonic() + 15
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"VornDS ended with {self.process.returncode}:\n{self.log()}")
            try:
                device = self.proxy()
                device.ping()
                return device
            except tango.DevFailed:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def wait_for_readings(self):
        """Waits until a block of the stream and the slower readings are in."""
        for name in ("intensity", "spectrumAmplitude", "positionStats"):
            wait_until(lambda: self.device.read_attribute(name).quality == tango.AttrQuality.ATTR_VALID,
                       what=f"a valid {name}")

    def log(self):
        return self.log_path.read_text(errors="replace")

    def exchanges(self):
        """The decoded mailbox record of the unit, one line per exchange."""
        record = subprocess.run([tool("VORNSIM_LOG"), str(self.root)], capture_output=True,
                                text=True, check=True).stdout
        return [line for line in record.splitlines() if line.startswith("#")]

    def settings_sent(self):
        return [line for line in self.exchanges() if "_GET" not in line]

    def run_client(self, *arguments, **options):
        """Runs a program as another client of the same simulated unit."""
        return subprocess.run([tool("VORNSIM"), "--root", str(self.root), "--", *arguments],
                              capture_output=True, text=True, env=client_environment(), **options)

    def library_says(self, *arguments):
        result = self.run_client(sys.executable, str(HERE / "unit_client.py"), *arguments, check=True)
        return json.loads(result.stdout.strip().splitlines()[-1])

    def wait_for_state(self, state, timeout=10.0):
        wait_until(lambda: self.device.state() == state, timeout,
                   f"state {state}; it is {self.device.state()}: {self.device.status()}")

    def take_control(self):
        self.device.TakeControl()
        wait_until(lambda: self.device.state() != tango.DevState.MOVING, what="the takeover to end")
        assert "holds control as" in self.device.status(), self.device.status()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def password_file(directory, account="chief", mode=0o600, content=None):
    path = directory / f"{account}.password"
    path.write_text(PASSWORDS.get(account, "") + "\n" if content is None else content)
    path.chmod(mode)
    return path


@pytest.fixture
def start_server(tmp_path):
    """start_server(sim_options, account=..., properties=..., environment=...) -> a running Server.

    With an environment, the server runs without a database and takes its account from
    there; otherwise its properties are the quick ones, the account's and those given.
    """
    servers = []

    def start(sim_options=(), account="chief", properties=None, environment=None, ready=True, root=None,
              registration=None):
        workdir = tmp_path / f"server{len(servers)}"
        workdir.mkdir()
        if environment is None:
            properties = {**QUICK, "Account": account, "PasswordFile": password_file(workdir, account),
                          **(properties or {})}
        if registration:
            registration.put_properties(properties)
        server = Server(workdir, sim_options, properties if environment is None else None, environment, root,
                        registration)
        servers.append(server)
        if ready:
            server.wait_for_readings()
        return server

    yield start
    for server in servers:
        server.stop()


@pytest.fixture
def server(start_server):
    return start_server()
