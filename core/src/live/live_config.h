#pragma once
// The look of one event on the live screen (`LiveConfig`, declared and read
// with the snapshot records): its stored form, the rules a saved look
// follows, and the check of links meant for a QR code.

#include <expected>
#include <string>
#include <string_view>

#include "json/json.h"
#include "proto/snapshot.h"

namespace kestrova {

inline constexpr const char* kQrLinkInvalid =
    "Link untuk QR harus lengkap, diawali https://, tanpa spasi, dan tidak lebih dari 512 karakter.";
inline constexpr const char* kQrLinkMissing = "Isi link untuk QR, atau pilih sumber QR yang lain.";

inline constexpr std::size_t kLiveTitleMax = 120;
inline constexpr std::size_t kLiveSubtitleMax = 160;
inline constexpr std::size_t kLiveCaptionMax = 160;
inline constexpr std::size_t kQrLinkMaxBytes = 512;

// A stored look: its text read as above; text that cannot be read (not JSON,
// trailing characters, or refused as above) gives the default look.
LiveConfig live_config_from_stored(std::string_view text);

// The look's JSON text as stored and answered.
std::string live_config_json(const LiveConfig& c);

// Whether a text is acceptable as the link of a QR code: "https://" or
// "http://" (exact case), a host part with a dot, at most 512 bytes, and no
// Unicode White_Space anywhere. Nothing else is checked.
bool is_valid_qr_link(std::string_view text);

// A look as the operator saved it, put in its stored form: title, subtitle
// and caption trimmed of White_Space and cut to 120, 160 and 160 code points;
// the custom link trimmed and checked. Fails with the QR link texts above.
// `backgroundRev` is left as given (the caller keeps the stored one).
std::expected<LiveConfig, std::string> normalise_saved_live_config(LiveConfig c);

}  // namespace kestrova
