/*
 * Each function runs one SQL statement on the caller's connection, binding values by position (?1,
 * ?2…), and hands back the database's error text when preparing or stepping fails. A row whose
 * revoked_at_ms is set counts as absent in every lookup, count and presence update;
 * revoke_device_row is the only function that sets it, and upsert_device_row clears it. Rows under
 * the assistant's own ids are dropped after reading, in find_device_by_token_hash and
 * load_paired_devices only. device_name_sql builds SQL text for other tables' queries instead of
 * running any.
 */
#include "state/device_store.h"

#include <sqlite3.h>

#include <algorithm>

#include "base/utf8.h"
#include "db/column_errors.h"

namespace kestrova {

// A linear search with exact byte comparison over the fixed list, so an id that differs only in
// case does not match.
bool is_assistant_device_id(std::string_view device_id) {
    return std::find(std::begin(kAssistantDeviceIds), std::end(kAssistantDeviceIds), device_id) !=
           std::end(kAssistantDeviceIds);
}

std::expected<void, std::string> upsert_device_row(Database& db, std::string_view device_id, std::string_view name,
                                                   std::string_view token_hash, std::string_view ip, LinkKind link,
                                                   std::int64_t now) {
    // A new id inserts a row; an existing one, revoked or not, has every column replaced and
    // revoked_at_ms set back to NULL, which is how registering again lifts a revocation. The link
    // is stored as its serialized text.
    return db.run(
        "INSERT INTO devices(device_id, name, token_hash, last_ip, link, last_seen_ms, revoked_at_ms)\n"
        "             VALUES(?1, ?2, ?3, ?4, ?5, ?6, NULL)\n"
        "             ON CONFLICT(device_id) DO UPDATE SET name=excluded.name, token_hash=excluded.token_hash,\n"
        "               last_ip=excluded.last_ip, link=excluded.link, last_seen_ms=excluded.last_seen_ms,\n"
        "               revoked_at_ms=NULL",
        device_id, name, token_hash, ip, serialize_link_kind(link), now);
}

std::expected<std::optional<std::string>, std::string> find_device_by_token_hash(Database& db,
                                                                                 std::string_view token_hash) {
    auto st = db.prepare("SELECT device_id FROM devices WHERE token_hash=?1 AND revoked_at_ms IS NULL");
    if (!st) return std::unexpected(st.error());
    st->bind(1, token_hash);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // No matching row gives an empty optional rather than an error, so a caller can tell an
    // unknown token from a failed query.
    if (!*row) return std::optional<std::string>();
    std::string device_id = st->text(0);
    // Such a token would reach the assistant's own jobs.
    if (is_assistant_device_id(device_id)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(device_id));
}

std::expected<std::optional<std::string>, std::string> paired_device_token_hash(Database& db,
                                                                                std::string_view device_id) {
    auto st = db.prepare("SELECT token_hash FROM devices WHERE device_id=?1 AND revoked_at_ms IS NULL");
    if (!st) return std::unexpected(st.error());
    st->bind(1, device_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(st->text(0));
}

std::expected<bool, std::string> is_device_paired(Database& db, std::string_view device_id) {
    auto st = db.prepare("SELECT 1 FROM devices WHERE device_id=?1 AND revoked_at_ms IS NULL");
    if (!st) return std::unexpected(st.error());
    st->bind(1, device_id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // True exactly when the step produced a row, so any matching unrevoked row means paired.
    return *row;
}

std::expected<std::size_t, std::string> count_paired_devices(Database& db) {
    auto st = db.prepare("SELECT count(*) FROM devices WHERE revoked_at_ms IS NULL");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // count(*) yields one row even on an empty table, giving 0; the fallback only covers a step
    // that reports no row.
    return *row ? static_cast<std::size_t>(st->int64(0)) : 0;
}

std::expected<void, std::string> store_device_presence(Database& db, std::string_view device_id, std::string_view ip,
                                                       LinkKind link, std::int64_t now) {
    // The revoked_at_ms condition means a revoked or unknown id matches no row: presence never
    // creates a row or brings back a revoked tablet.
    return db.run("UPDATE devices SET last_ip=?1, link=?2, last_seen_ms=?3 WHERE device_id=?4 AND revoked_at_ms IS NULL",
                  ip, serialize_link_kind(link), now, device_id);
}

std::expected<void, std::string> revoke_device_row(Database& db, std::string_view device_id, std::int64_t now) {
    // No revoked_at_ms condition: revoking an already revoked tablet overwrites its time with the
    // later `now`.
    return db.run("UPDATE devices SET revoked_at_ms=?1 WHERE device_id=?2", now, device_id);
}

std::string device_name_sql(std::string_view device_id_sql) {
    // The argument is pasted into the SQL text as it stands, so it has to be an SQL expression
    // from the calling code: "jobs.device_id" gives "(SELECT name FROM devices WHERE
    // devices.device_id=jobs.device_id)".
    return "(SELECT name FROM devices WHERE devices.device_id=" + std::string(device_id_sql) + ")";
}

std::expected<std::vector<PairedDevice>, std::string> load_paired_devices(Database& db) {
    auto st = db.prepare("SELECT device_id, name, last_ip, link, last_seen_ms FROM devices WHERE revoked_at_ms IS NULL");
    if (!st) return std::unexpected(st.error());
    std::vector<PairedDevice> out;
    // Steps until SQLite reports no more rows; any failed step or bad column abandons the list
    // built so far.
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        PairedDevice d;
        auto id = text_column(*st, 0, "device_id");
        if (!id) return std::unexpected(id.error());
        auto name = text_column(*st, 1, "name");
        if (!name) return std::unexpected(name.error());
        auto ip = text_column(*st, 2, "last_ip");
        if (!ip) return std::unexpected(ip.error());
        auto link = text_column(*st, 3, "link");
        if (!link) return std::unexpected(link.error());
        // The type is checked before reading, so a NULL or text last_seen_ms fails the read
        // instead of being converted to a number.
        if (st->column_type(4) != SQLITE_INTEGER) return std::unexpected(column_type_error(*st, 4, "last_seen_ms"));
        // The assistant check comes after all the column checks, so a malformed row under an
        // assistant id still fails the whole read.
        if (is_assistant_device_id(*id)) continue;
        d.device_id = std::move(*id);
        // A stored 150-character name comes back as its first 100 code points; the row is not
        // rewritten.
        d.name = first_code_points(*name, kMaxDeviceNameCharacters);
        d.last_ip = std::move(*ip);
        d.link = link_kind_from_column(*link);
        // Loaded tablets start offline; mark_device_seen sets online once one is seen.
        d.online = false;
        d.last_seen_ms = st->int64(4);
        out.push_back(std::move(d));
    }
    return out;
}

}  // namespace kestrova
