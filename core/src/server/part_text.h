#pragma once
// Text of a multipart part in its declared charset.

#include <expected>
#include <string>
#include <string_view>

namespace kestrova {

// A part's bytes as text (UTF-8) in the charset its Content-Type names: UTF-8
// when none is named or the name is unknown; the Latin-1 family as
// windows-1252; UTF-16 in either byte order. A byte-order mark decides over
// the name. Bytes that do not decode in that charset (ill-formed UTF-8; in
// UTF-16 an unpaired surrogate or an odd byte count) are never replaced: the
// answer is then the charset's name ("UTF-8", "UTF-16LE", "UTF-16BE"), as two
// different texts must never become one. windows-1252 always decodes.
std::expected<std::string, std::string_view> decode_part_text(std::string_view bytes, std::string_view charset);

}  // namespace kestrova
