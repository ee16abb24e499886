"""Events pushed by the acquisition thread."""
import threading
import time

import numpy
import tango

from conftest import wait_until


class Collector:
    def __init__(self):
        self.events = []
        self.lock = threading.Lock()

    def push_event(self, event):
        with self.lock:
            self.events.append(event)

    def received(self):
        with self.lock:
            return [event for event in self.events if not event.err]


def test_change_and_data_ready_events_arrive_with_every_block(start_server):
    server = start_server(["--stream", "ramp"])
    positions, ready = Collector(), Collector()
    subscriptions = [
        server.device.subscribe_event("positionX", tango.EventType.CHANGE_EVENT, positions),
        server.device.subscribe_event("intensity", tango.EventType.DATA_READY_EVENT, ready),
    ]
    try:
        wait_until(lambda: len(positions.received()) >= 10 and len(ready.received()) >= 10,
                   what="ten events of each kind")
    finally:
        for subscription in subscriptions:
            server.device.unsubscribe_event(subscription)
    # The first change event carries the value at subscription; the others one
    # block each, on from the record after the block before.
    blocks = [event.attr_value.value for event in positions.received()[1:]]
    for block in blocks:
        assert numpy.array_equal(numpy.diff(block), numpy.full(63, 32.0))
    counters = [event.ctr for event in ready.received()]
    assert counters == sorted(counters) and len(set(counters)) == len(counters)


def test_events_stay_within_the_acquisition_rate(start_server):
    server = start_server(properties={"Samples": 16, "AcquisitionPeriod": 0.1, "ReadingsPeriod": 0.5})
    ready = Collector()
    subscription = server.device.subscribe_event("positionY", tango.EventType.DATA_READY_EVENT, ready)
    time.sleep(2)
    server.device.unsubscribe_event(subscription)
    # Ten blocks a second at most, one event each.
    assert 0 < len(ready.received()) <= 22


class Timeline(Collector):
    def __init__(self):
        super().__init__()
        self.errors = []

    def push_event(self, event):
        if event.err:
            self.errors.append(event.errors[0].reason)
        super().push_event(event)


def test_events_keep_flowing_for_minutes_without_a_database_and_with_a_file(start_server):
    # Beyond the client's keep-alive period (about 10 s) several times over.
    minutes_of_events = 65
    servers = {"nodb": start_server(environment={}), "file": start_server()}
    subscriptions = []
    for server in servers.values():
        server.positions, server.ready = Timeline(), Timeline()
        subscriptions.append((server, server.device.subscribe_event(
            "positionX", tango.EventType.CHANGE_EVENT, server.positions)))
        subscriptions.append((server, server.device.subscribe_event(
            "intensity", tango.EventType.DATA_READY_EVENT, server.ready)))
    time.sleep(minutes_of_events)
    counts = {mode: [len(server.positions.received()), len(server.ready.received())]
              for mode, server in servers.items()}
    time.sleep(2)
    for server, subscription in subscriptions:
        server.device.unsubscribe_event(subscription)
    for mode, server in servers.items():
        for timeline, before in zip((server.positions, server.ready), counts[mode]):
            assert timeline.errors == [], mode
            assert len(timeline.received()) > before, f"{mode}: no event in the last seconds"
