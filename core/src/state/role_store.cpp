/*
 * Reads and rewrites the roles table, which stores each binding as JSON next to its settings bytes
 * in a blob column.
 */
#include "state/role_store.h"

#include <sqlite3.h>

#include "db/column_errors.h"

namespace kestrova {

std::expected<std::vector<RoleBinding>, std::string> load_role_rows(Database& db) {
    auto st = db.prepare("SELECT json, settings FROM roles");
    if (!st) return std::unexpected(st.error());
    std::vector<RoleBinding> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto text = text_column(*st, 0, "json");
        if (!text) return std::unexpected(text.error());
        if (st->column_type(1) != SQLITE_BLOB) return std::unexpected(column_type_error(*st, 1, "settings"));
        // The binding comes from the JSON, but its settings come only from the blob column, with
        // settings_bytes set to their length.
        auto b = role_binding_from_json(*text);
        if (!b) return std::unexpected(b.error());
        b->settings = st->blob(1);
        b->settings_bytes = b->settings.size();
        out.push_back(std::move(*b));
    }
    return out;
}

std::expected<void, std::string> replace_role_rows(Database& db, const std::vector<RoleBinding>& bindings) {
    // Rows are deleted first, so an insert that fails returns with the old rows gone and only part
    // of the list written.
    if (auto r = db.run("DELETE FROM roles"); !r) return r;
    for (const auto& b : bindings) {
        std::string json;
        write_role_binding_json(b, json, json::JsonForm::Stored);
        auto st = db.prepare("INSERT INTO roles(role,json,settings) VALUES(?1,?2,?3)");
        if (!st) return std::unexpected(st.error());
        st->bind(1, serialize_role(b.role)).bind(2, json).bind_blob(3, b.settings);
        if (auto r = st->run(); !r) return r;
    }
    return {};
}

}  // namespace kestrova
