/*
 * Decides what a window does with a navigation and how a download is named and placed.
 * navigation_verdict picks show, download or refuse by URI prefix. download_file_name cleans a
 * suggested name. unused_download_path then adds a counter until the taken callback reports a free
 * path.
 */
#include "download_policy.h"

#include "shell/app_context.h"

namespace kestrova::gtk {

namespace {

constexpr std::size_t kMaxNameBytes = 200;

// The length of `s` cut to at most `max` bytes without splitting a UTF-8 character.
std::size_t utf8_cut(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s.size();
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return n;
}

}  // namespace

bool is_own_object_address(std::string_view uri) {
    const std::string prefix = "blob:" + std::string(kAppOrigin) + "/";
    // Must be strictly longer, so the bare prefix with nothing after it is not an object address.
    return uri.size() > prefix.size() && uri.starts_with(prefix);
}

NavigationVerdict navigation_verdict(std::string_view uri) {
    // The prefix includes "/", so the origin followed by other characters does not count as the
    // app's own page.
    if (uri.starts_with(std::string(kAppOrigin) + "/")) return NavigationVerdict::Show;
    if (is_own_object_address(uri)) return NavigationVerdict::Download;
    return NavigationVerdict::Refuse;
}

std::string download_file_name(std::string_view suggested) {
    if (auto slash = suggested.rfind('/'); slash != std::string_view::npos)
        suggested.remove_prefix(slash + 1);
    std::string name;
    for (char c : suggested) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes 0x00 to 0x1F and 0x7F become '_'; bytes from 0x80 up pass through unchanged,
        // keeping UTF-8 names intact.
        name += u < 0x20 || u == 0x7F ? '_' : c;
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    if (!name.empty() && name.front() == '.') name.front() = '_';
    // A name left empty or made only of underscores ("\n\t" becomes "__") falls back to the
    // default.
    if (name.find_first_not_of('_') == std::string::npos) return "unduhan";
    if (name.size() > kMaxNameBytes) {
        std::string ext;
        // The extension is kept only if the last dot is within 16 bytes of the end, dot included;
        // the rest is cut so that rest plus extension is at most 200 bytes.
        if (auto dot = name.rfind('.'); dot != std::string::npos && name.size() - dot <= 16) ext = name.substr(dot);
        name = name.substr(0, utf8_cut(name, kMaxNameBytes - ext.size())) + ext;
    }
    return name;
}

std::filesystem::path unused_download_path(const std::filesystem::path& dir, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& taken) {
    std::filesystem::path first = dir / name;
    if (!taken(first)) return first;
    std::string stem = name, ext;
    // dot > 0 keeps a name that starts with its only dot whole as the stem. "report.pdf" becomes
    // "report (1).pdf", and "a.tar.gz" becomes "a.tar (1).gz".
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    // No upper bound: counts until taken reports a free path.
    for (int i = 1;; ++i) {
        std::filesystem::path p = dir / (stem + " (" + std::to_string(i) + ")" + ext);
        if (!taken(p)) return p;
    }
}

}  // namespace kestrova::gtk
