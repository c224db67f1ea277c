"""The buffer and list classes under the module name they had before the package was split.

New code imports them from the package itself (``kzmem32.Buffer``); this module keeps
``from kzmem32.objects import Buffer`` and the like working for code written against the
earlier layout.
"""

from ._buffer import Buffer, Custody, Stamp
from ._library import DM_IN_DRIVER, DM_WAIT_FOREVER, DM_ZEROINIT
from ._list import BufferVisitor, List, ListVisitor, for_each_list, lists
from .status import version

__all__ = [
    "Buffer", "Custody", "Stamp", "List", "BufferVisitor", "ListVisitor", "for_each_list", "lists",
    "version", "DM_ZEROINIT", "DM_IN_DRIVER", "DM_WAIT_FOREVER",
]
