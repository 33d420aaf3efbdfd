#!/usr/bin/env python3
"""Writes a PDF of N pages (300 by default) that all show one and the same picture object, a
1000 x 1000 RGB image of noise (about 3 MB, Flate), for timing the Markdown picture export:

    bench/shared_picture_pdf.py /tmp/shared.pdf
    /usr/bin/time -v vasquil markdown /tmp/shared.pdf -o /tmp/out/shared.md --no-ocr
"""
import random
import sys
import zlib


def main():
    out = sys.argv[1]
    pages = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rnd = random.Random(7)
    w = h = 1000
    pixels = bytes(rnd.getrandbits(8) for _ in range(w * h * 3))
    image = zlib.compress(pixels, 6)
    objs = {}
    objs[1] = b"<< /Type /Catalog /Pages 2 0 R >>"
    kids = " ".join(f"{10 + 2 * i} 0 R" for i in range(pages))
    objs[2] = f"<< /Type /Pages /Kids [{kids}] /Count {pages} /MediaBox [0 0 612 792] >>".encode()
    objs[3] = b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"
    objs[4] = (f"<< /Type /XObject /Subtype /Image /Width {w} /Height {h} /ColorSpace /DeviceRGB "
               f"/BitsPerComponent 8 /Filter /FlateDecode /Length {len(image)} >>\nstream\n").encode() + image + b"\nendstream"
    for i in range(pages):
        content = (f"BT /F1 12 Tf 72 740 Td (Page {i + 1} of the shared picture test.) Tj ET\n"
                   f"q 200 0 0 200 72 400 cm /Im1 Do Q\n").encode()
        objs[10 + 2 * i] = (f"<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> "
                            f"/XObject << /Im1 4 0 R >> >> /Contents {11 + 2 * i} 0 R >>").encode()
        objs[11 + 2 * i] = f"<< /Length {len(content)} >>\nstream\n".encode() + content + b"endstream"
    data = bytearray(b"%PDF-1.7\n")
    offsets = {}
    for num in sorted(objs):
        offsets[num] = len(data)
        data += f"{num} 0 obj\n".encode() + objs[num] + b"\nendobj\n"
    size = max(objs) + 1
    xref = len(data)
    data += f"xref\n0 {size}\n".encode() + b"0000000000 65535 f \n"
    for num in range(1, size):
        if num in offsets:
            data += f"{offsets[num]:010d} 00000 n \n".encode()
        else:
            data += b"0000000000 65535 f \n"
    data += f"trailer\n<< /Size {size} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
