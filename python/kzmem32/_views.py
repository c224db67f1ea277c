"""Counting the views of a buffer's sample memory, through the cycle collector too.

Sample memory is never freed while a view of it exists (a memoryview from view(), a numpy
array from array(), or anything made from them). close(), free(), resize() and release()
refuse with BufferError while one does. An object collected while views of its memory live
on (the views and the object in one reference cycle, found by the cycle collector) has its
free deferred until the last of those views is gone.
"""

from __future__ import annotations

import gc
import sys
from typing import Dict, Final, List as TypingList

from ._library import lib
from ._registry import State, lock


def free_when_unseen(state: State) -> None:
    """Under lock: free the buffer whose free waits for its views, once none is left."""
    if state.free_pending and state.views == 0:
        handle, state.free_pending = state.free_pending, 0
        lib.kzDmFreeBuffer(handle)


# While the cycle collector runs, a finaliser of one unreachable object may still read the
# views that other unreachable objects hold: a view's guard found unreachable is kept (it
# resurrects itself here) and looked at again once the collection is over.
_collecting = False
_graveyard: TypingList[ViewGuard] = []


class ViewGuard:
    """Lives exactly as long as one block of sample memory handed out by view() or array()
    (the ctypes array every view of that call refers to), and counts it on the buffer."""

    __slots__ = ("state", "counted")

    def __init__(self, state: State) -> None:
        self.counted = False
        self.state = state
        state.views += 1
        self.counted = True

    def __del__(self) -> None:
        try:
            if not getattr(self, "counted", False):
                return
            if _collecting:
                _graveyard.append(self)
                return
            _view_gone(self.state)
        except Exception:  # noqa: BLE001 - nothing may escape a finaliser, least of all at exit
            pass


def _view_gone(state: State) -> None:
    with lock:
        state.views -= 1
        free_when_unseen(state)


def _alone() -> int:
    """sys.getrefcount() of a guard that nothing but the graveyard's sweep refers to."""
    probe = ViewGuard(State(0, False))
    probe.counted = False
    keep = [probe]
    del probe
    guard = keep.pop()
    return sys.getrefcount(guard)


_ALONE: Final = _alone()


def _on_collection(phase: str, _info: Dict[str, int]) -> None:
    global _collecting
    if phase == "start":
        _collecting = True
        return
    _collecting = False
    survivors: TypingList[ViewGuard] = []
    while _graveyard:
        guard = _graveyard.pop()
        if sys.getrefcount(guard) > _ALONE:  # its memory is referred to again: not gone
            survivors.append(guard)
        else:
            _view_gone(guard.state)
    _graveyard.extend(survivors)


gc.callbacks.append(_on_collection)
