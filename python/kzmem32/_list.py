"""List: a first-in first-out list of buffers as a Python object, and the walk of every list."""

from __future__ import annotations

import asyncio
import ctypes
import math
import time
from typing import Any, Callable, Final, List as TypingList, Optional, Tuple, Type, Union, overload

from . import _checks
from ._buffer import Buffer
from ._event_loop import Takers
from ._library import BufferEnumProc, BufferHandle, ListEnumProc, ListHandle, lib
from ._registry import H, Handle, State, buffer_objects, list_objects, lock, new_address, object_for
from .stats import ListStats, list_stats
from .status import DM_ERR_BAD_LIST, KzmemError, check

# A waiting take waits in the library in slices of this many milliseconds at most, so that
# the interpreter handles signals (Ctrl-C) between them.
_WAIT_SLICE_MS: Final = 100

# What a walk's callback gets and may return: a false value other than None
# ends the walk.
BufferVisitor = Callable[[Buffer], object]
ListVisitor = Callable[["List"], object]


def _walk(start: Callable[[Any], int], proc_type: Type[Any],
          wrap: Callable[[int], Optional[H]], fn: Callable[[H], object],
          operation: str) -> None:
    # An exception raised by fn must not cross the C library: it ends the walk
    # and is raised again once the C function has returned.
    failure: TypingList[BaseException] = []

    def step(handle: int, _user_value: int) -> int:
        try:
            wrapped = wrap(handle)
            assert wrapped is not None  # the library visits live handles only
            result = fn(wrapped)
            return 1 if result is None or result else 0
        except BaseException as error:  # noqa: B902 - every exception, KeyboardInterrupt too
            failure.append(error)
            return 0

    callback = proc_type(step)
    status = start(callback)
    if failure:
        raise failure[0]
    check(status, operation)


def _list_gone(state: State) -> None:
    with lock:
        handle = state.handle
        if handle is None:
            return
        state.handle = None
        if state.holds and lib.kzDmFreeList(handle) == 0:
            _end_async_takes(state)


def _buffer_object(buffer: Union[Buffer, int, None]) -> Tuple[Optional[Buffer], Optional[int]]:
    """The object and handle of what a put was given: a Buffer, or a handle as an int (whose
    live object, if any, is found), or None (the library refuses what is no buffer)."""
    if isinstance(buffer, Buffer):
        return buffer, buffer.handle
    if buffer is None:
        return None, None
    handle = _checks.pointer(buffer, "buffer")
    found = buffer_objects.get(handle)
    if found is not None and found._state.handle == handle:
        return found, handle
    return None, handle


def _end_async_takes(state: State) -> None:
    """Under lock, after the list is freed: the takes awaiting it raise 210. A loop of this
    thread hears it at once; a loop of another thread through call_soon_threadsafe. Each
    watches a descriptor of its own, which stays open until its reader is removed."""
    takers, state.takers = state.takers, {}
    try:
        running: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
    except RuntimeError:
        running = None
    for loop, waiting in takers.items():
        error = KzmemError(DM_ERR_BAD_LIST, "take_async")
        if loop is running:
            waiting.fail(error)
            continue
        try:
            loop.call_soon_threadsafe(waiting.fail, error)
        except RuntimeError:  # the loop is closed: nothing watches the descriptor any more
            waiting.close()


