"""The objects of handles: one live Python object per handle, what it holds, and the one lock.

Custody is tracked by the objects themselves. A Buffer holds its buffer when it made it or
took it from a list with take(); putting it on a list (put() or put_for_driver()) hands the
buffer over, and the object then holds it no longer, even though it stays usable. Only an
object that holds its buffer frees it, by close(), by leaving its with-block, or when it is
collected; a queued buffer, or one with the driver, is left alone for the party that holds
it. The library's own answer to who holds a buffer never decides a free: another thread may
have taken the same buffer a moment ago. Objects that merely name a buffer or list (what
peek() and the walks hand out) hold nothing. A List is freed only when it is empty.

One handle has at most one live Python object: taking a buffer back from a list returns the
very object that was put there, if it still exists, and that object holds the buffer again.

Every object's state (its handle, whether it holds its buffer, its views) changes under one
lock, so objects may be shared between threads.
"""

from __future__ import annotations

import asyncio
import ctypes
import threading
import weakref
from typing import TYPE_CHECKING, Any, Callable, Dict, Optional, Type, TypeVar

from ._event_loop import Takers

if TYPE_CHECKING:
    from ._buffer import Buffer
    from ._list import List

# The lock of every object's state and of the registries. Re-entrant: a finaliser may run on
# a thread that holds it already (a collection started inside a locked section).
lock = threading.RLock()
buffer_objects: weakref.WeakValueDictionary[int, Buffer] = weakref.WeakValueDictionary()
list_objects: weakref.WeakValueDictionary[int, List] = weakref.WeakValueDictionary()

H = TypeVar("H", bound="Handle")


class State:
    """What an object knows of its handle, kept apart from the object so that its finaliser
    can act on it after the object is gone. Changed under lock only."""

    __slots__ = ("handle", "holds", "views", "free_pending", "takers")

    def __init__(self, handle: int, holds: bool) -> None:
        self.handle: Optional[int] = handle  # None once the object is closed
        self.holds = holds  # the object holds the handle: it frees it when done
        self.views = 0  # blocks of sample memory handed out and not yet gone
        self.free_pending = 0  # a buffer to free once views is 0
        self.takers: Dict[asyncio.AbstractEventLoop, Takers] = {}


def object_for(registry: weakref.WeakValueDictionary[int, H], cls: Type[H],
               handle: Optional[int], holds: Optional[bool]) -> Optional[H]:
    """The one object for handle: the live one, or a new one. holds, unless None, is whether
    the object holds the handle from now on (a take's object does, a driver's take's does
    not); None leaves a live object as it is and makes a new one that holds nothing."""
    if not handle:
        return None
    with lock:
        existing = registry.get(handle)
        if existing is not None and existing._state.handle == handle:
            if holds is not None:
                existing._state.holds = holds
            return existing
        made = cls.__new__(cls)
        made._start(handle, bool(holds))
        return made


def new_address(handle: ctypes.c_void_p) -> int:
    """The address a successful allocation wrote; the library never reports success with null."""
    if not handle.value:
        raise RuntimeError("the library reported success and wrote a null handle")
    return handle.value


def new_object(made: Optional[H]) -> H:
    """The object of a handle just allocated (never null)."""
    if made is None:
        raise RuntimeError("the library reported success and wrote a null handle")
    return made


class Handle:
    """What buffers and lists share: the handle, whether the object holds it, closing."""

    _registry: weakref.WeakValueDictionary[int, Any]
    _kind = ""
    _state: State
    _finalizer: weakref.finalize

    def _start(self, handle: int, holds: bool) -> None:
        """Called under lock, or before anyone else can see the object."""
        state = State(handle, holds)
        self._state = state
        self._finalizer = weakref.finalize(self, self._gone_function(), state)
        # At exit the process's memory goes with it; a finaliser then would only free what
        # some late code may still use.
        self._finalizer.atexit = False
        with lock:
            self._registry[handle] = self

    @staticmethod
    def _gone_function() -> Callable[[State], None]:
        raise NotImplementedError

    def _detach(self) -> int:
        """Under lock: close this object without freeing anything."""
        state = self._state
        handle = self.handle
        state.handle = None
        state.holds = False
        self._finalizer.detach()
        if self._registry.get(handle) is self:
            del self._registry[handle]
        return handle

    @property
    def handle(self) -> int:
        """The C handle, an int; raises ValueError once closed."""
        handle = self._state.handle
        if handle is None:
            raise ValueError("operation on a closed %s" % self._kind)
        return handle

    # ctypes passes the object itself wherever the C function wants its handle.
    @property
    def _as_parameter_(self) -> ctypes.c_void_p:
        return ctypes.c_void_p(self.handle)

    @property
    def closed(self) -> bool:
        return self._state.handle is None

    @property
    def owned(self) -> bool:
        """Whether this object holds its handle now, so that close() frees it."""
        state = self._state
        return state.handle is not None and state.holds

    def release(self) -> int:
        """Give up the handle: return it and close this object without freeing anything."""
        with lock:
            return self._detach()

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: H) -> H:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
