#pragma once
// The `devices` table: the only place its SQL is written.
//
// One row per paired tablet, keyed by the device id the tablet chose. Only
// the SHA-256 of its token is stored. A revoked tablet keeps its row with
// the time of revocation, so its token is refused from then on; registering
// again clears it. Every function runs on a connection whose lock the
// caller holds; failures are the database's text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "proto/device.h"

namespace kestrova {

// The longest name and id a tablet may register, in characters (code
// points): every snapshot carries the names of all paired tablets.
inline constexpr std::size_t kMaxDeviceNameCharacters = 100;
inline constexpr std::size_t kMaxDeviceIdCharacters = 128;

// The device ids the assistant stores its own jobs under: reprints from the
// gallery and the second sheet of a copy split. Registration refuses them,
// a row stored under one before that (by an older version) is no paired
// tablet, and its token is refused.
inline constexpr std::string_view kReprintDeviceId = "gallery-reprint";
inline constexpr std::string_view kCopySplitDeviceId = "copy-split";
inline constexpr std::string_view kAssistantDeviceIds[] = {kReprintDeviceId, kCopySplitDeviceId};
bool is_assistant_device_id(std::string_view device_id);

// The most tablets paired at once (revoked ones do not count): the snapshot
// and the console's list carry every one of them.
inline constexpr std::size_t kMaxPairedDevices = 200;

// Stores a (re-)registered tablet: its name, token hash, address and link,
// seen at `now`, not revoked.
std::expected<void, std::string> upsert_device_row(Database& db, std::string_view device_id, std::string_view name,
                                                   std::string_view token_hash, std::string_view ip, LinkKind link,
                                                   std::int64_t now);

// The device whose token has this hash, unless revoked or under one of the
// assistant's own ids; none otherwise.
std::expected<std::optional<std::string>, std::string> find_device_by_token_hash(Database& db,
                                                                                 std::string_view token_hash);

// The hash of a paired tablet's token (its row, not revoked); none otherwise.
std::expected<std::optional<std::string>, std::string> paired_device_token_hash(Database& db,
                                                                                std::string_view device_id);

// Whether a tablet is paired now: it has a row, not revoked.
std::expected<bool, std::string> is_device_paired(Database& db, std::string_view device_id);

// How many tablets are paired now (rows not revoked).
std::expected<std::size_t, std::string> count_paired_devices(Database& db);

// Records where and when a paired tablet (not revoked) was last seen.
std::expected<void, std::string> store_device_presence(Database& db, std::string_view device_id, std::string_view ip,
                                                       LinkKind link, std::int64_t now);

// Marks a tablet revoked at `now`.
std::expected<void, std::string> revoke_device_row(Database& db, std::string_view device_id, std::int64_t now);

// The name of the paired tablet (revoked or not) whose id is the SQL
// expression `device_id_sql` of another table's query (e.g. "jobs.device_id"),
// as an SQL expression: NULL when no tablet has that id. Lets that query
// name the sender without writing the devices table's SQL itself.
std::string device_name_sql(std::string_view device_id_sql);

// Every device not revoked nor under one of the assistant's own ids,
// `online` false. Strict: a column of the wrong
// type fails the whole read; only an unknown `link` falls back to wifi. A
// name stored before names were bounded is cut to the longest allowed (the
// row keeps it whole).
std::expected<std::vector<PairedDevice>, std::string> load_paired_devices(Database& db);

}  // namespace kestrova
