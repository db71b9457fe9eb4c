#pragma once
// Event folders under the photo root and the files filed into them.
//
// Each event key (the event id, or the empty text for photos without an
// event) owns one folder, recorded once in `event_dirs`: a folder keeps its
// name for good, even when the event is renamed later, and two events of the
// same name get "Pesta", "Pesta (2)", ...

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "db/database.h"

namespace kestrova {

inline constexpr const char* kNoEventName = "Tanpa Event";

// The largest photo file an upload takes (48 MiB); a stored row naming a
// larger file is refused where its file is read.
inline constexpr std::uint64_t kMaxPhotoFileBytes = 50'331'648;

// The text for callers that meet a poisoned database lock.
std::string db_lock_poisoned();

// The folder name made from an event name: characters that no file system
// takes become "-", control characters go, white space and trailing dots are
// trimmed, at most 60 characters, reserved device names get a "_" in front,
// and a name without any letter or digit becomes "Tanpa Event".
std::string clean_event_folder_name(std::string_view event_name);

// The folder of an event under the photo root, as recorded on the held
// connection: a new event gets its cleaned name, or when that is taken the
// numbered form "Name (N)" with the smallest free N from 2 on, without end;
// one query finds it, however many folders share the name. A name is taken by
// another event's row, and on disk by anything that is not a real folder (a
// file, a link even to a folder, a pipe); a folder that is already there,
// made by hand, is used as it is. An event whose recorded folder has become
// such a thing moves on to a free name of the name it was first filed under.
// Nothing is made on disk; a row written inside a transaction that rolls
// back goes with it.
std::expected<std::filesystem::path, std::string> event_dir_path(Database& d, const std::filesystem::path& photo_root,
                                                                 const std::optional<std::string>& event_id,
                                                                 const std::optional<std::string>& event_name);

// The folder name recorded for an event key, as stored (callers check that it
// is one plain folder name before they join it to a path); none when the
// event has no folder yet. Nothing is made or changed.
std::expected<std::optional<std::string>, std::string> recorded_event_dir(Database& d, std::string_view event_key);

// event_dir_path under the database lock, then the folder created on disk
// when missing (with its parents). When the folder cannot be made the error
// is the system's text and a new row stays. Takes the database lock itself
// for the whole call: callers must hold neither the database nor the state
// lock.
std::expected<std::filesystem::path, std::string> ensure_event_dir(Guarded<std::unique_ptr<Database>>& db,
                                                                   const std::filesystem::path& photo_root,
                                                                   const std::optional<std::string>& event_id,
                                                                   const std::optional<std::string>& event_name);

// "<yyyymmdd>-<hhmmss>-<8 hex>.<ext>" of a moment in local time; the decimal
// milliseconds stand for the date when no date can be formed.
std::string photo_file_name(std::int64_t ms, std::string_view ext);

// Moves a file, creating the target's missing parent folders. When a rename is
// not possible (another volume) the file is copied to a temporary name beside
// the target, renamed into place, and the source removed; a half copy never
// stands under the target's name.
std::expected<void, std::string> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace kestrova
