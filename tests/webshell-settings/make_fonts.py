#!/usr/bin/python3
"""Writes small test fonts with hand-picked name tables into OUTDIR.

Each is a copy of a Debian font whose "name" table is replaced, so the
server's name reading meets records it cannot pick by accident.
usage: make_fonts.py SOURCE.ttf OUTDIR
"""
import sys
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._n_a_m_e import NameRecord

WIN_EN = (3, 1, 0x409)
MAC_EN = (1, 0, 0)


def record(name_id, text, platform, encoding, lang):
    r = NameRecord()
    r.nameID, r.platformID, r.platEncID, r.langID = name_id, platform, encoding, lang
    r.string = text
    return r


CASES = {
    # id 16 only as a full-Unicode Windows record: skipped; id 1 from Mac Roman.
    "name16-win10-name1-mac.ttf": [
        record(16, "Sixteen Family", 3, 10, 0x409),
        record(1, "Café Mac", *MAC_EN),
        record(4, "Full Name", *WIN_EN),
    ],
    # NUL characters and runs of white space around and inside the words.
    "nul-and-spaces.ttf": [record(16, "\0  Spaced \0 Out\t\t Name  ", *WIN_EN)],
    # A replacement character makes id 16 unusable; id 1 is next.
    "replacement-char.ttf": [
        record(16, "Bad\ufffdName", *WIN_EN),
        record(1, "Good Name", *WIN_EN),
    ],
    # Only the first record of an id counts, in table order.
    "first-record-wins.ttf": [
        record(1, "First One", *WIN_EN),
        record(1, "Second One", *MAC_EN),
    ],
    # Nothing usable at all.
    "no-family.ttf": [record(2, "Regular", *WIN_EN), record(1, "   ", *WIN_EN)],
    # Markup in the family name stays text.
    "markup-family.ttf": [record(1, "<b>Bold & Co</b>", *WIN_EN)],
}


def main():
    src, out = sys.argv[1], sys.argv[2]
    for name, records in CASES.items():
        font = TTFont(src)
        table = font["name"]
        # Keep the table order as given (fontTools sorts on compile otherwise).
        table.names = records
        table.compile = _ordered_compile(table.compile)
        font.save(f"{out}/{name}")


def _ordered_compile(original):
    def compile(ttFont):
        import struct
        from fontTools.misc import sstruct
        from fontTools.ttLib.tables._n_a_m_e import nameRecordFormat, nameRecordSize
        names = original.__self__.names
        stringData = b""
        header = struct.pack(">HHH", 0, len(names), 6 + nameRecordSize * len(names))
        data = b""
        for r in names:
            raw = r.toBytes()
            rec = sstruct.pack(nameRecordFormat, dict(
                platformID=r.platformID, platEncID=r.platEncID, langID=r.langID,
                nameID=r.nameID, length=len(raw), offset=len(stringData)))
            data += rec
            stringData += raw
        return header + data + stringData
    return compile


if __name__ == "__main__":
    main()
