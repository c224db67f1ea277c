"""What a type checker must see of the Python binding; checked by `mypy --strict`, never run.

Every line fails the check if the binding's types have a hole again: a result typed Any, or
Optional where the call never returns None, or an argument type that takes anything (the
ignores below must be needed, or --strict reports them as unused).
"""

from typing import Any, Optional, assert_type

import numpy
import numpy.typing

import kzmem32
import kzmem32.share


def results(filled: kzmem32.List, buffer: kzmem32.Buffer) -> None:
    assert_type(filled.take(timeout=None), kzmem32.Buffer)
    assert_type(filled.take_for_driver(timeout=None), kzmem32.Buffer)
    assert_type(filled.take(), Optional[kzmem32.Buffer])
    assert_type(filled.take(timeout=0.5), Optional[kzmem32.Buffer])
    assert_type(filled.take_for_driver(0.5), Optional[kzmem32.Buffer])
    assert_type(filled.peek(), Optional[kzmem32.Buffer])
    assert_type(buffer.view(), memoryview)
    assert_type(buffer.array(), numpy.typing.NDArray[numpy.unsignedinteger[Any]])
    assert_type(buffer.array(valid=True), numpy.typing.NDArray[numpy.unsignedinteger[Any]])
    assert_type(buffer.array(dtype=numpy.int16), numpy.typing.NDArray[numpy.int16])
    assert_type(buffer.array(dtype=numpy.dtype(numpy.float32)),
                numpy.typing.NDArray[numpy.float32])


async def awaited(filled: kzmem32.List) -> None:
    assert_type(await filled.take_async(), kzmem32.Buffer)


def arguments(buffer: kzmem32.Buffer) -> None:
    buffer.copy_in(b"\0\0")
    buffer.copy_in(bytearray(4))
    buffer.copy_in(memoryview(b"\0\0"))
    buffer.copy_in(numpy.zeros(4, dtype=numpy.uint16))
    buffer.copy_in(42)  # type: ignore[arg-type]
    buffer.copy_in("text")  # type: ignore[arg-type]
    buffer.copy_in(None)  # type: ignore[arg-type]


def shared(segment: kzmem32.share.Segment) -> None:
    assert_type(segment.take("filled", timeout=None), kzmem32.share.SharedBuffer)
    assert_type(segment.take(0, 0.5), Optional[kzmem32.share.SharedBuffer])
    assert_type(segment.alloc(2, None), kzmem32.share.SharedBuffer)
    assert_type(segment.alloc(2), Optional[kzmem32.share.SharedBuffer])
    assert_type(segment.places()[0].place, kzmem32.share.Place)
