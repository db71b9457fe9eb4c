#pragma once
// Lasting problems shown to the operator. Each source owns the warnings that
// begin with its prefix ("Server lokal: ", ...) and replaces or removes them as
// a whole; the other warnings keep their order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct AppState;

// Removes every warning that begins with `prefix` (byte comparison) and, when
// a message is given, appends prefix + message at the end. Takes the state
// lock: callers must not hold it. A poisoned state lock drops the message.
void set_prefixed_warning(AppState& state, std::string_view prefix, std::optional<std::string_view> message);

// The same rule on a list the caller already holds.
void replace_prefixed_warning(std::vector<std::string>& warnings, std::string_view prefix,
                              std::optional<std::string_view> message);

}  // namespace kestrova
