#!/usr/bin/env python3
"""Writes the ZIP fuzz corpus entries of stored members.

stored.zip is what Python's zipfile writes by default: every member stored,
sizes in the local headers. stored_longer.zip is the same with one member's
declared unpacked size cut in half, so that its data runs past it.
"""
import os
import struct
import zipfile

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "zip")

members = [
    ("[Content_Types].xml", b"<Types/>"),
    ("xl/workbook.xml", b"<workbook><sheets><sheet name=\"S\" sheetId=\"1\"/></sheets></workbook>"),
    ("xl/worksheets/sheet1.xml", b"<worksheet><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>"),
]


def write(name, cut=None):
    path = os.path.join(here, name)
    with zipfile.ZipFile(path, "w") as z:
        for member, data in members:
            info = zipfile.ZipInfo(member, date_time=(2024, 3, 5, 12, 0, 0))
            z.writestr(info, data)
    if cut is None:
        return
    raw = bytearray(open(path, "rb").read())
    member = cut.encode()
    # The unpacked size: at 22 in the local header, at 24 in the central record.
    local = raw.index(b"PK\x03\x04")
    while raw[local + 30 : local + 30 + len(member)] != member:
        local = raw.index(b"PK\x03\x04", local + 4)
    central = raw.index(b"PK\x01\x02")
    while raw[central + 46 : central + 46 + len(member)] != member:
        central = raw.index(b"PK\x01\x02", central + 4)
    size = struct.unpack_from("<I", raw, local + 22)[0] // 2
    struct.pack_into("<I", raw, local + 22, size)
    struct.pack_into("<I", raw, central + 24, size)
    open(path, "wb").write(raw)


write("stored.zip")
write("stored_longer.zip", cut="xl/workbook.xml")
