#!/bin/sh
# Makes the OCR fixtures beside this script, rendered by Poppler's pdftoppm from tiny PDFs in
# Helvetica on a white page:
#   invoice-total.png / .jpg  one line, "Invoice total 1,234.56"
#   invoice-lines.png         two lines, "Invoice" and "Total 1,234.56" (a total the field
#                             patterns recognise: the label starts its line)
#   receipt-head.png          a shop's name over its total, "CORNER CAFE" and "Total 8.37"
#   receipt-sideways.png      a receipt of six lines scanned sideways (its text runs upwards)
# Run from anywhere; needs pdftoppm (poppler-utils). The outputs are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# makepdf OUT HEIGHT CONTENT
makepdf() {
  {
    printf '%%PDF-1.4\n'
    printf '1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n'
    printf '2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n'
    printf '3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 270 %d] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>\nendobj\n' "$2"
    printf '4 0 obj\n<< /Length %d >>\nstream\n%s\nendstream\nendobj\n' "${#3}" "$3"
    printf '5 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n'
    printf 'trailer\n<< /Root 1 0 R /Size 6 >>\n%%%%EOF\n'
  } >"$1"
}

makepdf "$work/total.pdf" 44 'BT /F1 20 Tf 12 14 Td (Invoice total 1,234.56) Tj ET'
pdftoppm -r 150 -gray -png -singlefile "$work/total.pdf" "$here/invoice-total" 2>/dev/null
pdftoppm -r 150 -gray -jpeg -singlefile "$work/total.pdf" "$here/invoice-total" 2>/dev/null
# invoice-total.gif: the same picture as a GIF (python3 writes it from pdftoppm's gray map)
pdftoppm -r 150 -gray -singlefile "$work/total.pdf" "$work/total" 2>/dev/null
python3 "$here/gif_from_pgm.py" "$work/total.pgm" "$here/invoice-total.gif"

makepdf "$work/lines.pdf" 76 'BT /F1 20 Tf 12 44 Td (Invoice) Tj 0 -28 Td (Total 1,234.56) Tj ET'
pdftoppm -r 150 -gray -png -singlefile "$work/lines.pdf" "$here/invoice-lines" 2>/dev/null

makepdf "$work/head.pdf" 76 'BT /F1 20 Tf 12 44 Td (CORNER CAFE) Tj 0 -28 Td (Total 8.37) Tj ET'
pdftoppm -r 150 -gray -png -singlefile "$work/head.pdf" "$here/receipt-head" 2>/dev/null

makepdf "$work/sideways.pdf" 360 'BT /F1 18 Tf 0 -1 1 0 40 340 Tm (GROCERY MART  Receipt 4471) Tj ET BT /F1 18 Tf 0 -1 1 0 70 340 Tm (Milk  2.49) Tj ET BT /F1 18 Tf 0 -1 1 0 100 340 Tm (Bread  3.10) Tj ET BT /F1 18 Tf 0 -1 1 0 130 340 Tm (Coffee beans  11.75) Tj ET BT /F1 18 Tf 0 -1 1 0 160 340 Tm (Total  17.34) Tj ET BT /F1 18 Tf 0 -1 1 0 190 340 Tm (Thank you for shopping with us) Tj ET'
pdftoppm -r 150 -gray -png -singlefile "$work/sideways.pdf" "$here/receipt-sideways" 2>/dev/null
