#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

// The computer's host name as the system gives it (gethostname), unchanged;
// none when it cannot be read, is empty or is not valid UTF-8.
std::optional<std::string> read_host_name();


// The first `count` characters (UTF-8 sequences) of a text.
std::string first_chars(std::string_view text, std::size_t count);

}  // namespace kestrova
