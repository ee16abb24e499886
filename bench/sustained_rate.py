#!/usr/bin/python3
"""The highest record rate each way of reading the unit's stream holds without loss.

    bench/sustained_rate.py [--build build] [--quick] [--filter REGEX] [--blocks N,N,...]
                            [--at HZ] [--window S] [--json FILE] [--verbose]

Under `vornsim --realtime` the unit makes records by the wall clock and keeps
the latest --buffer of them for readers; older ones nobody read are dropped
and counted.  For each way of reading and each block size this raises and
lowers the unit's rate over short probes, then holds the best rate over a
full window (20 s; 1 s with --quick), a tenth lower after each window that
does not hold, a few times at most.  A window holds when the stand-in
dropped nothing, the reader fell no further behind than half the buffer, and,
for the server, every block reached the subscriber.

- sustained.bare: read() of the raw records from the stream device, nothing
  converted: the stand-in's own ceiling (vorn_stream_reader bare);
- sustained.library: getPosArray in blocks (vorn_stream_reader library);
- sustained.python: vorn.Unit.positions in blocks (bench/stream_reader.py);
- sustained.server: VornDS at its shortest acquisition period, with this
  process subscribed to the change events of positionX and the data-ready
  events of intensity, whose counters must follow one another.

CPU time is user + system of the reading process over the window, from
/proc, per million records it took from the stream; for the server also the
subscriber's (this process).  On a shared machine the rate held follows the
CPU share the other work leaves the reader, so each reader's CPU time per
record is also set against the ceiling's: "ceiling ÷ this" is the share of
the ceiling's rate it would hold with a core to itself.  The unit's rate is
set between probes through vorn_unit_pace, which also reads the counts of
records made and dropped, so that a reader process starts once per block
size.  Prints one Markdown table;
ratios are to sustained.bare at the same block size.
"""
from __future__ import annotations

import argparse
import dataclasses
import json
import math
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path

REPOSITORY = Path(__file__).resolve().parent.parent
READERS = ("bare", "library", "python", "server")
BLOCKS = (1000, 4096, 65536)
# What each reader is expected to reach, as a share of the ceiling.
GOALS = {"library": 0.95, "python": 0.9, "server": 0.5}
# Records the unit keeps for readers: its default, or four blocks when that is
# more, so that one late wake-up on a busy machine is not counted as loss.
DEFAULT_BUFFER = 65536
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


@dataclass
class Timing:
    probe_s: float  # each probe's window
    confirm_s: float  # the final window
    warmup_s: float  # after each change of rate, before a window
    probes: int  # at most, before the final window
    confirmations: int  # final windows tried, each lower than the one before


FULL = Timing(probe_s=2.0, confirm_s=20.0, warmup_s=0.5, probes=7, confirmations=5)
QUICK = Timing(probe_s=0.5, confirm_s=1.0, warmup_s=0.2, probes=3, confirmations=2)


@dataclass
class Window:
    rate_hz: float
    seconds: float
    records: int  # taken by the reader
    dropped: int
    cpu_s: float  # the reader's
    faults: int = 0  # the reader's minor page faults
    waits: int = 0  # the reader's voluntary context switches
    subscriber_cpu_s: float = 0.0
    blocks: int = 0  # server: blocks whose data-ready event arrived
    missing_blocks: int = 0  # server: gaps in their counters, events short of values, errors
    held: bool = False


@dataclass
class Result:
    name: str
    reader: str
    samples: int
    buffer_records: int
    final: Window | None = None
    probes: list[Window] = field(default_factory=list)


def selected(name: str, pattern: str | None) -> bool:
    """As Google Benchmark reads --benchmark_filter: a leading '-' leaves out what matches."""
    if not pattern:
        return True
    if pattern.startswith("-"):
        return not re.search(pattern[1:], name)
    return re.search(pattern, name) is not None


@dataclass
class Usage:
    """What a process has used, all its threads, from /proc."""
    cpu_s: float  # user and system time
    faults: int  # minor page faults
    waits: int  # voluntary context switches: each sleep until records exist is one

    @staticmethod
    def of(pid: int) -> "Usage":
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        waits = 0
        for status in Path(f"/proc/{pid}/task").glob("*/status"):
            try:
                for line in status.read_text().splitlines():
                    if line.startswith("voluntary_ctxt_switches:"):
                        waits += int(line.split()[1])
            except OSError:
                pass  # a thread that ended meanwhile
        return Usage((int(fields[11]) + int(fields[12])) / CLOCK_TICKS, int(fields[7]), waits)


