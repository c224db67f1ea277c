"""Awaiting the buffers of a list on an asyncio event loop, through the list's event descriptor.

The descriptor polls readable exactly while the list holds a buffer. One Takers object per list
and loop (asyncio keeps one reader per descriptor) serves the loop's waiting takes in the order
they began. A readable descriptor wakes the oldest waiting take and nothing more: the awaiting
task takes the head buffer itself once it runs, so a take cancelled before it runs has taken
nothing and the list keeps its order. While a woken take has not yet run, the descriptor is not
watched (it stays readable, and would only wake the same take again).

The reader watches a duplicate of the list's descriptor that this object owns. The library
closes its own descriptor the moment the list is freed, from whatever thread frees it; the
duplicate stays open until the reader on it has been removed on the loop's own thread, so the
loop never watches a number that the system may meanwhile have given to another file.

A Takers object refers to its loop and to nothing of the list; the list drops it as soon as no
take waits, which closes its descriptor.
"""

from __future__ import annotations

import asyncio
import collections
import os
import weakref
from typing import Deque, Optional


class Takers:
    """The takes of one event loop waiting for the buffers of one list (used on the loop's
    thread only, except for the list's release, which reaches it through
    call_soon_threadsafe)."""

    def __init__(self, loop: asyncio.AbstractEventLoop, fd: int) -> None:
        self.loop = loop
        self._fd: Optional[int] = os.dup(fd)
        # Closes the duplicate if this object is dropped without close() (a loop closed with
        # takes still waiting).
        self._closer = weakref.finalize(self, os.close, self._fd)
        self._closer.atexit = False
        self._waiting: Deque[asyncio.Future[None]] = collections.deque()
        self._woken: Optional[asyncio.Future[None]] = None
        self._reading = False
        self._error: Optional[BaseException] = None

    @property
    def idle(self) -> bool:
        """No take waits, and none has been woken without having run yet."""
        return not self._waiting and self._woken is None

    def wait(self, first: bool = False) -> asyncio.Future[None]:
        """A future done when the list may hold a buffer for this take: the oldest take's,
        or with first=True (a take that was woken and found the buffer gone) ahead of all."""
        if self._error is not None:
            raise self._error
        future: asyncio.Future[None] = self.loop.create_future()
        if first:
            self._waiting.appendleft(future)
        else:
            self._waiting.append(future)
        self._watch()
        return future

    def done(self, future: asyncio.Future[None]) -> None:
        """The take of future has run (taken its buffer or not), or ended (cancelled, failed)."""
        if self._woken is future:
            self._woken = None
        else:
            try:
                self._waiting.remove(future)
            except ValueError:
                pass
        self._watch()

    def fail(self, error: BaseException) -> None:
        """The list is gone: every waiting take raises error. On the loop's thread."""
        self._error = error
        self.close()
        pending = list(self._waiting)
        if self._woken is not None:
            pending.append(self._woken)
        self._waiting.clear()
        self._woken = None
        for future in pending:
            if not future.done():
                future.set_exception(error)

    def close(self) -> None:
        """Stop watching and close the duplicate descriptor. On the loop's thread, or once the
        loop is closed."""
        if self._fd is None:
            return
        if self._reading:
            self._reading = False
            if not self.loop.is_closed():
                self.loop.remove_reader(self._fd)
        self._fd = None
        self._closer()

    def _watch(self) -> None:
        wanted = bool(self._waiting) and self._woken is None and self._fd is not None
        if wanted and not self._reading:
            assert self._fd is not None
            self.loop.add_reader(self._fd, self._ready)
            self._reading = True
        elif not wanted and self._reading:
            assert self._fd is not None
            self._reading = False
            self.loop.remove_reader(self._fd)

    def _ready(self) -> None:
        while self._waiting:
            future = self._waiting.popleft()
            if not future.done():  # a cancelled take is skipped
                future.set_result(None)
                self._woken = future
                break
        self._watch()
