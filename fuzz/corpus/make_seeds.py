#!/usr/bin/env python3
# Writes the seed inputs of the text-layer and picture fuzz targets (fuzz/corpus/pdf_text_fuzz/
# and fuzz/corpus/pdf_image_fuzz/): a handful of tiny inputs, one per road through the code.
# Run from anywhere: python3 fuzz/corpus/make_seeds.py
import os
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def pdf(objects, trailer="/Root 1 0 R", startxref_delta=0, prev_self=False):
    """A classic-table PDF of (number, body) objects; bodies are bytes."""
    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for num, body in objects:
        offsets[num] = len(out)
        out += b"%d 0 obj\n" % num + body + b"\nendobj\n"
    xref = len(out)
    size = max(offsets) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % size
    for n in range(1, size):
        if n in offsets:
            out += b"%010d 00000 n \n" % offsets[n]
        else:
            out += b"0000000000 00000 f \n"
    extra = b" /Prev %d" % xref if prev_self else b""
    out += b"trailer\n<< /Size %d %s%s >>\nstartxref\n%d\n%%%%EOF\n" % (size, trailer.encode(), extra,
                                                                    xref + startxref_delta)
    return bytes(out)


def stream(entries, data, flate=False):
    if flate:
        data = zlib.compress(data)
        entries += b" /Filter /FlateDecode"
    return b"<< /Length %d %s >>\nstream\n" % (len(data), entries) + data + b"\nendstream"


