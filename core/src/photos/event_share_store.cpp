/*
 * Implements the reads and upserts of the event_share table, plus AppState wrappers that each take
 * the database lock for one call. Rows are keyed by event_share_key, so every photo without an
 * event shares one row under the empty key. Both writers use INSERT ... ON CONFLICT and set only
 * their own column and updated_at_ms, leaving the other setting as stored. shared_event_dirs joins
 * the enabled keys with the recorded event folders in code rather than in one SQL query.
 */
#include "photos/event_share_store.h"

#include "base/time.h"
#include "state/app_state.h"
#include "storage/event_dirs.h"

namespace kestrova {

// An event id that is itself the empty text maps to the same key as no event.
std::string event_share_key(const std::optional<std::string>& event_id) { return event_id.value_or(""); }

std::expected<EventShare, std::string> read_event_share(Database& db, std::string_view key) {
    auto st = db.prepare("SELECT enabled, share_url FROM event_share WHERE event_key=?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    EventShare share;
    // A missing row is not an error. step gives false, and the defaults are returned: copying off,
    // no link.
    if (*row) {
        // Any nonzero stored value counts as on.
        share.enabled = st->int64(0) != 0;
        share.share_url = st->text(1);
    }
    return share;
}

std::expected<void, std::string> write_event_drive(Database& db, std::string_view key, bool enabled,
                                                   std::int64_t now_ms) {
    // The update clause leaves share_url out, so switching the Drive copy keeps an existing link.
    return db.run(
        "INSERT INTO event_share(event_key, enabled, updated_at_ms) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(event_key) DO UPDATE SET enabled=excluded.enabled, updated_at_ms=excluded.updated_at_ms",
        key, enabled ? 1 : 0, now_ms);
}

std::expected<void, std::string> write_event_share_url(Database& db, std::string_view key, std::string_view url,
                                                       std::int64_t now_ms) {
    return db.run(
        "INSERT INTO event_share(event_key, share_url, updated_at_ms) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(event_key) DO UPDATE SET share_url=excluded.share_url, updated_at_ms=excluded.updated_at_ms",
        key, url, now_ms);
}

std::expected<std::vector<SharedEventDir>, std::string> shared_event_dirs(Database& db) {
    std::vector<std::string> keys;
    {
        // All keys are collected and the statement finished before recorded_event_dir runs more
        // queries on the same connection.
        auto st = db.prepare("SELECT event_key FROM event_share WHERE enabled = 1");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            keys.push_back(st->text(0));
        }
    }
    // Each folder is read from its own store; the caller's lock keeps both
    // tables as they are between the two reads.
    std::vector<SharedEventDir> out;
    for (auto& key : keys) {
        auto dir = recorded_event_dir(db, key);
        if (!dir) return std::unexpected(dir.error());
        // An enabled event with no recorded folder is dropped from the list without error. Any
        // lookup error instead fails the whole list.
        if (*dir) out.push_back({std::move(key), std::move(**dir)});
    }
    return out;
}

std::expected<EventShare, std::string> load_event_share(AppState& state, const std::optional<std::string>& event_id) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return read_event_share(***db, event_share_key(event_id));
}

std::expected<void, std::string> save_event_drive(AppState& state, const std::optional<std::string>& event_id,
                                                  bool enabled) {
    // The clock is read before the lock is taken, so waiting for the lock does not change the
    // stored time.
    const auto now = static_cast<std::int64_t>(now_ms());
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return write_event_drive(***db, event_share_key(event_id), enabled, now);
}

std::expected<void, std::string> save_event_share_url(AppState& state, const std::optional<std::string>& event_id,
                                                      std::string_view url) {
    const auto now = static_cast<std::int64_t>(now_ms());
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return write_event_share_url(***db, event_share_key(event_id), url, now);
}

std::expected<std::vector<SharedEventDir>, std::string> load_shared_event_dirs(AppState& state) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return shared_event_dirs(***db);
}

}  // namespace kestrova
