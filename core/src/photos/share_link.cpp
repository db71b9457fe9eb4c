#include "photos/share_link.h"

#include <array>

#include "photos/event_share_store.h"
#include "base/utf8.h"

namespace kestrova {

namespace {

constexpr std::array<std::string_view, 2> kHosts{"drive.google.com", "docs.google.com"};
constexpr std::array<std::string_view, 6> kPaths{"drive/folders/", "drive/u/", "file/d/",
                                                 "open?id=",       "document/", "spreadsheets/"};

}  // namespace

bool is_share_link(std::string_view link) {
    constexpr std::string_view scheme = "https://";
    if (!link.starts_with(scheme)) return false;
    link.remove_prefix(scheme.size());
    for (auto host : kHosts) {
        // The byte right after the host must be '/', so a longer host name such as
        // "drive.google.com.x" fails here, and so does a host carrying ":443".
        if (!link.starts_with(host) || link.size() <= host.size() || link[host.size()] != '/') continue;
        std::string_view rest = link.substr(host.size() + 1);
        for (auto path : kPaths)
            if (rest.starts_with(path)) return true;
    }
    return false;
}

std::expected<void, std::string> set_event_share_url(AppState& state, const std::optional<std::string>& event_id,
                                                     std::string_view url) {
    const std::string link(trim_white_space(url));
    if (!link.empty() && !is_share_link(link)) return std::unexpected(std::string(kNotAShareLink));
    if (auto r = save_event_share_url(state, event_id, link); !r) return r;
    return {};
}

}  // namespace kestrova
