#!/usr/bin/env python3
"""Writes a text-layer PDF of N pages (300 by default) for timing the text layer against
pdftotext, laid out the way TeX and office programs write their text:

    bench/make_text_pdf.py /tmp/large.pdf [pages]
    bench/vs_pdftotext.sh /tmp/large.pdf

Each page holds about 45 lines of words from a fixed vocabulary (the same file every run): most
lines in TJ arrays with kerning and word gaps as offsets and no space glyphs, some lines in a
composite font (Identity-H with a ToUnicode map), a heading in a WinAnsi font, and a footer in a
form painted on every page. Four fonts with widths and ToUnicode maps are shared by all pages;
the pages, fonts and maps sit in object streams, the content streams are Flate-compressed, and
the cross-reference table is a stream.
"""
import random
import sys
import zlib

WORDS = ("the of and to in is that for it as with was on be by this are from or have an which not "
         "at but they his her all were when there can been has more one if their will would other "
         "about into than its only some could these two may first then do any like my now over such "
         "our man me even most made after also did many before must through back years where much "
         "your way well down should because each just those people how too little state good very "
         "make world still own see men work long get here between both life being under never day "
         "same another know while last might us great old year off come since against go came right "
         "used take three states himself few house use during without again place american around "
         "however home small found thought went say part once general high upon school every "
         "document invoice receipt total amount payment account balance statement reference").split()


def cmap_program(pairs, two_byte):
    """A ToUnicode CMap mapping each (code, text) pair; codes of one or two bytes."""
    width = 4 if two_byte else 2
    space = "<0000> <FFFF>" if two_byte else "<00> <FF>"
    lines = ["/CIDInit /ProcSet findresource begin 12 dict begin begincmap",
             "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def",
             "/CMapName /Adobe-Identity-UCS def /CMapType 2 def",
             f"1 begincodespacerange {space} endcodespacerange"]
    for i in range(0, len(pairs), 100):
        block = pairs[i:i + 100]
        lines.append(f"{len(block)} beginbfchar")
        for code, text in block:
            lines.append(f"<{code:0{width}X}> <{ord(text):04X}>")
        lines.append("endbfchar")
    lines += ["endcmap", "CMapName currentdict /CMap defineresource pop", "end", "end"]
    return "\n".join(lines).encode()


def pdf_string(s):
    return "(" + s.replace("\\", "\\\\").replace("(", "\\(").replace(")", "\\)") + ")"


def width_of(c):
    """A plausible glyph width in thousandths of an em, fixed per character."""
    if c == " ":
        return 250
    if c in "il.,;:'|!":
        return 280
    if c in "mwMW":
        return 830
    if c.isupper() or c.isdigit():
        return 640
    return 500 + (ord(c) * 7) % 90


def tj_line(rnd, words):
    """A TJ array: words as strings split at a kerning point, word gaps as offsets."""
    parts = []
    for k, w in enumerate(words):
        if len(w) > 3 and rnd.random() < 0.5:
            cut = rnd.randrange(1, len(w) - 1)
            parts.append(pdf_string(w[:cut]))
            parts.append(str(rnd.choice((-15, -20, 25, 30))))
            parts.append(pdf_string(w[cut:]))
        else:
            parts.append(pdf_string(w))
        if k + 1 < len(words):
            parts.append(str(-333 - rnd.randrange(0, 60)))
    return "[" + " ".join(parts) + "] TJ"


