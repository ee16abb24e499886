"""One device server seen from a panel: reads, events and actions on a thread of their
own, so that a server that is slow, gone or back never holds up the window."""
from __future__ import annotations

import contextlib
import re
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import tango
from PyQt5.QtCore import QMetaObject, QObject, Qt, QThread, QTimer, pyqtSignal, pyqtSlot

# Levels at which the server's login lets it write operator settings.
WRITING_LEVELS = ("operator", "expert")
_SERVER_LEVEL = re.compile(r"This server holds control(?: as \S+)? \(([\w-]+)\)")
_TAKEOVER_FAILED = "The latest TakeControl failed"


def server_message(error: tango.DevFailed) -> str:
    """What the server said, without Tango's call stack."""
    return error.args[0].desc.strip() if error.args else str(error)


@dataclass
class Snapshot:
    """One round of reads: values by attribute name, None where not known."""

    state: tango.DevState
    status: str
    values: dict[str, object] = field(default_factory=dict)

    @property
    def control_line(self) -> str:
        """Who holds control: the status ends with it, before a failed takeover's note."""
        lines = [line for line in self.status.splitlines() if line.strip()]
        while lines and lines[-1].startswith(_TAKEOVER_FAILED):
            lines.pop()
        return lines[-1] if lines else ""

    @property
    def takeover_failure(self) -> str:
        last = self.status.strip().splitlines()[-1:] or [""]
        return last[0] if last[0].startswith(_TAKEOVER_FAILED) else ""

    @property
    def server_level(self) -> str | None:
        """The login level of the server when it holds control, else None."""
        found = _SERVER_LEVEL.search(self.control_line)
        return found.group(1) if found else None

    @property
    def may_write(self) -> bool:
        return self.server_level in WRITING_LEVELS and self.state != tango.DevState.MOVING


class DeviceLink(QObject):
    """Reads `attributes` every `period` seconds and follows the change events of `events`,
    on its own thread; after an event of an attribute named in `companions`, it reads the
    attributes given there (the server's other block attributes come with no change event of
    their own).  Signals carry the results to the window."""

    found = pyqtSignal(dict)            # attribute configurations, at each (re)connection
    lost = pyqtSignal(str)              # why the server cannot be reached
    snapshot = pyqtSignal(object)       # a Snapshot
    block = pyqtSignal(str, object)     # attribute name, its new value, from a change event
    refused = pyqtSignal(str, str)      # what was asked, the server's message
    finished = pyqtSignal(str)          # what was asked, when it went through
    _perform = pyqtSignal(str, object)
    _fetch = pyqtSignal(str)

    def __init__(self, address: str, attributes: tuple[str, ...], events: tuple[str, ...] = (),
                 companions: dict[str, tuple[str, ...]] | None = None, configured: tuple[str, ...] = (),
                 period: float = 0.25):
        super().__init__()
        self.address = address
        self._attributes = list(attributes)
        self._events = events
        self._companions = companions or {}
        self._configured = configured
        self._period_ms = int(period * 1000)
        self._proxy: tango.DeviceProxy | None = None
        self._subscriptions: list[int] = []
        self._connected = False
        self._told_lost = False
        self._home = QThread.currentThread()
        self._thread = QThread()
        self.moveToThread(self._thread)
        self._thread.started.connect(self._begin)
        self._perform.connect(self._run_action)
        self._fetch.connect(self._read_companions)

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        """Ends the subscriptions and the thread; the server is left as it is."""
        if self._thread.isRunning():
            QMetaObject.invokeMethod(self, "_end", Qt.BlockingQueuedConnection)
        self._thread.quit()
        self._thread.wait(5000)

    def act(self, what: str, action: Callable[[tango.DeviceProxy], object]) -> None:
        """Runs action(proxy) on the link's thread; `refused` or `finished` tells how it went."""
        self._perform.emit(what, action)

    def command(self, name: str) -> None:
        self.act(name, lambda proxy: proxy.command_inout(name))

    def write(self, attribute: str, value) -> None:
        self.act(f"writing {attribute}", lambda proxy: proxy.write_attribute(attribute, value))

    # On the link's thread.

    @pyqtSlot()
    def _begin(self) -> None:
        # A thread not started by omniORB needs this before it subscribes to Tango events.
        self._omni_thread = tango.EnsureOmniThread()
        self._omni_thread.__enter__()
        self._timer = QTimer(self)
        self._timer.timeout.connect(self._poll)
        self._timer.start(self._period_ms)
        self._poll()

    @pyqtSlot()
    def _end(self) -> None:
        self._timer.stop()
        self._unsubscribe()
        self._omni_thread.__exit__(None, None, None)
        # Home again, so that the link and its timer end where they were made.
        self.moveToThread(self._home)

    @pyqtSlot()
    def _poll(self) -> None:
        try:
            if self._proxy is None:
                self._proxy = tango.DeviceProxy(self.address)
                # A server gone must not hold up the next round for long.
                self._proxy.set_timeout_millis(1500)
            replies = self._proxy.read_attributes(["State", "Status", *self._attributes])
            if not self._connected:
                self._connect()
        except tango.DevFailed as error:
            if not self._told_lost:
                self._told_lost = True
                self.lost.emit(server_message(error).splitlines()[0])
            self._connected = False
            return
        self._told_lost = False
        values = {reply.name: (None if reply.has_failed or reply.quality == tango.AttrQuality.ATTR_INVALID
                               else reply.value) for reply in replies[2:]}
        self.snapshot.emit(Snapshot(replies[0].value, replies[1].value or "", values))

    def _connect(self) -> None:
        configurations = {name: self._proxy.get_attribute_config(name) for name in self._configured}
        self._unsubscribe()
        for name in self._events:
            self._subscriptions.append(self._proxy.subscribe_event(
                name, tango.EventType.CHANGE_EVENT, lambda event, name=name: self._on_event(name, event)))
        self._connected = True
        self.found.emit(configurations)

    def _unsubscribe(self) -> None:
        for subscription in self._subscriptions:
            with contextlib.suppress(tango.DevFailed):
                self._proxy.unsubscribe_event(subscription)
        self._subscriptions = []

    def _on_event(self, name: str, event: tango.EventData) -> None:
        # On one of Tango's threads; the signals cross to the window's and the link's.
        if event.err or event.attr_value is None or event.attr_value.value is None:
            return
        self.block.emit(name, np.asarray(event.attr_value.value))
        if name in self._companions:
            self._fetch.emit(name)

    @pyqtSlot(str)
    def _read_companions(self, name: str) -> None:
        try:
            replies = self._proxy.read_attributes(list(self._companions[name]))
        except tango.DevFailed:
            return  # the next round of reads tells whether the server is gone
        for reply in replies:
            if reply.value is not None:
                self.block.emit(reply.name, np.asarray(reply.value))

    @pyqtSlot(str, object)
    def _run_action(self, what: str, action) -> None:
        if self._proxy is None:
            self.refused.emit(what, "the server has not been reached yet")
            return
        try:
            action(self._proxy)
        except tango.DevFailed as error:
            self.refused.emit(what, server_message(error))
            return
        self.finished.emit(what)
        self._poll()
