#include "photos/photo_rows.h"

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
        if (!*more) return {};
        row(st->text(0), st->text(1));
    }
}

std::expected<void, std::string> each_job_json_newest_first(Database& db,
                                                            const std::function<void(std::string_view)>& row) {
    auto st = db.prepare("SELECT json FROM jobs ORDER BY updated_at_ms DESC");
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        row(st->text(0));
    }
}

std::expected<void, std::string> each_job_with_file(
    Database& db, const std::function<void(std::string_view, std::string_view)>& row) {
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
    return db.changes();
}

}  // namespace kestrova
