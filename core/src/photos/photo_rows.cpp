/*
 * Runs the jobs-table queries behind the gallery and tidying on a connection the caller already
 * holds. Each reader prepares one statement and steps it, handing every row to the callback; a
 * step error stops the walk and is returned, after earlier rows were already delivered. The events
 * reader lets the database extract six fields as a JSON array and skips rows whose fields have the
 * wrong types. The single writer re-points photo paths and reports how many rows changed.
 */
#include "photos/photo_rows.h"

#include <cstdint>

#include "json/json.h"

namespace kestrova {

std::expected<void, std::string> each_event_job_row(
    Database& db, const std::optional<std::string>& event_id,
    const std::function<void(std::string_view, std::string_view)>& row) {
    auto st = db.prepare("SELECT json, file_path FROM jobs WHERE json_extract(json,'$.eventId') IS ?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, event_id);
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        // step() answering false means no more rows; the walk ends successfully.
        if (!*more) return {};
        row(st->text(0), st->text(1));
    }
}

namespace {

// JSON null leaves `out` untouched and is accepted; any type other than string or null rejects the
// row.
bool optional_text(const json::Value& v, std::optional<std::string>& out) {
    if (v.type == json::Value::Type::Null) return true;
    if (v.type != json::Value::Type::String) return false;
    out = v.string;
    return true;
}

}  // namespace

std::expected<void, std::string> each_event_row_newest_first(Database& db,
                                                             const std::function<void(const EventRowFields&)>& row) {
    // json_extract with several paths answers one JSON array, with null in the place of each
    // missing path, so absent optional fields read as nullopt.
    auto st = db.prepare(
        "SELECT json_extract(json,'$.eventId','$.eventName','$.reprintOf','$.clientJobId','$.createdAtMs',"
        "'$.copyIndex') FROM jobs ORDER BY updated_at_ms DESC");
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        auto fields = json::parse(st->text(0));
        // A row whose extraction does not parse as a six-item array is skipped silently, not
        // reported.
        if (!fields || fields->type != json::Value::Type::Array || fields->items.size() != 6) continue;
        const auto& f = fields->items;
        EventRowFields r;
        if (!optional_text(f[0], r.event_id) || !optional_text(f[1], r.event_name) ||
            !optional_text(f[2], r.reprint_of) || f[3].type != json::Value::Type::String ||
            f[4].type != json::Value::Type::Int || f[5].type != json::Value::Type::Int ||
            f[5].int_value < INT32_MIN || f[5].int_value > INT32_MAX)
            continue;
        r.client_job_id = f[3].string;
        r.created_at_ms = f[4].int_value;
        r.copy_index = f[5].int_value;
        row(r);
    }
}

std::expected<void, std::string> each_job_with_file(
    Database& db, const std::function<void(std::string_view, std::string_view)>& row) {
    // Only rows whose file_path is not empty; a NULL path is not selected either, since <> with
    // NULL is not true.
    auto st = db.prepare("SELECT json, file_path FROM jobs WHERE file_path <> ''");
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        row(st->text(0), st->text(1));
    }
}

std::expected<int, std::string> repoint_job_files(Database& db, std::string_view from, std::string_view to) {
    auto done = db.run("UPDATE jobs SET file_path=?1 WHERE file_path=?2", to, from);
    if (!done) return std::unexpected(done.error());
    // changes() counts the rows this UPDATE changed; 0 when no row named `from`.
    return db.changes();
}

}  // namespace kestrova
