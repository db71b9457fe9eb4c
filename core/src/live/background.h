#pragma once
// An event's background picture on the live screen: one bounded JPEG per
// event in the folder `live` of the data folder, named by the first 12 bytes
// of the SHA-256 of the event key in hexadecimal. The event's look records
// when it was set (`backgroundRev`, 0 without a picture).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "proto/snapshot.h"

namespace kestrova {

struct AppState;
class MemoryBudget;

inline constexpr const char* kBackgroundOpenFailed = "Gambar tidak dapat dibuka: {}";
inline constexpr const char* kBackgroundReadFailed = "Gambar tidak dapat dibaca: {}";
inline constexpr const char* kBackgroundWrongFormat = "Pilih gambar JPEG, PNG, atau WebP.";
inline constexpr const char* kBackgroundTooLarge = "Gambar terlalu besar (lebih dari 80 megapiksel).";
inline constexpr const char* kBackgroundFileTooLarge = "Gambar terlalu besar (lebih dari 256 MB).";
inline constexpr const char* kBackgroundCorrupt = "Gambar rusak: {}";
inline constexpr const char* kBackgroundEncodeFailed = "Gambar gagal disimpan: {}";
inline constexpr const char* kBackgroundMissing = "Belum ada gambar latar";

inline constexpr std::uint64_t kBackgroundMaxPixels = 80'000'000;
// The largest picked file read (256 MiB): an 80-megapixel picture is well
// below it in any of the three formats as cameras and editors write them.
inline constexpr std::uint64_t kBackgroundMaxFileBytes = 256ull << 20;
inline constexpr std::uint32_t kBackgroundMaxSide = 2560;
inline constexpr int kBackgroundQuality = 86;
// The most bytes a stored picture may have: the raw RGB size of the largest
// picture stored (2560 x 2560), rounded up to whole MiB (19 MiB). Its JPEG
// stays far below; a larger file was not written here and counts as none.
inline constexpr std::uint64_t kBackgroundMaxStoredBytes =
    (std::uint64_t{kBackgroundMaxSide} * kBackgroundMaxSide * 3 + (1ull << 20) - 1) >> 20 << 20;

// "<data folder>/live/<24 hex digits>.jpg". No file access.
std::filesystem::path live_background_path(const std::filesystem::path& data_dir,
                                           const std::optional<std::string>& event_id);

// The picked file as the stored picture: opened only when it is a regular
// file (a pipe or a device is refused at once, never waited on) of at most
// 256 MiB, recognised by its first bytes (by its extension only when they
// name no format), refused above 80 megapixels from its header before the
// rest is read, decoded with its memory reserved from `budget` (when given),
// reduced by area averaging to at most 2560 pixels on its longer side, and
// encoded as an RGB JPEG of quality 86 (alpha dropped, never blended).
std::expected<std::string, std::string> make_background_jpeg(const std::string& picked_path,
                                                             MemoryBudget* budget = nullptr);

// Stores the picture for the event (temporary file, then one rename), sets
// the look's `backgroundRev` to now and refreshes the screen. Answers the
// stored look.
std::expected<LiveConfig, std::string> set_live_background(AppState& state, const std::optional<std::string>& event_id,
                                                           const std::string& picked_path);

// The stored picture's bytes, or "Belum ada gambar latar" (also for a file
// above kBackgroundMaxStoredBytes).
std::expected<std::string, std::string> live_background(AppState& state, const std::optional<std::string>& event_id);

// Removes the picture (a missing file is no error), sets `backgroundRev` to 0
// (creating the event's row when there was none) and refreshes the screen.
std::expected<LiveConfig, std::string> clear_live_background(AppState& state,
                                                             const std::optional<std::string>& event_id);

}  // namespace kestrova
