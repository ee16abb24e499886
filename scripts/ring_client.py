#!/usr/bin/python3
"""A client of the ring (scripts/ring): finds every unit through the database, reads the
orbit of all of them in one group call, and subscribes to their position events.

Run it on the ring's client host:

    scripts/ring exec /usr/bin/python3 scripts/ring_client.py            # the orbit, then events for 5 s
    scripts/ring exec /usr/bin/python3 scripts/ring_client.py --measure  # one row of the ring's table
    scripts/ring exec /usr/bin/python3 scripts/ring_client.py --check    # fails unless every unit answers
                                                                         # and no event is lost

Events: positionX's change event (the block's samples) and its data-ready event, whose
counter is the block's number; a gap in the counters, or a block whose change event did not
come before its data-ready event, is a lost event.  The memory and CPU of each server come
from /proc, for the servers the ring lists in RING_STATE/servers.
"""
import argparse
import json
import os
import statistics
import sys
import threading
import time

import tango

ORBIT = ["meanX", "meanY"]


def ring_group(pattern="sr/bpm/*"):
    group = tango.Group("ring")
    group.add(pattern, timeout_ms=3000)
    names = sorted(group.get_device_list(), key=lambda name: int(name.rsplit("/", 1)[1]))
    if not names:
        raise SystemExit(f"no device matches {pattern} in the database")
    return group, names


def read_orbit(group):
    """{device: (x, y)} from one group call; a unit that fails raises."""
    orbit = {}
    for reply in group.read_attributes(ORBIT):
        if reply.has_failed():
            raise RuntimeError(f"{reply.dev_name()}: {reply.get_err_stack()[0].desc}")
        value = reply.get_data()
        orbit.setdefault(reply.dev_name(), {})[value.name] = value.value
    return {name: (values["meanX"], values["meanY"]) for name, values in orbit.items()}


def read_times(single, group, repeats):
    """Median times (ms) of a single unit's orbit read and of the group's, taken in turns; and
    of the group call's own work in this process: sending the requests, and taking the
    replies once all are in, without the wait for the servers."""
    singles, groups, own = [], [], []
    for _ in range(repeats):
        start = time.perf_counter()
        single.read_attributes(ORBIT)
        singles.append(time.perf_counter() - start)
        start = time.perf_counter()
        group.read_attributes(ORBIT)
        groups.append(time.perf_counter() - start)
        start = time.perf_counter()
        request = group.read_attributes_asynch(ORBIT)
        sent = time.perf_counter() - start
        time.sleep(0.02)
        start = time.perf_counter()
        group.read_attributes_reply(request)
        own.append(sent + time.perf_counter() - start)
    return [statistics.median(times) * 1000 for times in (singles, groups, own)]


class BlockEvents:
    """Counts one unit's events and the blocks whose events never came."""

    def __init__(self):
        self.lock = threading.Lock()
        self.changes = self.ready = self.lost = self.errors = 0
        self.changes_since_ready = 0
        self.last_block = None

    def push_event(self, event):
        with self.lock:
            if event.err:
                self.errors += 1
            elif event.event == "data_ready":
                if self.last_block is not None:
                    blocks = event.ctr - self.last_block
                    # each block brings one change event, pushed before its data-ready event
                    self.lost += (blocks - 1) + max(0, blocks - self.changes_since_ready)
                self.last_block = event.ctr
                self.changes_since_ready = 0
                self.ready += 1
            else:
                self.changes += 1
                self.changes_since_ready += 1

    def snapshot(self):
        with self.lock:
            return {"changes": self.changes, "ready": self.ready, "lost": self.lost, "errors": self.errors}


def subscribe(proxies):
    counters, subscriptions = {}, []
    for name, proxy in proxies.items():
        counters[name] = BlockEvents()
        for kind in (tango.EventType.CHANGE_EVENT, tango.EventType.DATA_READY_EVENT):
            subscriptions.append((proxy, proxy.subscribe_event("positionX", kind, counters[name])))
    return counters, subscriptions


def server_usage(seconds):
    """RSS (MB) and CPU (% of one core over SECONDS) of each server the ring lists."""
    listing = os.path.join(os.environ.get("RING_STATE", "/run/vorn-ring"), "servers")
    try:
        pids = [int(line.split()[1]) for line in open(listing) if line.strip()]
    except OSError:
        return None

    def ticks(pid):
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime

    before = {pid: ticks(pid) for pid in pids}
    time.sleep(seconds)
    hertz = os.sysconf("SC_CLK_TCK")
    cpu = [(ticks(pid) - before[pid]) / hertz / seconds * 100 for pid in pids]
    rss = []
    for pid in pids:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                rss.append(int(line.split()[1]) / 1024)
    return {"rss_mb": statistics.mean(rss), "cpu_percent": statistics.mean(cpu)}


def events_over(counters, seconds, usage=False):
    """Events of all units over SECONDS, after a second to settle; with usage, the servers'
    RSS and CPU over the same time."""
    time.sleep(1.0)
    before = {name: counter.snapshot() for name, counter in counters.items()}
    start = time.monotonic()
    used = server_usage(seconds) if usage else time.sleep(seconds)
    elapsed = time.monotonic() - start
    after = {name: counter.snapshot() for name, counter in counters.items()}
    delta = {name: {key: after[name][key] - before[name][key] for key in after[name]} for name in after}
    total = {key: sum(values[key] for values in delta.values()) for key in ("changes", "ready", "lost", "errors")}
    return {"per_second": (total["changes"] + total["ready"]) / elapsed, "silent": [
        name for name, values in delta.items() if values["ready"] == 0], **total, "usage": used}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to count events")
    parser.add_argument("--repeats", type=int, default=200, help="reads timed for each median")
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--measure", action="store_true", help="print one row of the ring's table as JSON")
    mode.add_argument("--check", action="store_true", help="exit 1 unless all answer and no event is lost")
    arguments = parser.parse_args()

    group, names = ring_group()
    orbit = read_orbit(group)
    if not arguments.measure:
        for name in names:
            print(f"{name}: x {orbit[name][0]:+.4f} mm, y {orbit[name][1]:+.4f} mm")
    proxies = {name: tango.DeviceProxy(name) for name in names}
    counters, subscriptions = subscribe(proxies)
    try:
        if arguments.measure:
            single = proxies[names[0]]
            read_orbit(group)
            single.read_attributes(ORBIT)
            row = dict(zip(("single_ms", "group_ms", "group_own_ms"),
                           read_times(single, group, arguments.repeats)), units=len(names))
            row["ratio"] = row["group_ms"] / row["single_ms"]
            row.update(events_over(counters, arguments.seconds, usage=True))
            print(json.dumps(row))
            return 0
        events = events_over(counters, arguments.seconds)
        print(f"{len(names)} units; {events['per_second']:.0f} events/s; {events['changes']} change and "
              f"{events['ready']} data-ready events, {events['lost']} lost, {events['errors']} errors"
              + (f"; none from {', '.join(events['silent'])}" if events["silent"] else ""))
        failed = events["lost"] or events["errors"] or events["silent"] or len(orbit) != len(names)
        return 1 if arguments.check and failed else 0
    finally:
        for proxy, subscription in subscriptions:
            proxy.unsubscribe_event(subscription)


if __name__ == "__main__":
    sys.exit(main())
