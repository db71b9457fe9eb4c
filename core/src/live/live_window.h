#pragma once
// The live screen's own window (label `live`): opening it on an event and a
// chosen display, closing it, full screen from the window itself, and the
// list of displays it can be sent to. Window work is asked of the shell,
// which carries it out on the main thread; these functions run off it.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "proto/answers.h"

namespace kestrova {

struct AppState;

inline constexpr const char* kMainWindowMissing = "Jendela utama tidak ditemukan";
inline constexpr const char* kLiveOpenFailed = "Layar live tidak dapat dibuka: {}";
inline constexpr const char* kOnlyForLiveWindow = "Hanya untuk layar live";
inline constexpr const char* kLiveLabel = "live";
// How far inside the chosen display the window is placed before it goes full screen.
inline constexpr std::int32_t kLiveDisplayInset = 48;

std::string live_displays_json(const std::vector<LiveDisplay>& displays);

// The window as it is built: "Kestrova Live", the app's page, 1280 × 720 with
// a minimum of 480 × 320, hidden.
WindowConfig live_window_config();

std::expected<std::vector<LiveDisplay>, std::string> live_displays(Shell& shell);

// Puts the event on the live screen, then builds or reuses the window, moves
// it onto the chosen display (an index beyond the list counts as none) and
// makes it full screen there, shows and focuses it. The status stays set
// when a later step fails.
std::expected<void, std::string> open_live_gallery(Shell& shell, const std::shared_ptr<AppState>& state,
                                                   const std::optional<std::string>& event_id,
                                                   const std::string& event_name, std::optional<std::uint64_t> display);

// Closes the window when it exists and clears the status.
std::expected<void, std::string> close_live_gallery(Shell& shell, AppState& state);

// Full screen on or off for the calling window, which must be `live`; none toggles.
std::expected<bool, std::string> live_set_fullscreen(Shell& shell, const std::string& window_label,
                                                     std::optional<bool> fullscreen);

}  // namespace kestrova
