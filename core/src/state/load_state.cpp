#include "state/load_state.h"

#include <sqlite3.h>

#include "state/app_state.h"

namespace kestrova {

namespace {

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

// The database layer's text for a column of the wrong type.
std::string column_type_error(const Statement& st, int col, const char* name) {
    return std::string("Invalid column type ") + type_name(st.column_type(col)) + " at index: " + std::to_string(col) +
           ", name: " + name;
}

std::expected<std::string, std::string> text_column(const Statement& st, int col, const char* name) {
    if (st.column_type(col) != SQLITE_TEXT) return std::unexpected(column_type_error(st, col, name));
    return st.text(col);
}

// Runs a parameterless query under the database lock and hands every row to
// `row`, which appends to the list or fails; the first failure drops the list.
template <class T, class RowFn>
std::expected<std::vector<T>, std::string> load_all(AppState& state, const char* sql, RowFn&& row) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    auto st = (**db)->prepare(sql);
    if (!st) return std::unexpected(st.error());
    std::vector<T> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = row(*st);
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

// A `jobs` row read as (json, file_path).
std::expected<Job, std::string> job_from_row(const Statement& st) {
    auto text = text_column(st, 0, "json");
    if (!text) return std::unexpected(text.error());
    auto path = text_column(st, 1, "file_path");
    if (!path) return std::unexpected(path.error());
    auto job = job_from_json(*text);
    if (!job) return std::unexpected(job.error());
    job->file_path = std::move(*path);
    return job;
}

}  // namespace

std::expected<std::vector<RoleBinding>, std::string> load_roles(AppState& state) {
    return load_all<RoleBinding>(state, "SELECT json, settings FROM roles",
                                 [](const Statement& st) -> std::expected<RoleBinding, std::string> {
                                     auto text = text_column(st, 0, "json");
                                     if (!text) return std::unexpected(text.error());
                                     if (st.column_type(1) != SQLITE_BLOB)
                                         return std::unexpected(column_type_error(st, 1, "settings"));
                                     auto b = role_binding_from_json(*text);
                                     if (!b) return std::unexpected(b.error());
                                     b->settings = st.blob(1);
                                     b->settings_bytes = b->settings.size();
                                     return b;
                                 });
}

std::expected<std::vector<PairedDevice>, std::string> load_devices(AppState& state) {
    return load_all<PairedDevice>(
        state, "SELECT device_id, name, last_ip, link, last_seen_ms FROM devices WHERE revoked_at_ms IS NULL",
        [](const Statement& st) -> std::expected<PairedDevice, std::string> {
            PairedDevice d;
            auto id = text_column(st, 0, "device_id");
            if (!id) return std::unexpected(id.error());
            auto name = text_column(st, 1, "name");
            if (!name) return std::unexpected(name.error());
            auto ip = text_column(st, 2, "last_ip");
            if (!ip) return std::unexpected(ip.error());
            auto link = text_column(st, 3, "link");
            if (!link) return std::unexpected(link.error());
            if (st.column_type(4) != SQLITE_INTEGER) return std::unexpected(column_type_error(st, 4, "last_seen_ms"));
            d.device_id = std::move(*id);
            d.name = std::move(*name);
            d.last_ip = std::move(*ip);
            d.link = link_kind_from_column(*link);
            d.online = false;
            d.last_seen_ms = st.int64(4);
            return d;
        });
}

std::expected<std::vector<Job>, std::string> load_jobs(AppState& state) {
    return load_all<Job>(state, "SELECT json, file_path FROM jobs WHERE queue_hidden=0 ORDER BY updated_at_ms DESC",
                         job_from_row);
}

std::expected<std::optional<std::pair<Job, std::string>>, std::string> load_job_row(AppState& state,
                                                                                   std::string_view id) {
    using Found = std::optional<std::pair<Job, std::string>>;
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    auto st = (**db)->prepare("SELECT json, file_path FROM jobs WHERE id=?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Found();
    auto job = job_from_row(*st);
    if (!job) return std::unexpected(job.error());
    std::string path = job->file_path;
    return Found(std::in_place, std::move(*job), std::move(path));
}

}  // namespace kestrova
