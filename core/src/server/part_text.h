#pragma once
// Text of a multipart part in its declared charset.

#include <string>
#include <string_view>

namespace kestrova {

// A part's bytes as text in the charset its Content-Type names: UTF-8 when
// none is named or the name is unknown; the Latin-1 family as windows-1252;
// UTF-16 in either byte order. A byte-order mark decides over the name.
// Malformed sequences become U+FFFD.
std::string decode_part_text(std::string_view bytes, std::string_view charset);

}  // namespace kestrova