def own_cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def only_child(pid: int, timeout: float = 10.0) -> int:
    """The command vornsim started: its one child."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            children = Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        except OSError:
            children = []
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise RuntimeError("the reader did not start under vornsim")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Pace:
    """vorn_unit_pace on the reader's root: the unit's rate and counters."""

    def __init__(self, program: Path, root: Path):
        self.process = subprocess.Popen([str(program), str(root)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)

    def ask(self, line: str) -> str:
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise RuntimeError(f"vorn_unit_pace ended with {self.process.wait()}")
        return answer.strip()

    def set_rate(self, rate_hz: float) -> None:
        assert self.ask(f"rate {rate_hz:.0f}") == "ok"

    def counters(self) -> tuple[int, int]:
        produced, dropped = self.ask("counters").split()
        return int(produced), int(dropped)

    def close(self) -> None:
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Events:
    """What the subscriber received: data-ready counters and the positions' sizes."""

    def __init__(self, samples: int):
        self.samples = samples
        self.lock = threading.Lock()
        self.counters: list[tuple[float, int]] = []
        self.positions: list[tuple[float, int]] = []
        self.errors: list[float] = []

    def push_event(self, event) -> None:
        now = time.monotonic()
        with self.lock:
            if event.err:
                self.errors.append(now)
            elif hasattr(event, "ctr"):
                self.counters.append((now, event.ctr))
            else:
                value = event.attr_value.value
                self.positions.append((now, 0 if value is None else len(value)))

    def between(self, start: float, end: float) -> tuple[int, int]:
        """Blocks whose data-ready event arrived in the window, and those missed: gaps in
        the counters, blocks without their positions (or short of values), errors."""
        with self.lock:
            counters = [ctr for at, ctr in self.counters if start <= at < end]
            sizes = [size for at, size in self.positions if start <= at < end]
            errors = sum(1 for at in self.errors if start <= at < end)
        gaps = sum(b - a - 1 for a, b in zip(counters, counters[1:]))
        # An event of each kind goes out per block; a window's edge may fall between them.
        unmatched = max(0, abs(len(counters) - len(sizes)) - 1)
        short = sum(1 for size in sizes if size != self.samples)
        return len(counters), gaps + unmatched + short + errors


