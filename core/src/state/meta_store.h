#pragma once
// The `meta` table of settings rows (key, text value): the only place its
// SQL is written. Every function runs on a connection whose lock the caller
// holds; failures are the database's text.
//
// Keys in use: assistant_id, config_rev, overflow, auto_print, drive_root,
// decode_budget_mb, the marker of each one-time repair, photo_move_from
// with photo_move_to while tidying moves one photo, and upload_move_to with
// upload_move_dir while an upload files its photo (recovery.h).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace kestrova {

// The row's value; none for a missing row or NULL.
std::expected<std::optional<std::string>, std::string> read_meta(Database& db, std::string_view key);

// Whether a row with this key exists (whatever its value).
std::expected<bool, std::string> has_meta(Database& db, std::string_view key);

// Inserts a new row; fails when the key is already stored.
std::expected<void, std::string> insert_meta(Database& db, std::string_view key, std::string_view value);

// Removes the row; nothing to remove is no failure.
std::expected<void, std::string> delete_meta(Database& db, std::string_view key);

// Inserts the row or replaces its value.
std::expected<void, std::string> upsert_meta(Database& db, std::string_view key, std::string_view value);

}  // namespace kestrova
