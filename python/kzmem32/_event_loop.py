"""Awaiting the buffers of a list on an asyncio event loop, through the list's event descriptor.

The descriptor polls readable exactly while the list holds a buffer. One reader per list and
loop (asyncio keeps one reader per descriptor) serves the loop's waiting takes in the order they
began: while the descriptor is readable and a take waits, the head buffer is taken for the oldest
one. Another consumer (a thread, the driver side) may take the buffer first; the take then waits
on.
"""

from __future__ import annotations

import asyncio
import collections
from typing import TYPE_CHECKING, Callable, Deque, Optional

if TYPE_CHECKING:
    from .objects import Buffer


class Takers:
    """The takes of one event loop waiting for the buffers of one list."""

    def __init__(self, loop: asyncio.AbstractEventLoop, fd: int,
                 take: Callable[[], Optional[Buffer]]) -> None:
        self.loop = loop
        self.fd = fd
        self._take = take
        self._waiting: Deque[asyncio.Future[Buffer]] = collections.deque()
        self._reading = False

    @property
    def busy(self) -> bool:
        return bool(self._waiting)

    def add(self) -> asyncio.Future[Buffer]:
        future: asyncio.Future[Buffer] = self.loop.create_future()
        self._waiting.append(future)
        if not self._reading:
            self.loop.add_reader(self.fd, self._serve)
            self._reading = True
        return future

    def discard(self, future: asyncio.Future[Buffer]) -> None:
        """A take that ends without its buffer (cancelled): forgotten, and the reader removed
        once nobody waits, so the loop does not watch a descriptor for no one."""
        try:
            self._waiting.remove(future)
        except ValueError:
            pass
        if not self._waiting:
            self._stop()

    def fail(self, error: BaseException) -> None:
        """The list is gone: every waiting take raises error."""
        self._stop()
        while self._waiting:
            future = self._waiting.popleft()
            if not future.done():
                future.set_exception(error)

    def _serve(self) -> None:
        while self._waiting:
            future = self._waiting[0]
            if future.done():  # cancelled while it waited
                self._waiting.popleft()
                continue
            try:
                buffer = self._take()
            except Exception as error:  # noqa: BLE001 - handed to the waiting takes
                self.fail(error)
                return
            if buffer is None:
                break  # taken by someone else first; wait for the next one
            self._waiting.popleft()
            future.set_result(buffer)
        if not self._waiting:
            self._stop()

    def _stop(self) -> None:
        if self._reading:
            self._reading = False
            self.loop.remove_reader(self.fd)
