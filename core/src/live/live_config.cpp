/*
 * Turns a look to and from its stored JSON text and checks a look saved from the console before it
 * is stored. A stored look that fails to parse or read becomes the default look rather than an
 * error. A saved look is trimmed and cut in place, and only its QR link can make it fail.
 */
#include "live/live_config.h"

#include "base/utf8.h"

namespace kestrova {

LiveConfig live_config_from_stored(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return {};
    auto c = read_live_config(*v);
    return c ? std::move(*c) : LiveConfig{};
}

std::string live_config_json(const LiveConfig& c) {
    std::string out;
    write_live_config_json(c, out);
    return out;
}

bool is_valid_qr_link(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("https://")) {
        rest = text.substr(8);
    } else if (text.starts_with("http://")) {
        rest = text.substr(7);
    } else {
        return false;
    }
    std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || host.find('.') == std::string_view::npos) return false;
    if (text.size() > kQrLinkMaxBytes) return false;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = utf8_sequence(text, i, &cp);
        // Where no UTF-8 sequence is read (length 0), one byte is stepped over, so such bytes do
        // not refuse the link by themselves.
        if (len == 0) {
            ++i;
            continue;
        }
        if (is_white_space(cp)) return false;
        i += len;
    }
    return true;
}

std::expected<LiveConfig, std::string> normalise_saved_live_config(LiveConfig c) {
    auto cut = [](std::string& s, std::size_t n) { s = std::string(first_code_points(trim_white_space(s), n)); };
    cut(c.title, kLiveTitleMax);
    cut(c.subtitle, kLiveSubtitleMax);
    cut(c.caption, kLiveCaptionMax);
    c.custom_url = std::string(trim_white_space(c.custom_url));
    // A non-empty custom link is checked whatever the QR source is. An empty one is refused only
    // when the source is Custom.
    if (!c.custom_url.empty()) {
        if (!is_valid_qr_link(c.custom_url)) return std::unexpected(std::string(kQrLinkInvalid));
    } else if (c.qr_source == LiveQrSource::Custom) {
        return std::unexpected(std::string(kQrLinkMissing));
    }
    return c;
}

}  // namespace kestrova
