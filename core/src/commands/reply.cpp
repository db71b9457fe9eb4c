/*
 * Wraps a text as one quoted JSON string for command answers.
 */
#include "commands/reply.h"

#include "json/json.h"

namespace kestrova {

std::string json_text(std::string_view text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

}  // namespace kestrova
