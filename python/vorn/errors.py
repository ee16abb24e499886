"""The package's own exceptions.

Everything else that goes wrong is raised as the built-in exception that fits:
PermissionError for a refused login or access gate, OSError for a failed
exchange or read (with errno and the system's text), ValueError or TypeError
for a bad argument.
"""
from __future__ import annotations

import errno
from typing import Any, Sequence


class LibraryNotFoundError(OSError):
    """No place where the library was looked for could load it."""

    def __init__(self, tried: Sequence[str]) -> None:
        self.tried = list(tried)
        places = "\n  ".join(self.tried)
        super().__init__(
            errno.ENOENT,
            f"libvorn_if.so could not be loaded; tried:\n  {places}\n"
            "Give its path to vorn.Unit(library=...) or in VORN_LIBRARY, or build it with "
            "'cmake --build build'")


class ShortReadError(OSError):
    """The sample stream delivered fewer records than were asked for.

    `received` holds what arrived, in the form a full read would have given,
    or None when nothing usable arrived (a spectrum needs the whole block).
    """

    def __init__(self, what: str, requested: int, received: Any, received_count: int | None) -> None:
        self.requested = requested
        self.received = received
        self.received_count = received_count
        if received_count is None:
            delivered = f"did not deliver the whole block of {requested} records"
        else:
            delivered = f"delivered only {received_count} of the {requested} records asked for"
        super().__init__(
            errno.EIO,
            f"{what}: the sample stream {delivered}; the records received, if any, are in "
            "this exception's 'received'")
