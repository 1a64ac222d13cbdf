#!/usr/bin/python3
"""Writes the seed corpora of the platform fuzz targets into fuzz/corpus/<target>/.

verify_buffer seeds are records of tests/flatbuffers/verify_test.fbs built with the
FlatBuffers Python builder (slot numbers are the schema's field ids, the deprecated
"retired" field keeping id 1).
"""

import os

import flatbuffers

HERE = os.path.dirname(os.path.abspath(__file__))

# Node field ids
NAME, RETIRED, BODY_TYPE, BODY, CHILDREN, TAGS, ITEMS_TYPE, ITEMS, POINT, CHILD, DATA = range(11)
LEAF, COUNTER, POINT_MEMBER, NOTE = 1, 2, 3, 4


def offsets_vector(b, offsets):
    b.StartVector(4, len(offsets), 4)
    for offset in reversed(offsets):
        b.PrependUOffsetTRelative(offset)
    return b.EndVector()


def bytes_vector(b, values):
    b.StartVector(1, len(values), 1)
    for value in reversed(values):
        b.PrependUint8(value)
    return b.EndVector()


def leaf(b, text):
    s = b.CreateString(text)
    b.StartObject(1)
    b.PrependUOffsetTRelativeSlot(0, s, 0)
    return b.EndObject()


def counter(b, n):
    b.StartObject(1)
    b.PrependInt32Slot(0, n, 0)
    return b.EndObject()


def point(b, x, y):
    b.Prep(4, 8)
    b.PrependInt32(y)
    b.PrependInt32(x)
    return b.Offset()


def node(b, name=None, body=None, children=None, tags=None, items=None, child=None, data=None):
    name_offset = b.CreateString(name) if name is not None else None
    b.StartObject(11)
    if name_offset is not None:
        b.PrependUOffsetTRelativeSlot(NAME, name_offset, 0)
    if body is not None:
        b.PrependUint8Slot(BODY_TYPE, body[0], 0)
        b.PrependUOffsetTRelativeSlot(BODY, body[1], 0)
    for slot, value in ((CHILDREN, children), (TAGS, tags), (CHILD, child), (DATA, data)):
        if value is not None:
            b.PrependUOffsetTRelativeSlot(slot, value, 0)
    if items is not None:
        b.PrependUOffsetTRelativeSlot(ITEMS_TYPE, items[0], 0)
        b.PrependUOffsetTRelativeSlot(ITEMS, items[1], 0)
    return b.EndObject()


def full_record():
    b = flatbuffers.Builder(0)
    shared = b.CreateString("shared")
    members = [(LEAF, leaf(b, "leaf")), (COUNTER, counter(b, 7)), (NOTE, b.CreateString("note \u2026"))]
    items_type = bytes_vector(b, [kind for kind, _ in members])
    items = offsets_vector(b, [offset for _, offset in members])
    grandchild = node(b, "grandchild")
    children = offsets_vector(b, [node(b, "first"), node(b, "second", child=grandchild)])
    tags = offsets_vector(b, [shared, b.CreateString("\U0001f600"), shared])
    body = (LEAF, leaf(b, "body"))
    data = bytes_vector(b, [1, 2, 3])
    root = node(b, "root", body=body, children=children, tags=tags, items=(items_type, items), data=data)
    b.Finish(root, file_identifier=b"PTVN")
    return bytes(b.Output())


def point_union():
    b = flatbuffers.Builder(0)
    p = point(b, 3, 4)
    b.Finish(node(b, "point", body=(POINT_MEMBER, p)), file_identifier=b"PTVN")
    return bytes(b.Output())


def chain(depth):
    b = flatbuffers.Builder(0)
    current = node(b, "bottom")
    for _ in range(depth - 1):
        current = node(b, child=current)
    b.Finish(current)
    return bytes(b.Output())


def write(target, name, data):
    with open(os.path.join(HERE, "corpus", target, name), "wb") as f:
        f.write(data)


def main():
    write("verify_buffer", "full", full_record())
    write("verify_buffer", "point_union", point_union())
    write("verify_buffer", "chain", chain(10))
    # base64: the first byte picks the alphabet (even: standard, odd: URL-safe).
    write("base64_decode", "standard", b"\x00Zm9vYmFy+/8")
    write("base64_decode", "url_safe", b"\x01Zm9vYmE-_w")
    write("log_filter", "default",
          b"warn,mesh_vpn=info,netstack_brastack::tcp::delivery=info,"
          b"relay_lib::transport::quic_client=info,relay_lib::circuit::session_verification=debug")
    write("log_filter", "bare", b"TRACE, a::b ,c=off")
    write("log_escape", "controls", b"line\nforged\r\t\x00\x7f \x1b[2J \xc2\x9b" b"0m \x9b caf\xc3\xa9 \xed\xa0\x80")


if __name__ == "__main__":
    main()
