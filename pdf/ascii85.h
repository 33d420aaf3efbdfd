// ASCII base-85 decoding as PDF's ASCII85Decode filter uses it.
#pragma once

#include <memory>

#include "pdf/lex.h"

namespace pdf {

// The cleaning stage: keeps the digits '!'..'u' and 'z', drops every other byte, and ends the
// data at the first '~' (whatever follows it).
std::unique_ptr<ByteReader> newAlphaReader(std::unique_ptr<ByteReader> source);

// Standard base-85 over an already cleaned source: five digits give four bytes, 'z' at a group
// boundary four zero bytes, a final group of two to four digits one to three bytes. A single
// final digit or a 'z' inside a group is a read error "illegal ascii85 data at input byte %d".
std::unique_ptr<ByteReader> newASCII85Decoder(std::unique_ptr<ByteReader> source);

}  // namespace pdf