class List(Handle):
    """A first-in first-out list of buffers, with up to two identifiers."""

    _registry = list_objects
    _kind = "list"

    def __init__(self, id1: Union[str, bytes, None] = None, id2: Union[str, bytes, None] = None,
                 user_value: int = 0) -> None:
        """kzDmCreateList: a new, empty list."""
        handle = ListHandle()
        check(lib.kzDmCreateList(ctypes.byref(handle), _checks.i32(user_value, "user_value"),
                                 _checks.encode(id1, "id1"), _checks.encode(id2, "id2")),
              "kzDmCreateList")
        self._start(new_address(handle), True)

    @staticmethod
    def _gone_function() -> Callable[[State], None]:
        return _list_gone

    @classmethod
    def from_handle(cls, handle: Optional[int], *, owned: bool = False) -> Optional[List]:
        """The object for a handle obtained through the C interface."""
        if handle is not None:
            _checks.pointer(handle, "handle")
        return object_for(list_objects, cls, handle, True if owned else None)

    def _put(self, operation: str, buffer: Union[Buffer, int, None]) -> None:
        with lock:
            found, handle = _buffer_object(buffer)
            check(getattr(lib, operation)(self.handle, handle), operation)
            # The list holds the buffer now; whoever takes it holds it next.
            if found is not None:
                found._state.holds = False

    def put(self, buffer: Union[Buffer, int, None]) -> None:
        """Application side: queue a buffer the application holds (205 otherwise). The
        object no longer holds the buffer: closing or dropping it frees nothing."""
        self._put("kzDmPutBufferToList", buffer)

    def put_for_driver(self, buffer: Union[Buffer, int, None]) -> None:
        """Driver side: queue a buffer the driver holds (205 otherwise)."""
        self._put("drvDmPutBufferToListForDriver", buffer)

    def _take(self, operation: str, holds: bool) -> Optional[Buffer]:
        handle = BufferHandle()
        check(getattr(lib, operation)(self.handle, ctypes.byref(handle)), operation)
        return object_for(buffer_objects, Buffer, handle.value, holds)

    def _wait(self, operation: str, timeout: Optional[float], holds: bool) -> Optional[Buffer]:
        # The wait happens in the library without the interpreter's lock, in slices, so that
        # a signal (Ctrl-C) is handled between them rather than at the end of the wait.
        limit = _checks.timeout_seconds(timeout)
        state = self._state
        list_handle = self.handle
        deadline = None if limit is None else time.monotonic() + limit
        while True:
            if deadline is None:
                milliseconds = _WAIT_SLICE_MS
            else:
                left = math.ceil((deadline - time.monotonic()) * 1000)
                milliseconds = max(0, min(_WAIT_SLICE_MS, left))
            handle = BufferHandle()
            check(getattr(lib, operation)(list_handle, milliseconds, ctypes.byref(handle)),
                  operation)
            if handle.value:
                return object_for(buffer_objects, Buffer, handle.value, holds)
            if deadline is not None and time.monotonic() >= deadline:
                return None
            if state.handle != list_handle:  # freed through this object between two slices
                raise KzmemError(DM_ERR_BAD_LIST, operation)

    @overload
    def take(self, timeout: None) -> Buffer: ...

    @overload
    def take(self, timeout: float = ...) -> Optional[Buffer]: ...

    def take(self, timeout: Optional[float] = 0) -> Optional[Buffer]:
        """Application side: the head buffer, now the application's and held by the object
        returned; None when empty.

        With a timeout (seconds; None waits without limit, and then never returns None) the
        call waits for a buffer to arrive and returns None only once the time has passed.
        Other Python threads run meanwhile, and Ctrl-C interrupts the wait within a tenth of
        a second. Raises KzmemError 210 also when the list is freed while the call waits."""
        if timeout == 0:
            return self._take("kzDmGetBufferFromList", True)
        return self._wait("kzDmWaitBufferFromList", timeout, True)

    @overload
    def take_for_driver(self, timeout: None) -> Buffer: ...

    @overload
    def take_for_driver(self, timeout: float = ...) -> Optional[Buffer]: ...

    def take_for_driver(self, timeout: Optional[float] = 0) -> Optional[Buffer]:
        """Driver side: the head buffer, now the driver's; None when empty. Only the
        application frees buffers: the driver queues it again with put_for_driver().
        The timeout waits as for take()."""
        if timeout == 0:
            return self._take("drvDmGetBufferFromListForDriver", False)
        return self._wait("drvDmWaitBufferFromListForDriver", timeout, False)

    @property
    def event_fd(self) -> int:
        """The list's event descriptor: readable exactly while the list holds a buffer, the
        same on every call, owned by the library and closed when the list is freed. Watch
        it (select, poll, an event loop), never read, write or close it, and stop watching
        it before the list is freed."""
        fd = ctypes.c_int32()
        check(lib.kzDmGetListEventFd(self.handle, ctypes.byref(fd)), "kzDmGetListEventFd")
        return fd.value

    def fileno(self) -> int:
        """The event descriptor, so that select() and selectors take the list itself."""
        return self.event_fd

    async def take_async(self) -> Buffer:
        """Application side: await the head buffer on the running asyncio loop, which
        watches the list's event descriptor meanwhile and runs on.

        Takes awaiting one list on one loop get its buffers in the order they began. The
        buffer is taken by the awaiting task itself once it runs, so a take cancelled while
        it waits (asyncio.wait_for's timeout, a supervisor) has taken nothing, and the list
        keeps its order. Freeing the list, from any thread, makes every waiting take raise
        KzmemError 210."""
        loop = asyncio.get_running_loop()
        state = self._state
        with lock:
            existing = state.takers.get(loop)
        if existing is None or existing.idle:  # nobody of this loop waits before this take
            buffer = self.take()
            if buffer is not None:
                return buffer
        takers = self._takers_of(loop)
        try:
            first = False
            while True:
                waiting = takers.wait(first)
                try:
                    await waiting
                    buffer = self.take()
                finally:
                    takers.done(waiting)
                if buffer is not None:
                    return buffer
                first = True  # taken by another consumer first: wait on, at the head
        finally:
            with lock:
                if takers.idle:
                    if state.takers.get(loop) is takers:
                        del state.takers[loop]
                    takers.close()

    def _takers_of(self, loop: asyncio.AbstractEventLoop) -> Takers:
        state = self._state
        with lock:
            fd = self.event_fd
            # A loop closed while takes waited keeps no entry (nor itself alive through it).
            for closed in [other for other in state.takers if other.is_closed()]:
                state.takers.pop(closed).close()
            takers = state.takers.get(loop)
            if takers is None:
                takers = state.takers[loop] = Takers(loop, fd)
            return takers

    def peek(self) -> Optional[Buffer]:
        """The head buffer, left queued; None when empty."""
        handle = BufferHandle()
        check(lib.kzDmPeekBufferFromList(self.handle, ctypes.byref(handle)),
              "kzDmPeekBufferFromList")
        return object_for(buffer_objects, Buffer, handle.value, None)

    @property
    def count(self) -> int:
        value = ctypes.c_uint32()
        check(lib.kzDmGetListCount(self.handle, ctypes.byref(value)), "kzDmGetListCount")
        return value.value

    def stats(self, reset: bool = False) -> ListStats:
        """The list's statistics; reset=True starts its counters again from this read."""
        return list_stats(self.handle, reset)

    @property
    def ids(self) -> Tuple[str, str]:
        """The two identifiers; an absent one reads back as ''."""
        first = ctypes.create_string_buffer(256)
        second = ctypes.create_string_buffer(256)
        check(lib.kzDmGetListIds(self.handle, first, len(first), second, len(second)),
              "kzDmGetListIds")
        return (first.value.decode("utf-8", "replace"), second.value.decode("utf-8", "replace"))

    def for_each_buffer(self, fn: BufferVisitor) -> None:
        """Call fn(buffer) for every queued buffer, head first; a return of False (or any
        false value but None) ends the walk. fn must not change this list, except by taking
        the buffer it was handed. What fn raises ends the walk and is raised here."""
        _walk(lambda proc: int(lib.kzDmEnumBuffers(self.handle, proc, 0)), BufferEnumProc,
              lambda handle: object_for(buffer_objects, Buffer, handle, None), fn,
              "kzDmEnumBuffers")

    def buffers(self) -> TypingList[Buffer]:
        """The queued buffers, head first, as a list."""
        found: TypingList[Buffer] = []
        self.for_each_buffer(found.append)
        return found

    def free(self) -> None:
        """Free the list now: KzmemError 211 while it holds buffers."""
        with lock:
            check(lib.kzDmFreeList(self.handle), "kzDmFreeList")
            self._detach()
            _end_async_takes(self._state)

    def close(self) -> None:
        """Free the list if this object owns it and it is empty; one that still holds buffers
        stays alive, and so do they. Either way this object is closed afterwards."""
        with lock:
            state = self._state
            if state.handle is None:
                return
            freed = state.holds and lib.kzDmFreeList(state.handle) == 0
            self._detach()
            if freed:
                _end_async_takes(state)

    def __repr__(self) -> str:
        handle = self._state.handle
        if handle is None:
            return "<kzmem32.List closed>"
        try:
            return "<kzmem32.List 0x%x %r: %d buffers>" % (handle, self.ids, self.count)
        except (KzmemError, ValueError) as error:
            return "<kzmem32.List 0x%x: %s>" % (handle, getattr(error, "name", error))


def for_each_list(fn: ListVisitor) -> None:
    """Call fn(list) for every live list, newest first; a return of False ends the walk.
    What fn raises ends the walk and is raised here. A list released by another thread
    during the walk may be left out."""
    # The library's walk holds the registry's lock while it calls back, and a thread that
    # closes a list holds this binding's lock while it waits for that one: the callback
    # must take no lock of ours. It only notes the handles; they are made objects, and fn
    # called, once the library's walk has returned (and with it the registry's lock).
    handles: TypingList[int] = []

    def note(handle: int, _user_value: int) -> int:
        handles.append(handle)
        return 1

    callback = ListEnumProc(note)
    check(lib.kzDmEnumLists(callback, 0), "kzDmEnumLists")
    for handle in handles:
        count = ctypes.c_uint32()
        if lib.kzDmGetListCount(handle, ctypes.byref(count)) != 0:
            continue  # released since the walk saw it
        found = object_for(list_objects, List, handle, None)
        if found is None:
            continue
        result = fn(found)
        if result is not None and not result:
            return


def lists() -> TypingList[List]:
    """Every live list, newest first."""
    found: TypingList[List] = []
    for_each_list(found.append)
    return found
