#pragma once
// The application context: everything about the desktop application that is
// fixed when the program is built and handed to the shell once at start-up.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/build_info.h"

namespace kestrova {

// One page file as embedded at build time: Brotli-compressed bytes.
struct EmbeddedFile {
    const char* path;  // begins with "/"
    const std::uint8_t* data;
    std::size_t size;
};

// The table of the console page's files carried inside the program.
class PageFiles {
public:
    PageFiles() = default;
    PageFiles(std::span<const EmbeddedFile> files, std::vector<std::string> script_hashes)
        : files_(files), script_hashes_(std::move(script_hashes)) {}

    // The decompressed bytes for a path, or none when it is not in the table.
    std::optional<std::string> read(std::string_view path) const;
    // "'sha256-...'" policy sources of the page's scripts, in path order.
    const std::vector<std::string>& script_hashes() const { return script_hashes_; }
    // Inline-script hashes for a page path (the page has none).
    std::vector<std::string> inline_hashes(std::string_view) const { return {}; }
    std::span<const EmbeddedFile> files() const { return files_; }

private:
    std::span<const EmbeddedFile> files_;
    std::vector<std::string> script_hashes_;
};

struct WindowConfig {
    std::string label;
    std::string page;
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool centered = true;
    bool visible = true;
};

struct AppContext {
    std::string product_name = "Kestrova Assistant";
    std::string version{kVersion};
    std::string package_name = "kestrova-assistant";
    std::string description = "Terima file dari tablet, cetak persis seperti yang diminta, laporkan hasilnya jujur.";
    std::string identifier = "app.kestrova.assistant";
    WindowConfig main_window;
    PageFiles pages;
    // The full policy sent with every page: the three fixed directives and script-src.
    std::string content_security_policy;
};

// The custom scheme and origin the page is served from, and the shell's local asset origin.
inline constexpr std::string_view kAppScheme = "kestrova";
inline constexpr std::string_view kAppOrigin = "kestrova://app";
inline constexpr std::string_view kAssetOrigin = "http://asset.localhost";

// Builds the context around the embedded page files.
AppContext build_app_context(PageFiles pages);

// The content type for a served file, by extension.
std::string_view content_type_for(std::string_view path);

}  // namespace kestrova
