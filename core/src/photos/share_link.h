#pragma once
// The share link of an event: the address of the event's folder or document
// on the Drive or Docs web site, pasted by the operator and shown to guests
// as a QR code.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_state.h"

namespace kestrova {

inline constexpr const char* kNotAShareLink =
    "Itu bukan link berbagi Google Drive. Salin dari Drive: klik kanan folder \u2192 Bagikan \u2192 Salin link.";

// Whether a trimmed link is a Drive or Docs share link: exactly "https://"
// and one of the two hosts (lower case, no port or user part), then one of
// the share paths ("drive/folders/", "drive/u/", "file/d/", "open?id=",
// "document/", "spreadsheets/"), byte for byte. Any host goes with any path.
bool is_share_link(std::string_view link);

// Stores the event's link trimmed of white space, or clears it when blank;
// the Drive switch of the event is left as it is.
std::expected<void, std::string> set_event_share_url(AppState& state, const std::optional<std::string>& event_id,
                                                     std::string_view url);

}  // namespace kestrova
