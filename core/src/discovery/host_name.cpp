/*
 * Reads the host name from the system and cuts a text to a given number of UTF-8 characters.
 */
#include "discovery/host_name.h"

#include "base/utf8.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrova {


std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // Each pass moves past one lead byte, then past its continuation bytes. With "héllo" and count
    // 2, i ends at 3 and the result is "hé".
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(text.substr(0, i));
}

std::optional<std::string> read_host_name() {
    long max = sysconf(_SC_HOST_NAME_MAX);
    // sysconf gives -1 when the limit is unknown; the buffer still has at least 256 bytes, and the
    // spare last byte keeps a NUL at the end.
    std::vector<char> buf(static_cast<std::size_t>(std::max(max, 255L)) + 1, '\0');
    if (gethostname(buf.data(), buf.size() - 1) != 0) return std::nullopt;
    std::string name(buf.data());  // up to the first NUL
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace kestrova
