#!/usr/bin/env python3
"""Writes a scanned PDF of N pages: each page of a text PDF rendered by pdftoppm to a 200 dpi
JPEG (declared in its own colour space) and stored as the page's only picture (no text layer), the source pages taken in turn
until there are N, for timing OCR:

    bench/make_scan_pdf.py SOURCE.pdf OUT.pdf 20
"""
import os
import subprocess
import sys
import tempfile


def jpeg_frame(data):
    """Width, height and component count from the first SOF marker."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            i += 1
            continue
        marker = data[i + 1]
        length = (data[i + 2] << 8) | data[i + 3]
        if marker in (0xC0, 0xC1, 0xC2):
            return (data[i + 7] << 8) | data[i + 8], (data[i + 5] << 8) | data[i + 6], data[i + 9]
        i += 2 + length
    raise ValueError("no frame header")


def main():
    source, out, pages = sys.argv[1], sys.argv[2], int(sys.argv[3])
    info = subprocess.run(["pdfinfo", source], capture_output=True, text=True, check=True).stdout
    count = int(next(l.split()[1] for l in info.splitlines() if l.startswith("Pages:")))
    with tempfile.TemporaryDirectory() as tmp:
        pictures = []
        for i in range(min(pages, count)):
            root = os.path.join(tmp, f"p{i + 1}")
            subprocess.run(["pdftoppm", "-r", "200", "-gray", "-jpeg", "-singlefile", "-f", str(i + 1),
                            "-l", str(i + 1), source, root], check=True)
            with open(root + ".jpg", "rb") as f:
                pictures.append(f.read())
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>"}
    kids = " ".join(f"{10 + 3 * i} 0 R" for i in range(pages))
    objs[2] = f"<< /Type /Pages /Kids [{kids}] /Count {pages} >>".encode()
    for i in range(pages):
        jpeg = pictures[i % len(pictures)]
        # The picture is declared in its own colour space: pdftoppm's "grey" JPEG may still
        # carry three components, and calling those grey draws a garbled page.
        w, h, components = jpeg_frame(jpeg)
        space = {1: "/DeviceGray", 3: "/DeviceRGB", 4: "/DeviceCMYK"}[components]
        pw, ph = w * 72 / 200, h * 72 / 200
        n = 10 + 3 * i
        content = f"q {pw:.2f} 0 0 {ph:.2f} 0 0 cm /Im0 Do Q".encode()
        objs[n] = (f"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {pw:.2f} {ph:.2f}] "
                   f"/Resources << /XObject << /Im0 {n + 2} 0 R >> >> /Contents {n + 1} 0 R >>").encode()
        objs[n + 1] = f"<< /Length {len(content)} >>\nstream\n".encode() + content + b"\nendstream"
        objs[n + 2] = (f"<< /Type /XObject /Subtype /Image /Width {w} /Height {h} /ColorSpace {space} "
                       f"/BitsPerComponent 8 /Filter /DCTDecode /Length {len(jpeg)} >>\nstream\n").encode() + \
            jpeg + b"\nendstream"
    body = b"%PDF-1.7\n"
    offsets = {}
    for num in sorted(objs):
        offsets[num] = len(body)
        body += f"{num} 0 obj\n".encode() + objs[num] + b"\nendobj\n"
    size = max(objs) + 1
    xref = len(body)
    body += f"xref\n0 {size}\n0000000000 65535 f \n".encode()
    for num in range(1, size):
        body += (f"{offsets[num]:010d} 00000 n \n" if num in offsets else "0000000000 65535 f \n").encode()
    body += f"trailer\n<< /Size {size} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(out, "wb") as f:
        f.write(body)


if __name__ == "__main__":
    main()
