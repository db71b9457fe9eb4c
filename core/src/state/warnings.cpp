/*
 * Replaces one source's prefixed warnings, in the shared state or in a list already held, leaving
 * the other warnings in their order.
 */
#include "state/warnings.h"

#include <algorithm>

#include "state/app_state.h"

namespace kestrova {

void replace_prefixed_warning(std::vector<std::string>& warnings, std::string_view prefix,
                              std::optional<std::string_view> message) {
    // An empty prefix matches every warning, so all of them are removed.
    std::erase_if(warnings, [&](const std::string& w) { return std::string_view(w).starts_with(prefix); });
    // With no message the source's warnings are only cleared.
    if (message) {
        std::string text(prefix);
        text.append(*message);
        warnings.push_back(std::move(text));
    }
}

void set_prefixed_warning(AppState& state, std::string_view prefix, std::optional<std::string_view> message) {
    auto mem = state.state.lock();
    if (!mem) return;
    replace_prefixed_warning((*mem)->warnings, prefix, message);
}

}  // namespace kestrova
