/*
 * Gives the base Shell's window and display operations their default answer. Each fails with the
 * same text saying this shell has no extra windows, so a shell that overrides none of them still
 * answers every such request with an error instead of doing nothing.
 */
#include "shell/shell.h"

namespace kestrova {

namespace {
// A fresh string for each call, because each std::unexpected takes ownership of its own text.
std::string no_windows() { return "jendela tambahan tidak tersedia di shell ini"; }
}  // namespace

std::expected<void, std::string> Shell::build_window(const WindowConfig&) { return std::unexpected(no_windows()); }
std::expected<void, std::string> Shell::destroy_window(std::string_view) { return std::unexpected(no_windows()); }
std::expected<std::vector<DisplayInfo>, std::string> Shell::displays(std::string_view) {
    return std::unexpected(no_windows());
}
std::expected<std::optional<DisplayInfo>, std::string> Shell::current_display(std::string_view) {
    return std::unexpected(no_windows());
}
std::expected<bool, std::string> Shell::is_fullscreen(std::string_view) { return std::unexpected(no_windows()); }
std::expected<void, std::string> Shell::set_fullscreen(std::string_view, bool) { return std::unexpected(no_windows()); }
std::expected<void, std::string> Shell::set_position(std::string_view, std::int32_t, std::int32_t) {
    return std::unexpected(no_windows());
}
std::expected<void, std::string> Shell::show_window(std::string_view) { return std::unexpected(no_windows()); }
std::expected<void, std::string> Shell::focus_window(std::string_view) { return std::unexpected(no_windows()); }

}  // namespace kestrova
