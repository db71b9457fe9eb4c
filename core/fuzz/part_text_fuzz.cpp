// Feeds arbitrary bytes to the upload's part text decoding under arbitrary
// charset names: the first line is the charset, the rest the part. A text
// decoded must always be valid UTF-8, whatever came in.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/utf8.h"
#include "server/part_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto nl = in.find('\n');
    std::string_view charset = nl == std::string_view::npos ? std::string_view{} : in.substr(0, nl);
    std::string_view bytes = nl == std::string_view::npos ? in : in.substr(nl + 1);
    auto text = kestrova::decode_part_text(bytes, charset);
    if (text && !kestrova::is_valid_utf8(*text)) std::abort();
    return 0;
}
