#pragma once
// The QR code of an event's share link: as a picture for the page, and as a
// file "QR - <event folder>.png" in the event's folder for printing or
// showing. A stored link gives its QR whether or not the event is copied to
// the Drive.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/opener.h"

namespace kestrova {

struct AppState;

// The Base64 text of the QR picture of the event's stored link;
// "Tidak ada link untuk dijadikan QR" when it has none.
std::expected<std::string, std::string> event_qr_png_base64(AppState& state, const std::optional<std::string>& event_id);

// The QR file's name for an event folder's own name (raw bytes):
// "QR - <name>.png", or "QR.png" when the name is not UTF-8 text.
std::string event_qr_file_name(std::string_view folder_name);

// Writes the event's QR file into its folder (made when the event has none
// yet), replacing an older one, then shows it in the file manager; answers
// the file's path. A failed reveal leaves the file written.
std::expected<std::string, std::string> save_event_qr_blocking(AppState& state, Opener* opener,
                                                               const std::optional<std::string>& event_id,
                                                               const std::optional<std::string>& event_name);

// The Base64 text of the QR picture of a link the live screen is about to
// show: trimmed, then it must pass `valid` ("Link tidak valid untuk QR").
std::expected<std::string, std::string> live_qr_png_base64(std::string_view url, bool (*valid)(std::string_view));

}  // namespace kestrova