class Reader:
    """One reading process under its own realtime stand-in, at one block size."""

    def __init__(self, build: Path, reader: str, samples: int, rate_hz: float, workdir: Path,
                 longest_s: float):
        binaries = build / "bin"
        self.reader, self.samples = reader, samples
        self.buffer_records = max(DEFAULT_BUFFER, 4 * samples)
        root = workdir / "root"
        command = [str(binaries / "vornsim"), "--root", str(root), "--rate", f"{rate_hz:.0f}",
                   "--realtime", "--buffer", str(self.buffer_records), "--"]
        environment = {k: v for k, v in os.environ.items() if k != "TANGO_HOST"}
        if reader in ("bare", "library"):
            command += [str(binaries / "vorn_stream_reader"), reader, str(samples), f"{longest_s:.0f}"]
        elif reader == "python":
            command += ["/usr/bin/python3", str(REPOSITORY / "bench" / "stream_reader.py"),
                        str(samples), f"{longest_s:.0f}"]
            environment["VORN_LIBRARY"] = str(binaries / "libvorn_if.so")
        else:
            # The shortest acquisition period: the stream's pace sets the blocks'.
            # The spectrum, which also reads the stream, once an hour.
            properties = workdir / "server.db"
            device = f"bench/vorn/{samples}"
            properties.write_text(f'VornDS/bench/DEVICE/VornBpm: "{device}"\n'
                                  f"{device}->Samples: {samples}\n"
                                  f"{device}->AcquisitionPeriod: 0.001\n"
                                  f"{device}->ReadingsPeriod: 3600\n")
            self.port = free_port()
            command += [str(binaries / "VornDS"), "bench", f"-file={properties}",
                        "-ORBendPoint", f"giop:tcp:127.0.0.1:{self.port}"]
        self.log = open(workdir / "reader.log", "w")
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, env=environment)
        self.pace = None
        self.subscriptions = []
        try:
            self.pid = only_child(self.process.pid)
            self.pace = Pace(binaries / "vorn_unit_pace", root)
            if reader == "server":
                self.subscribe(device)
            self.wait_until_reading()
        except BaseException:
            self.stop()
            raise

    def subscribe(self, device: str) -> None:
        import tango

        deadline = time.monotonic() + 20
        while True:
            self.check_running()
            try:
                self.device = tango.DeviceProxy(f"tango://127.0.0.1:{self.port}/{device}#dbase=no")
                self.device.ping()
                break
            except tango.DevFailed:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.events = Events(self.samples)
        self.subscriptions = [
            self.device.subscribe_event("positionX", tango.EventType.CHANGE_EVENT, self.events),
            self.device.subscribe_event("intensity", tango.EventType.DATA_READY_EVENT, self.events)]

    def wait_until_reading(self) -> None:
        """Until the reader has loaded what it needs and taken its first records."""
        deadline = time.monotonic() + 20
        while self.pace.counters()[0] == 0:
            self.check_running()
            if time.monotonic() > deadline:
                raise RuntimeError(f"the {self.reader} reader took no record in 20 s")
            time.sleep(0.02)

    def check_running(self) -> None:
        if self.process.poll() is not None:
            self.log.flush()
            text = Path(self.log.name).read_text(errors="replace")[-2000:]
            raise RuntimeError(f"{self.reader} reader ended with {self.process.returncode}:\n{text}")

    def window(self, rate_hz: float, timing: Timing, seconds: float) -> Window:
        self.pace.set_rate(rate_hz)
        time.sleep(timing.warmup_s)
        self.check_running()
        produced0, dropped0 = self.pace.counters()
        used0, own0, start = Usage.of(self.pid), own_cpu_seconds(), time.monotonic()
        time.sleep(seconds)
        produced1, dropped1 = self.pace.counters()
        used1, own1, end = Usage.of(self.pid), own_cpu_seconds(), time.monotonic()
        self.check_running()
        dropped = dropped1 - dropped0
        window = Window(rate_hz=rate_hz, seconds=end - start,
                        records=produced1 - produced0 - dropped, dropped=dropped,
                        cpu_s=used1.cpu_s - used0.cpu_s, faults=used1.faults - used0.faults,
                        waits=used1.waits - used0.waits)
        # Behind by half the buffer more at the end than at the start, a reader is losing
        # ground even if the buffer has not yet run over; less is the machine's jitter.
        kept_up = window.records >= rate_hz * window.seconds - self.buffer_records / 2
        if self.reader == "server":
            window.subscriber_cpu_s = own1 - own0
            window.blocks, window.missing_blocks = self.events.between(start, end)
        window.held = dropped == 0 and kept_up and window.missing_blocks == 0
        return window

    def stop(self) -> None:
        for subscription in self.subscriptions:
            try:
                self.device.unsubscribe_event(subscription)
            except Exception:  # the server may be gone; it is ended below either way
                pass
        if self.pace:
            self.pace.close()
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)  # vornsim passes it on to the reader
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def next_rate(window: Window, low: float | None, high: float | None) -> float:
    """A guess at the reader's capacity, kept between the best rate held and the lowest lost."""
    if window.held:
        # Busy for cpu_s of the window at this rate: about this much at full time.
        busy = window.cpu_s / window.seconds
        guess = 0.97 * window.rate_hz / busy if busy > 0 else 2 * window.rate_hz
        guess = min(max(guess, 1.05 * window.rate_hz), 1.5 * window.rate_hz)
    else:
        # Falling behind, it read as fast as it could, unless making the records it
        # dropped took its time: the stand-in makes them in the read that finds them too
        # old, so a reader far behind may take almost none.
        taken = window.records / window.seconds
        guess = 0.97 * taken if taken >= 0.5 * window.rate_hz else 0.7 * window.rate_hz
    if low is not None and guess <= low:
        guess = (low + high) / 2 if high is not None else 1.1 * low
    if high is not None and guess >= high:
        guess = (low + high) / 2 if low is not None else 0.7 * high
    return guess


def measure(reader: Reader, start_hz: float, timing: Timing, log) -> tuple[Window, list[Window]]:
    low = high = None
    rate, probes = start_hz, []
    for _ in range(timing.probes):
        window = reader.window(rate, timing, timing.probe_s)
        probes.append(window)
        log(window)
        if window.held:
            low = max(low or 0.0, rate)
        else:
            high = min(high or math.inf, rate)
        if low is not None and high is not None and high / low < 1.04:
            break
        rate = next_rate(window, low, high)
    rate = low if low is not None else next_rate(probes[-1], None, high)
    for _ in range(timing.confirmations):
        final = reader.window(rate, timing, timing.confirm_s)
        log(final)
        if final.held:
            break
        rate = 0.9 * rate
    return final, probes


