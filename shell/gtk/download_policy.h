#pragma once
// What the window lets the page do besides showing its own pages: save a file
// the page made itself (an object address of the app's origin) as a download
// in the user's download folder. Pure functions, so they are tested without a
// display.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace kestrova::gtk {

enum class NavigationVerdict {
    Show,      // a page of the app's own origin
    Download,  // bytes the page made itself: saved, never shown
    Refuse,    // anything else
};

// The window's answer to a navigation to `uri`.
NavigationVerdict navigation_verdict(std::string_view uri);

// Whether `uri` is an object address made by a page of the app's origin.
bool is_own_object_address(std::string_view uri);

// The name a download is saved under: the suggested name after its last "/",
// control characters replaced by "_", no leading dot; "unduhan"
// when nothing usable is left. Never longer than 200 bytes, cut on a UTF-8
// character boundary with its extension kept.
std::string download_file_name(std::string_view suggested);

// `dir / name`, or when `taken` says that exists, the first free of
// "stem (1).ext", "stem (2).ext", ... An existing file is never chosen.
std::filesystem::path unused_download_path(const std::filesystem::path& dir, const std::string& name,
                                           const std::function<bool(const std::filesystem::path&)>& taken);

}  // namespace kestrova::gtk