def main():
    out = sys.argv[1]
    pages = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rnd = random.Random(20)
    chars = sorted(set("".join(WORDS) + " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,;:-()"))
    # Simple fonts: codes are the characters themselves; the composite font's codes are the
    # glyph numbers 3, 4, ... in the order of `chars`.
    gid = {c: 3 + i for i, c in enumerate(chars)}

    objs = {}   # number -> bytes (put in object streams unless in `streams`)
    streams = {}  # number -> (dict text, data bytes)
    objs[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
    fonts = {}
    simple_widths = "[" + " ".join(str(width_of(chr(c))) for c in range(32, 127)) + "]"
    for name, num, base in (("F1", 5, "NimbusRoman-Regular"), ("F2", 7, "NimbusRoman-Italic")):
        objs[num] = (f"<< /Type /Font /Subtype /Type1 /BaseFont /ABCDEF+{base} /FirstChar 32 /LastChar 126 "
                     f"/Widths {simple_widths} /Encoding /WinAnsiEncoding /ToUnicode {num + 1} 0 R >>").encode()
        streams[num + 1] = ("", cmap_program([(ord(c), c) for c in chars], False))
        fonts[name] = num
    objs[9] = (f"<< /Type /Font /Subtype /TrueType /BaseFont /Arial-BoldMT /FirstChar 32 /LastChar 126 "
               f"/Widths {simple_widths} /Encoding /WinAnsiEncoding >>").encode()
    fonts["F3"] = 9
    w_array = " ".join(f"{gid[c]} [{width_of(c)}]" for c in chars)
    objs[11] = (b"<< /Type /Font /Subtype /Type0 /BaseFont /GHIJKL+LiberationSans /Encoding /Identity-H "
                b"/DescendantFonts [13 0 R] /ToUnicode 12 0 R >>")
    streams[12] = ("", cmap_program([(gid[c], c) for c in chars], True))
    objs[13] = (f"<< /Type /Font /Subtype /CIDFontType2 /BaseFont /GHIJKL+LiberationSans /CIDSystemInfo "
                f"<< /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /DW 1000 /W [{w_array}] >>").encode()
    fonts["F4"] = 11
    font_dict = " ".join(f"/{n} {num} 0 R" for n, num in fonts.items())
    objs[14] = f"<< /Font << {font_dict} >> /XObject << /Foot 15 0 R >> >>".encode()
    streams[15] = ("/Type /XObject /Subtype /Form /BBox [0 0 612 60] /Resources << /Font << /F2 7 0 R >> >>",
                   b"BT /F2 8 Tf 72 30 Td (Generated for the text-layer benchmark: the same footer on every page.) Tj ET")

    first_page = 100
    kids = " ".join(f"{first_page + 2 * i} 0 R" for i in range(pages))
    objs[2] = f"<< /Type /Pages /Kids [{kids}] /Count {pages} /MediaBox [0 0 612 792] >>".encode()
    for i in range(pages):
        lines = [f"BT /F3 14 Tf 72 740 Td (Chapter {i // 10 + 1}, page {i + 1}) Tj ET", "BT /F1 10 Tf 72 716 Td 12 TL"]
        for k in range(45):
            words = [rnd.choice(WORDS) for _ in range(rnd.randrange(9, 14))]
            if k % 9 == 8:
                hexed = "".join(f"{gid[c]:04X}" for c in " ".join(words))
                lines.append(f"/F4 10 Tf <{hexed[:4 * 60]}> Tj T* /F1 10 Tf")
            elif k % 7 == 3:
                lines.append(f"/F2 10 Tf {tj_line(rnd, words)} T* /F1 10 Tf")
            else:
                lines.append(f"{tj_line(rnd, words)} T*")
        lines.append("ET q 1 0 0 1 0 0 cm /Foot Do Q")
        content = "\n".join(lines).encode()
        objs[first_page + 2 * i] = (f"<< /Type /Page /Parent 2 0 R /Resources 14 0 R /Contents "
                                    f"{first_page + 2 * i + 1} 0 R >>").encode()
        streams[first_page + 2 * i + 1] = ("", content)

    # Layout: the header, the streams as objects of their own, then object streams of 100
    # objects each, then a cross-reference stream.
    data = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    where = {}  # number -> (1, offset) or (2, object stream number, index)
    for num in sorted(streams):
        entries, body = streams[num]
        packed = zlib.compress(body, 6)
        where[num] = (1, len(data))
        data += (f"{num} 0 obj\n<< {entries} /Length {len(packed)} /Filter /FlateDecode >>\nstream\n").encode()
        data += packed + b"\nendstream\nendobj\n"
    plain = sorted(objs)
    next_num = max(list(objs) + list(streams)) + 1
    for start in range(0, len(plain), 100):
        group = plain[start:start + 100]
        head, body = [], bytearray()
        for k, num in enumerate(group):
            head.append(f"{num} {len(body)}")
            body += objs[num] + b"\n"
            where[num] = (2, next_num, k)
        head_bytes = (" ".join(head) + "\n").encode()
        packed = zlib.compress(head_bytes + bytes(body), 6)
        where[next_num] = (1, len(data))
        data += (f"{next_num} 0 obj\n<< /Type /ObjStm /N {len(group)} /First {len(head_bytes)} "
                 f"/Length {len(packed)} /Filter /FlateDecode >>\nstream\n").encode()
        data += packed + b"\nendstream\nendobj\n"
        next_num += 1
    xref_num = next_num
    where[xref_num] = (1, len(data))
    size = xref_num + 1
    rows = bytearray()
    for num in range(size):
        e = where.get(num)
        if e is None:
            rows += bytes([0]) + (0).to_bytes(4, "big") + (65535 if num == 0 else 0).to_bytes(2, "big")
        elif e[0] == 1:
            rows += bytes([1]) + e[1].to_bytes(4, "big") + (0).to_bytes(2, "big")
        else:
            rows += bytes([2]) + e[1].to_bytes(4, "big") + e[2].to_bytes(2, "big")
    packed = zlib.compress(bytes(rows), 6)
    xref_at = len(data)
    data += (f"{xref_num} 0 obj\n<< /Type /XRef /Size {size} /W [1 4 2] /Root 1 0 R /Length {len(packed)} "
             f"/Filter /FlateDecode >>\nstream\n").encode()
    data += packed + b"\nendstream\nendobj\n"
    data += f"startxref\n{xref_at}\n%%EOF\n".encode()
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
