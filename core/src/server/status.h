#pragma once
// GET /v1/status: who the assistant is and whether it can print now. Open to
// any caller; nothing is recorded about it.

#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace kestrova {

struct AppState;
struct MemoryState;

inline constexpr const char* kReadinessReady = "ready";
inline constexpr const char* kReadinessWaitingPrinter = "waitingPrinter";
inline constexpr const char* kReadinessUnavailable = "unavailable";

struct Readiness {
    std::string text;                 // "ready", "waitingPrinter" or "unavailable"
    std::optional<std::string> note;  // why, when there is something to say
};

// Judged from `serving`, `autoPrint` and the role bindings; the caller holds the state lock.
Readiness compute_readiness(const MemoryState& mem);

// A printer's device address as tablets may see it: the user name and
// password of the address's authority ("ipp://user:secret@host/...") are
// left out; anything else stays as it is.
std::string device_uri_for_tablets(std::string_view uri);

// The host name when it is non-empty UTF-8, else "Komputer Kestrova".
std::string computer_name();

http::Response get_status(AppState& state, const http::Request& request);

}  // namespace kestrova
