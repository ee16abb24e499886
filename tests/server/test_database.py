"""VornDS registered in a real Tango database: properties, Init, polling and events kept there,
memorized values, and the admin device.  CTest starts the database (scripts/tango-db) and says
where in VORN_TANGO_HOST."""
import itertools
import os
import threading
import time

import pytest
import tango

from conftest import restarts_devices, wait_until
from test_survival import answering

TANGO_HOST = os.environ.get("VORN_TANGO_HOST")
pytestmark = pytest.mark.skipif(not TANGO_HOST, reason="no Tango database (CTest starts one: scripts/tango-db)")
instances = itertools.count()


class Registration:
    """A server instance and its device in the database, for one test."""

    def __init__(self):
        self.tango_host = TANGO_HOST
        self.instance = f"t{os.getpid()}n{next(instances)}"
        self.device = f"test/vorn/{self.instance}"
        host, port = TANGO_HOST.split(":")
        self.database = tango.Database(host, int(port))
        info = tango.DbDevInfo()
        info.name, info._class, info.server = self.device, "VornBpm", f"VornDS/{self.instance}"
        self.database.add_device(info)

    def put_properties(self, properties):
        self.database.put_device_property(self.device, {name: [str(value)] for name, value in properties.items()})

    def remove(self):
        self.database.delete_server(f"VornDS/{self.instance}")


@pytest.fixture
def registration():
    registered = Registration()
    yield registered
    registered.remove()


@pytest.fixture
def server(start_server, registration):
    return start_server(registration=registration)


def test_properties_come_from_the_database_and_init_reads_them_again(server, registration):
    assert len(server.device.positionX) == 64
    registration.put_properties({"Samples": 32})
    server.device.Init()
    wait_until(lambda: len(server.device.positionX) == 32, what="blocks of 32 after Init")


def test_a_bad_property_gives_fault_until_it_is_mended_and_init_runs(server, registration):
    registration.put_properties({"AcquisitionPeriod": "0.1s"})
    server.device.Init()
    # State is polled: a read may come from the polling's cache, a period old.
    server.wait_for_state(tango.DevState.FAULT)
    assert 'the property AcquisitionPeriod is "0.1s"' in server.device.status()
    registration.put_properties({"AcquisitionPeriod": "0.05"})
    server.device.Init()
    server.wait_for_state(tango.DevState.ON)


def test_polling_and_memorized_values_survive_a_restart(start_server, registration):
    first = start_server(registration=registration)
    first.device.poll_attribute("setpointY", 250)
    first.device.spectrumSlot = 5
    first.stop()
    second = start_server(registration=registration, root=first.root)
    assert second.device.get_attribute_poll_period("setpointY") == 250
    assert second.device.spectrumSlot == 5


class Events:
    def __init__(self):
        self.values, self.errors = [], []
        self.lock = threading.Lock()

    def push_event(self, event):
        with self.lock:
            (self.errors if event.err else self.values).append(event)


@pytest.mark.parametrize("name, kind", [
    ("positionX", tango.EventType.CHANGE_EVENT),
    ("setpointX", tango.EventType.PERIODIC_EVENT),
    ("setpointX", tango.EventType.ARCHIVE_EVENT),
    ("intensity", tango.EventType.DATA_READY_EVENT),
])
def test_events_go_out_through_the_database(server, name, kind):
    if kind != tango.EventType.CHANGE_EVENT and kind != tango.EventType.DATA_READY_EVENT:
        server.device.poll_attribute(name, 100)
        config = server.device.get_attribute_config_ex(name)[0]
        config.events.per_event.period = "200"
        config.events.arch_event.archive_period = "200"
        server.device.set_attribute_config(config)
    events = Events()
    subscription = server.device.subscribe_event(name, kind, events)
    try:
        wait_until(lambda: len(events.values) >= 3, what=f"three {kind} events of {name}")
    finally:
        server.device.unsubscribe_event(subscription)
    assert events.errors == []


@restarts_devices
def test_the_admin_device_restarts_the_device_and_the_server(server):
    admin = server.admin()
    for action in (lambda: admin.DevRestart(server.registration.device), lambda: admin.RestartServer()):
        action()
        wait_until(lambda: answering(server.device.state) == tango.DevState.ON, what="state ON")
    assert server.process.poll() is None
