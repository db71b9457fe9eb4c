/*
 * Each function runs one statement on `meta` with the key bound as ?1; a failed prepare or step is
 * answered as the database's text.
 */
#include "state/meta_store.h"

namespace kestrova {

std::expected<std::optional<std::string>, std::string> read_meta(Database& db, std::string_view key) {
    auto st = db.prepare("SELECT value FROM meta WHERE key=?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // A missing row and a NULL value both give none, so read_meta alone cannot tell them apart;
    // has_meta can.
    if (!*row || st->is_null(0)) return std::optional<std::string>();
    return std::optional<std::string>(st->text(0));
}

std::expected<bool, std::string> has_meta(Database& db, std::string_view key) {
    auto st = db.prepare("SELECT 1 FROM meta WHERE key=?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, key);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // A true from step means a row came back, so the key exists.
    return *row;
}

std::expected<void, std::string> insert_meta(Database& db, std::string_view key, std::string_view value) {
    return db.run("INSERT INTO meta(key, value) VALUES(?1, ?2)", key, value);
}

std::expected<void, std::string> delete_meta(Database& db, std::string_view key) {
    return db.run("DELETE FROM meta WHERE key=?1", key);
}

std::expected<void, std::string> upsert_meta(Database& db, std::string_view key, std::string_view value) {
    // excluded.value is the value this insert tried to write, so an existing key keeps its row and
    // takes the new value.
    return db.run("INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                  key, value);
}

}  // namespace kestrova
