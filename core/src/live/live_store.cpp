/*
 * Keeps each event's look as one JSON row of `event_live`, keyed by the event id or by the empty
 * text. Every read and write goes through the database lock. `update_live_config` holds that lock
 * across the read, the change and the write. A missing row and an unreadable row both read as the
 * default look.
 */
#include "live/live_store.h"

#include "base/time.h"
#include "live/live_config.h"
#include "state/app_state.h"

namespace kestrova {

namespace {

std::expected<LiveConfig, std::string> select_config(Database& db, const std::string& key) {
    auto st = db.prepare("SELECT json FROM event_live WHERE event_key=?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // `step` answers false when there is no row, and the event then has the default look without
    // any row being written.
    if (!*row) return LiveConfig{};
    return live_config_from_stored(st->text(0));
}

std::expected<void, std::string> upsert_config(Database& db, const std::string& key, const LiveConfig& config) {
    return db.run(
        "INSERT INTO event_live(event_key, json, updated_at_ms) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(event_key) DO UPDATE SET json=excluded.json, updated_at_ms=excluded.updated_at_ms",
        key, live_config_json(config), static_cast<std::int64_t>(now_ms()));
}

}  // namespace

// An absent event id gives the empty key.
std::string live_event_key(const std::optional<std::string>& event_id) { return event_id.value_or(std::string()); }

std::expected<LiveConfig, std::string> load_live_config(AppState& state, const std::optional<std::string>& event_id) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return select_config(***db, live_event_key(event_id));
}

std::expected<void, std::string> store_live_config(AppState& state, const std::optional<std::string>& event_id,
                                                   const LiveConfig& config) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return upsert_config(***db, live_event_key(event_id), config);
}

std::expected<LiveConfig, std::string> update_live_config(AppState& state, const std::optional<std::string>& event_id,
                                                          const std::function<void(LiveConfig&)>& change) {
    std::string key = live_event_key(event_id);
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    // The read, the change and the write below all run under this single lock hold, which keeps
    // concurrent updates of one event from losing each other's fields.
    auto config = select_config(***db, key);
    if (!config) return std::unexpected(config.error());
    change(*config);
    if (auto r = upsert_config(***db, key, *config); !r) return std::unexpected(r.error());
    return config;
}

}  // namespace kestrova