def page_doc(content, flate=False):
    return [
        (1, b"<< /Type /Catalog /Pages 2 0 R >>"),
        (2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>"),
        (3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> "
            b"/Contents 4 0 R >>"),
        (4, stream(b"", content, flate)),
        (5, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"),
    ]


def text_seeds():
    hello = b"BT /F1 12 Tf 72 720 Td (Invoice 4471 for garden tools) Tj ET"
    # Glyphs placed one by one without spaces: the page is rebuilt from positions.
    glyphs = b"BT /F1 12 Tf 72 700 Td " + b" ".join(b"(%c) Tj 7 0 Td" % c for c in b"Totaldue12.50") + b" ET"
    whole = pdf(page_doc(hello))
    return {
        "one-page.pdf": whole,
        "flate.pdf": pdf(page_doc(hello, flate=True)),
        "glyphs.pdf": pdf(page_doc(glyphs)),
        # Cut before the table: no cross-references, only the salvage reads it.
        "truncated.pdf": whole[:whole.index(b"xref\n")],
        # startxref a few bytes off: the open fails and the repair finds the table.
        "startxref-off.pdf": pdf(page_doc(hello), startxref_delta=3),
        # A table whose Prev names itself: the open fails and the salvage reads it.
        "prev-loop.pdf": pdf(page_doc(hello), prev_self=True),
        # One shown string of 200 KB, and one nested 10,000 parentheses deep: each is read a batch
        # of glyphs at a time. Seeds stay quick under the sanitizers; the tests build the large
        # cases.
        "long-string.pdf": pdf(page_doc(b"BT /F1 12 Tf (" + b"A" * 200_000 + b") Tj ET", flate=True)),
        "nested-string.pdf": pdf(page_doc(b"BT /F1 12 Tf " + b"(" * 10_000 + b"B" * 100_000 + b")" * 10_000
                                          + b" Tj ET", flate=True)),
        # No cross-references, and a compressed stream whose stored bytes hold "(...)": the
        # salvage skips the bodies of filtered streams.
        "salvage-filtered.pdf": pdf(page_doc(hello))[:pdf(page_doc(hello)).index(b"xref\n")]
        + b"6 0 obj\n<< /Length 24 /Filter /FlateDecode >>\nstream\n(Hidden words in stream)\nendstream\nendobj\n",
    }


def filled(prefix, fill, n):
    """zlib data inflating to prefix and n bytes of fill, built from one repeated block a MiB long,
    then compressed again: read through [/FlateDecode /FlateDecode], gigabytes from kilobytes."""
    def raw(data):
        c = zlib.compressobj(9, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush(zlib.Z_FULL_FLUSH)
    chunk = fill * (1 << 20)
    out = b"\x78\xda" + raw(prefix) + raw(chunk) * (n >> 20) + b"\x03\x00"
    adler = zlib.adler32(prefix)
    for _ in range(n >> 20):
        adler = zlib.adler32(chunk, adler)
    return zlib.compress(out + adler.to_bytes(4, "big"))


def shared_pages(pages, resources, content_entries, content, extra, own_fonts=False):
    """pages pages that share Contents 4 and Resources 9 (or each a font object of its own)."""
    kids = b" ".join(b"%d 0 R" % (100 + 2 * i) for i in range(pages))
    objs = [(1, b"<< /Type /Catalog /Pages 2 0 R >>"),
            (2, b"<< /Type /Pages /Kids [%s] /Count %d >>" % (kids, pages)),
            (4, stream(content_entries, content)), (9, resources)]
    for i in range(pages):
        n = 100 + 2 * i
        res = b"<< /Font << /F1 %d 0 R >> >>" % (n + 1) if own_fonts else b"9 0 R"
        objs.append((n, b"<< /Type /Page /Parent 2 0 R /Resources %s /Contents 4 0 R >>" % res))
        if own_fonts:
            objs.append((n + 1, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 6 0 R >>"))
    return sorted(objs + extra)


def budget_seeds():
    """Documents whose pages share one resource that costs much to read: it is read once, not once
    per page. Kept small (a few pages, streams of 16 MiB) so that a seed runs in a moment under the
    sanitizers; the tests build the cases past the caps."""
    two = b"/Filter [/FlateDecode /FlateDecode]"
    helv = (5, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    forms = b" ".join(b"/X%d %d 0 R" % (k, 20 + k) for k in range(1, 11))
    nested = [(20 + k, stream(b"/Type /XObject /Subtype /Form /Resources 9 0 R",
                              b"BT /F1 12 Tf (x) Tj ET" if k == 10 else b"/X%d Do\n" % (k + 1) * 2))
              for k in range(1, 11)]
    return {
        "shared-content-bomb.pdf": pdf(shared_pages(
            3, b"<< /Font << /F1 5 0 R >> >>", two, filled(b"BT /F1 12 Tf (x) Tj ET ", b"\0", 1 << 24), [helv])),
        "shared-tounicode-bomb.pdf": pdf(shared_pages(
            3, b"<< >>", b"", b"BT /F1 12 Tf (p) Tj ET", [(6, stream(two, filled(b"", b"\0", 1 << 24)))],
            own_fonts=True)),
        "shared-nested-forms.pdf": pdf(shared_pages(
            3, b"<< /Font << /F1 5 0 R >> /XObject << %s >> >>" % forms, b"", b"/X1 Do", [helv] + nested)),
        "lying-count.pdf": pdf([(1, b"<< /Type /Catalog /Pages 2 0 R >>"),
                                (2, b"<< /Type /Pages /Kids [3 0 R] /Count 2147483648 >>")] + page_doc(b"BT /F1 12 Tf (one) Tj ET")[2:]),
    }


def bits(s):
    s = s.replace(" ", "")
    s += "0" * (-len(s) % 8)
    return bytes(int(s[i:i + 8], 2) for i in range(0, len(s), 8))


def image_seeds():
    # An 8 x 2 picture: row 0 white, row 1 white 2, black 4, white 2.
    # Group 3 one-dimensional, each row after an EOL code: white 8 | white 2, black 4, white 2.
    g3 = bits("000000000001 10011  000000000001 0111 011 0111")
    # Group 4: row 0 is V0 against the white reference line; row 1 is horizontal mode
    # (white 2, black 4) and V0.
    g4 = bits("1  001 0111 011 1")
    rgb = bytes(range(0, 48, 4))  # 2 x 2, 3 bytes a pixel
    png_up = b"".join(b"\x02" + bytes([i, i + 1, i + 2, i + 3, i + 4, i + 5]) for i in (0, 10))
    tiff = bytes([10, 1, 1, 200, 1, 1, 5, 5, 5, 0, 0, 0])
    return {
        "gray.bin": b"/Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray\n\x00\x40\x80\xff",
        "rgb-flate.bin": b"/Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /FlateDecode\n"
                         + zlib.compress(rgb),
        "png-predictor.bin": b"/Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /FlateDecode "
                             b"/DecodeParms << /Predictor 12 /Colors 3 /Columns 2 >>\n" + zlib.compress(png_up),
        "tiff-predictor.bin": b"/Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /FlateDecode "
                              b"/DecodeParms << /Predictor 2 /Colors 3 /Columns 2 >>\n" + zlib.compress(tiff),
        "indexed.bin": b"/Width 4 /Height 1 /BitsPerComponent 2 /ColorSpace [/Indexed /DeviceRGB 3 "
                       b"<FF0000 00FF00 0000FF FFFFFF>]\n\x1b",
        "cmyk-decode.bin": b"/Width 1 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceCMYK "
                           b"/Decode [1 0 1 0 1 0 1 0]\n\x00\x10\x20\x30\xff\xee\xdd\xcc",
        "bitmap.bin": b"/Width 8 /Height 2 /BitsPerComponent 1 /ImageMask true /Decode [1 0]\n\x0f\xf0",
        "smask.bin": b"/Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray /SMask 5 0 R\n\x10\x20\x30\x40",
        "ccitt-g3.bin": b"/Width 8 /Height 2 /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                        b"/DecodeParms << /K 0 /Columns 8 /Rows 2 >>\n" + g3,
        "ccitt-g4.bin": b"/Width 8 /Height 2 /BitsPerComponent 1 /Filter /CCITTFaxDecode "
                        b"/DecodeParms << /K -1 /Columns 8 /Rows 2 /BlackIs1 true >>\n" + g4,
        # 40 MB of zeros behind pictures of a byte: inflated no further than the size needs.
        "bomb-1x1.bin": b"/Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray /Filter /FlateDecode\n"
                        + zlib.compress(bytes(40_000_000), 9),
        "bomb-png-rows.bin": b"/Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray /Filter /FlateDecode "
                             b"/DecodeParms << /Predictor 15 /Columns 1 >>\n" + zlib.compress(bytes(40_000_000), 9),
    }


def write(target, seeds):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("pdf_text_fuzz", text_seeds())
write("pdf_text_fuzz", budget_seeds())
write("pdf_image_fuzz", image_seeds())
