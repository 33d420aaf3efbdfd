#!/usr/bin/env bash
# Makes the encrypted fixtures of the PDF reader's tests from plain.pdf with qpdf (11.x).
# Run from anywhere: bash pdf/testdata/make_encrypted.sh. The outputs are committed.
set -euo pipefail
cd "$(dirname "$0")"

# plain.pdf: one page showing a line of text, an Info title, and a compressed content stream.
python3 - <<'PY'
import zlib
content = b"BT /F1 12 Tf 72 720 Td (Hello encrypted world) Tj ET"
data = zlib.compress(content)
objs = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
    b"<< /Length %d /Filter /FlateDecode >>\nstream\n" % len(data) + data + b"\nendstream",
    b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    b"<< /Title (Plain title) /Producer <FEFF0043006F007200760061006C0065006E> >>",
]
out = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"
offs = []
for i, o in enumerate(objs, 1):
    offs.append(len(out))
    out += b"%d 0 obj\n" % i + o + b"\nendobj\n"
x = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for o in offs:
    out += b"%010d 00000 n \n" % o
out += b"trailer\n<< /Size %d /Root 1 0 R /Info 6 0 R /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>] >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, x)
open("plain.pdf", "wb").write(out)
PY

enc() {  # enc OUT USER-PASSWORD BITS "ENCRYPTION OPTIONS" [OTHER QPDF OPTIONS...]
  local out=$1 user=$2 bits=$3 encopts=$4
  shift 4
  # shellcheck disable=SC2086
  qpdf --static-id --allow-weak-crypto "$@" --encrypt "$user" owner-pw "$bits" $encopts -- plain.pdf "$out"
}
enc rc4-40.pdf "" 40 ""
enc rc4-128.pdf "" 128 "--use-aes=n"
enc aes-128.pdf "" 128 "--use-aes=y"
enc aes-128-objstm.pdf "" 128 "--use-aes=y" --object-streams=generate
enc aes-256-r5.pdf "" 256 "--force-R5"
enc aes-256-r6.pdf "" 256 ""
enc aes-256-r6-objstm.pdf "" 256 "" --object-streams=generate
enc rc4-40-user.pdf "secret" 40 ""
enc rc4-128-user.pdf "secret" 128 "--use-aes=n"
enc aes-128-user.pdf "secret" 128 "--use-aes=y"
enc aes-256-r5-user.pdf "secret" 256 "--force-R5"
enc aes-256-r6-user.pdf "secret" 256 ""
# The owner password is empty and the user password is not: opens through the owner branch.
qpdf --static-id --encrypt "secret" "" 256 --allow-insecure -- plain.pdf aes-256-r6-owner-empty.pdf