def run(options: argparse.Namespace) -> list[Result]:
    timing = QUICK if options.quick else FULL
    if options.window:
        timing = dataclasses.replace(timing, confirm_s=options.window)
    # A reader ends by itself after this long, should this script be killed.
    longest_s = (60 if options.quick else 900) + (options.window or 0)
    results = []
    ceilings: dict[int, float] = {}
    for samples in options.blocks:
        for reader_kind in READERS:
            name = f"sustained.{reader_kind}/{samples}"
            if not selected(name, options.filter):
                continue
            ceiling = ceilings.get(samples)
            start_hz = 3e6 if ceiling is None else (
                0.5 * ceiling if reader_kind == "server" else 0.9 * ceiling)

            def log(window: Window, name=name) -> None:
                if options.verbose:
                    print(f"{name}: {json.dumps(asdict(window))}", file=sys.stderr, flush=True)

            if options.at:
                start_hz = options.at
            with tempfile.TemporaryDirectory(prefix="vorn-rate-") as scratch:
                reader = Reader(options.build, reader_kind, samples, start_hz, Path(scratch), longest_s)
                try:
                    if options.at:
                        final, probes = reader.window(options.at, timing, timing.confirm_s), []
                        log(final)
                    else:
                        final, probes = measure(reader, start_hz, timing, log)
                finally:
                    reader.stop()
            results.append(Result(name, reader_kind, samples, reader.buffer_records, final, probes))
            if reader_kind == "bare" and final.held:
                ceilings[samples] = final.rate_hz
    return results


def per_million(seconds: float, records: int) -> float:
    return seconds / records * 1e6 if records else math.nan


def rate(value: float) -> str:
    for prefix, scale in (("M", 1e6), ("k", 1e3)):
        if value >= scale:
            return f"{value / scale:.3g} {prefix}"
    return f"{value:.3g}"


def table(results: list[Result]) -> str:
    ceilings = {r.samples: r.final for r in results if r.reader == "bare" and r.final.held}
    header = ["reader", "n", "records/s held", "× ceiling", "CPU s / M records", "ceiling ÷ this",
              "goal", "faults / M", "waits / M", "subscriber CPU s / M", "blocks"]
    lines = [header, ["---", "--:"] + ["--:"] * (len(header) - 2)]
    for result in results:
        final = result.final
        ceiling = ceilings.get(result.samples)
        cpu = per_million(final.cpu_s, final.records)
        held = rate(final.rate_hz) if final.held else f"< {rate(final.rate_hz)} (lost)"
        cells = [f"`{result.name.split('/')[0]}`", str(result.samples), held]
        if ceiling and final.held and result.reader != "bare":
            # The rate a reader holds depends on the CPU share the machine's other work
            # leaves it; the CPU time per record does not.  Their ratio to the ceiling's is
            # the share of the ceiling's rate the reader would hold with a core to itself.
            rate_ratio = final.rate_hz / ceiling.rate_hz
            cost_ratio = per_million(ceiling.cpu_s, ceiling.records) / cpu
            goal = GOALS[result.reader]
            cells += [f"{rate_ratio:.2f}", f"{cpu:.3f}", f"{cost_ratio:.2f}",
                      f"≥ {goal}: rate {'met' if rate_ratio >= goal else 'not met'}, "
                      f"CPU {'met' if cost_ratio >= goal else 'not met'}"]
        else:
            cells += ["", f"{cpu:.3f}", "", ""]
        cells += [f"{per_million(final.faults, final.records):.0f}",
                  f"{per_million(final.waits, final.records):.0f}"]
        if result.reader == "server":
            cells += [f"{per_million(final.subscriber_cpu_s, final.records):.3f}",
                      f"{final.blocks}, {final.missing_blocks} missed"]
        else:
            cells += ["", ""]
        lines.append(cells)
    return "\n".join("| " + " | ".join(line) + " |" for line in lines)


def arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=REPOSITORY / "build")
    parser.add_argument("--quick", action="store_true",
                        help="probes of 0.5 s and a final window of 1 s: that it runs, not what it measures")
    parser.add_argument("--filter", help="only the cases (sustained.READER/N) this regex matches; "
                        "with a leading '-', those it does not match")
    parser.add_argument("--blocks", type=lambda text: [int(n) for n in text.split(",")],
                        default=list(BLOCKS), help="block sizes, comma-separated (default "
                        f"{','.join(map(str, BLOCKS))})")
    parser.add_argument("--at", type=float, metavar="HZ",
                        help="no search: one window at this rate for each case")
    parser.add_argument("--window", type=float, metavar="S",
                        help="seconds of the final window (default 20; 1 with --quick)")
    parser.add_argument("--json", type=Path, help="also write every window measured here")
    parser.add_argument("--verbose", action="store_true", help="each window on standard error")
    return parser.parse_args()


def main() -> int:
    options = arguments()
    for program in ("vornsim", "vorn_stream_reader", "vorn_unit_pace", "VornDS"):
        if not (options.build / "bin" / program).is_file():
            sys.exit(f"sustained_rate.py: {options.build / 'bin' / program} is not built")
    results = run(options)
    if options.json:
        options.json.write_text(json.dumps([asdict(r) for r in results], indent=1))
    if results:
        print(table(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
