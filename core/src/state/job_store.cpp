/*
 * Reads and writes rows of the jobs table for the rest of the state code. Each row holds a job as
 * stored JSON plus columns kept beside it: file path, sender name, withdrawn ticket,
 * may_have_printed, updated_at_ms and queue_hidden. Readers that need a whole Job parse the JSON
 * and then overlay those columns through job_from_row. Gallery and lookup queries pull single
 * fields straight out of the JSON with json_extract. Each function runs its statements on the
 * Database it is given and leaves any transaction to the caller; SQL and parse failures come back
 * as error strings.
 */
#include "state/job_store.h"

#include <sqlite3.h>

#include <cstdint>

#include "base/time.h"
#include "base/utf8.h"
#include "db/schema.h"
#include "json/json.h"
#include "db/column_errors.h"
#include "state/device_store.h"

namespace kestrova {

namespace {

// insert_with puts "INSERT" or "INSERT OR IGNORE" in front of this; the nine numbered parameters
// are bound in the order insert_with passes them.
constexpr const char* kInsertColumns =
    "INTO jobs(id, device_id, client_job_id, json, file_path, updated_at_ms, sender_name, withdrawn_ticket, "
    "may_have_printed)\n"
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// The name of the tablet that sent a row's photo: the one stored with the
// row, else (a row stored before the name was kept) the paired tablet's name,
// else "Tablet". The job's own deviceName is no help: once the job is placed
// it names the printer's queue.
const std::string kSenderName =
    "coalesce(nullif(jobs.sender_name,'')," + device_name_sql("jobs.device_id") + ",'Tablet')";

// The columns job_from_row reads after the JSON, in its order.
const std::string kRowColumns = "file_path, " + kSenderName + ", withdrawn_ticket, may_have_printed";

// SQLite integers are signed 64-bit, so the time is converted before it is bound.
std::int64_t now_i64() { return static_cast<std::int64_t>(now_ms()); }

// Writes the JSON form kept in the json column, the one job_from_json reads back.
std::string stored_json(const Job& job) {
    std::string json;
    write_job_json(job, json, json::JsonForm::Stored);
    return json;
}

// True only when the statement changed exactly one row. With OR IGNORE, a row that conflicts is
// skipped and gives false; with a plain INSERT, the conflict comes back as an error.
std::expected<bool, std::string> insert_with(Database& db, std::string_view verb, std::string_view device_id,
                                             const Job& job) {
    std::string sql(verb);
    sql += ' ';
    sql += kInsertColumns;
    std::optional<std::string_view> sender;
    // An empty sender name is passed as no value; kSenderName treats both NULL and '' as absent
    // and falls back.
    if (!job.sender_name.empty()) sender = job.sender_name;
    // may_have_printed is stored as the integer 0 or 1.
    if (auto r = db.run(sql, job.id, device_id, job.client_job_id, stored_json(job), job.file_path, now_i64(), sender,
                        job.withdrawn_ticket, std::int64_t{job.may_have_printed});
        !r)
        return std::unexpected(r.error());
    return db.changes() == 1;
}

// A row read as (json, kRowColumns), strictly.
std::expected<Job, std::string> job_from_row(const Statement& st) {
    // json and file_path must be text or the row is an error naming the column. The last three
    // columns are read leniently: a non-text ticket leaves the job's value, and only a nonzero
    // integer sets may_have_printed.
    auto text = text_column(st, 0, "json");
    if (!text) return std::unexpected(text.error());
    auto path = text_column(st, 1, "file_path");
    if (!path) return std::unexpected(path.error());
    auto job = job_from_json(*text);
    if (!job) return std::unexpected(job.error());
    // The column's path replaces whatever path the JSON carried.
    job->file_path = std::move(*path);
    job->sender_name = st.text(2);
    if (st.column_type(3) == SQLITE_TEXT) job->withdrawn_ticket = st.text(3);
    job->may_have_printed = st.column_type(4) == SQLITE_INTEGER && st.int64(4) != 0;
    return job;
}

// Reads only the first matching row, as raw json and file_path text; no match gives an empty
// optional rather than an error.
std::expected<std::optional<JobRow>, std::string> first_row(Statement& st) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<JobRow>();
    return std::optional<JobRow>(JobRow{st.text(0), st.text(1)});
}

// (id, job) pairs of a query; rows whose JSON is not a job are skipped.
std::expected<std::vector<std::pair<std::string, Job>>, std::string> read_id_jobs(Statement& st) {
    std::vector<std::pair<std::string, Job>> out;
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // A non-text id or json fails the whole read, but JSON that does not parse as a job only
        // skips that row.
        if (st.column_type(0) != SQLITE_TEXT) return std::unexpected(column_type_error(st, 0, "id"));
        if (st.column_type(1) != SQLITE_TEXT) return std::unexpected(column_type_error(st, 1, "json"));
        auto job = job_from_json(st.text(1));
        if (!job) continue;
        out.emplace_back(st.text(0), std::move(*job));
    }
    return out;
}

void cut_text(std::string& text, std::size_t characters) {
    // The kept byte length is the size of first_code_points' result. The string is cut and its
    // spare memory released only when that is shorter, so text within the limit is left untouched.
    const std::size_t kept = first_code_points(text, characters).size();
    if (kept < text.size()) {
        text.resize(kept);
        text.shrink_to_fit();
    }
}

void cut_text(std::optional<std::string>& text, std::size_t characters) {
    // An absent text stays absent.
    if (text) cut_text(*text, characters);
}

}  // namespace

void cut_job_texts(Job& job) {
    // Each field has its own limit; load_queue_jobs applies this to every job it loads.
    cut_text(job.client_job_id, kMaxClientJobIdCharacters);
    cut_text(job.device_name, kMaxDeviceNameCharacters);
    cut_text(job.event_id, kMaxEventIdCharacters);
    cut_text(job.event_name, kMaxEventNameCharacters);
    cut_text(job.output_intent, kMaxOutputIntentCharacters);
    // The layout is cut only when the job has a sender.
    if (job.sender) cut_text(job.sender->layout, kMaxLayoutCharacters);
}

std::expected<bool, std::string> insert_job_row(Database& db, std::string_view device_id, const Job& job) {
    // A duplicate that breaks a constraint comes back as an error.
    return insert_with(db, "INSERT", device_id, job);
}

std::expected<bool, std::string> insert_job_row_if_new(Database& db, std::string_view device_id, const Job& job) {
    // A row that conflicts is left alone and the result is false, so the caller can tell a repeat
    // from a new job.
    return insert_with(db, "INSERT OR IGNORE", device_id, job);
}

std::expected<bool, std::string> store_job_row(Database& db, const Job& job) {
    // Rewrites the JSON and the side columns from the job; sender_name, device_id and
    // client_job_id stay as inserted. False when no row has this id.
    if (auto r = db.run("UPDATE jobs SET json=?1, file_path=?2, updated_at_ms=?3, withdrawn_ticket=?4, "
                        "may_have_printed=?5 WHERE id=?6",
                        stored_json(job), job.file_path, now_i64(), job.withdrawn_ticket,
                        std::int64_t{job.may_have_printed}, job.id);
        !r)
        return std::unexpected(r.error());
    return db.changes() == 1;
}

std::expected<void, std::string> store_job_json(Database& db, std::string_view id, const Job& job, std::int64_t now) {
    // Only the JSON and the time change, with the time supplied by the caller; a missing id
    // changes nothing and is not reported.
    return db.run("UPDATE jobs SET json=?1, updated_at_ms=?2 WHERE id=?3", stored_json(job), now, id);
}

std::expected<void, std::string> hide_job_row(Database& db, std::string_view id) {
    // Hidden rows drop out of load_queue_jobs and queue_job_rows but stay in the table and in
    // all_jobs.
    return db.run("UPDATE jobs SET queue_hidden=1 WHERE id=?1", id);
}

std::expected<void, std::string> clear_job_file_path(Database& db, std::string_view path) {
    // Every row that names this path is cleared, not just one; cleared rows then drop out of
    // job_file_paths and each_job_with_file.
    return db.run("UPDATE jobs SET file_path='' WHERE file_path=?1", path);
}

std::expected<std::optional<JobRow>, std::string> find_job_row(Database& db, std::string_view id) {
    auto st = db.prepare("SELECT json, file_path FROM jobs WHERE id=?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    return first_row(*st);
}

std::expected<std::optional<JobRow>, std::string> find_job_row_by_client_id(Database& db, std::string_view device_id,
                                                                            std::string_view client_job_id) {
    // Device and client job id together are the pair under which a tablet's resend is recognised;
    // only the first match is returned.
    auto st = db.prepare("SELECT json, file_path FROM jobs WHERE device_id=?1 AND client_job_id=?2");
    if (!st) return std::unexpected(st.error());
    st->bind(1, device_id).bind(2, client_job_id);
    return first_row(*st);
}

std::expected<bool, std::string> any_job_with_sha256(Database& db, std::string_view sha256) {
    // LIMIT 1 lets the query stop at the first match; the result is just whether a row came back.
    auto st = db.prepare("SELECT 1 FROM jobs WHERE json_extract(json,'$.sha256')=?1 LIMIT 1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, sha256);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row;
}

std::expected<std::vector<Job>, std::string> load_copy_group(Database& db, std::string_view group_id) {
    // Unlike read_id_jobs, one row whose JSON does not parse fails the whole group.
    auto st = db.prepare("SELECT json, file_path FROM jobs WHERE json_extract(json,'$.copyGroupId')=?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, group_id);
    std::vector<Job> group;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto job = job_from_json(st->text(0));
        if (!job) return std::unexpected(job.error());
        group.push_back(std::move(*job));
    }
    return group;
}

std::expected<std::optional<Job>, std::string> load_job(Database& db, std::string_view id) {
    // Built once, on first call, from the shared column list.
    static const std::string sql = "SELECT json, " + kRowColumns + " FROM jobs WHERE id=?1";
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, id);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<Job>();
    auto job = job_from_row(*st);
    if (!job) return std::unexpected(job.error());
    return std::optional<Job>(std::move(*job));
}

std::expected<std::vector<Job>, std::string> load_queue_jobs(Database& db) {
    // Hidden rows are left out and the most recently changed row comes first; one bad row fails
    // the whole load, and each job is trimmed with cut_job_texts.
    static const std::string sql =
        "SELECT json, " + kRowColumns + " FROM jobs WHERE queue_hidden=0 ORDER BY updated_at_ms DESC";
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    std::vector<Job> out;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto job = job_from_row(*st);
        if (!job) return std::unexpected(job.error());
        cut_job_texts(*job);
        out.push_back(std::move(*job));
    }
    return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> queue_job_rows(Database& db) {
    // Raw id and JSON text, unparsed and in no set order.
    auto st = db.prepare("SELECT id, json FROM jobs WHERE queue_hidden=0");
    if (!st) return std::unexpected(st.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.emplace_back(st->text(0), st->text(1));
    }
    return out;
}

std::expected<std::vector<std::pair<std::string, Job>>, std::string> all_jobs(Database& db) {
    auto st = db.prepare("SELECT id, json FROM jobs");
    if (!st) return std::unexpected(st.error());
    return read_id_jobs(*st);
}

std::expected<std::vector<std::pair<std::string, Job>>, std::string> unknown_jobs_with_error(Database& db,
                                                                                          std::string_view error) {
    // Only jobs in the unknownAfterSend state whose error text matches exactly; rows that do not
    // parse are skipped.
    auto st = db.prepare(
        "SELECT id, json FROM jobs WHERE json_extract(json,'$.state')='unknownAfterSend'\n"
        "                     AND json_extract(json,'$.error')=?1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, error);
    return read_id_jobs(*st);
}

std::expected<bool, std::string> any_job_with_file(Database& db, std::string_view file_path) {
    auto st = db.prepare("SELECT 1 FROM jobs WHERE file_path=?1 LIMIT 1");
    if (!st) return std::unexpected(st.error());
    st->bind(1, file_path);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row;
}

std::expected<std::vector<std::string>, std::string> job_file_paths(Database& db) {
    // DISTINCT lists a path shared by several rows once, and cleared paths are left out.
    auto st = db.prepare("SELECT DISTINCT file_path FROM jobs WHERE file_path <> ''");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> paths;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        paths.push_back(st->text(0));
    }
    return paths;
}

std::expected<std::vector<GalleryPhotoRow>, std::string> gallery_photo_rows(Database& db,
                                                                          const std::optional<std::string>& event_id) {
    // IS rather than = so that no event id matches photos without an event; "= NULL" would match
    // nothing.
    static const std::string sql =
        std::string("SELECT id, json_extract(json,'$.deviceName'), json_extract(json,'$.mime'), "
                    "json_extract(json,'$.sourceW'), json_extract(json,'$.sourceH'), json_extract(json,'$.bytes'), "
                    "json_extract(json,'$.state'), json_extract(json,'$.copies'), json_extract(json,'$.copyTotal'), "
                    "json_extract(json,'$.createdAtMs'), json_extract(json,'$.eventId'), "
                    "json_extract(json,'$.eventName'), file_path, ") + kSenderName + " FROM jobs WHERE " +
        kGalleryPhotoWhere + " AND json_extract(json,'$.eventId') IS ?1";
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, event_id);
    std::vector<GalleryPhotoRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        // The loop ends only here, once the rows run out.
        if (!*more) return rows;
        GalleryPhotoRow r;
        r.id = st->text(0);
        r.device_name = st->text(1);
        r.mime = st->text(2);
        // JSON numbers are read as 64-bit values and narrowed by the casts.
        r.source_w = static_cast<std::int32_t>(st->int64(3));
        r.source_h = static_cast<std::int32_t>(st->int64(4));
        r.bytes = static_cast<std::uint64_t>(st->int64(5));
        r.state = st->text(6);
        r.copies = static_cast<std::int32_t>(st->int64(7));
        r.copy_total = static_cast<std::int32_t>(st->int64(8));
        r.created_at_ms = st->int64(9);
        // A photo whose JSON has no event id or name keeps them absent.
        if (!st->is_null(10)) r.event_id = st->text(10);
        if (!st->is_null(11)) r.event_name = st->text(11);
        r.file_path = st->text(12);
        r.sender_name = st->text(13);
        rows.push_back(std::move(r));
    }
}

std::expected<std::vector<GalleryReprintRow>, std::string> gallery_reprint_rows(
    Database& db, const std::optional<std::string>& event_id) {
    static const std::string sql =
        std::string("SELECT json_extract(json,'$.reprintOf'), json_extract(json,'$.state'), "
                    "json_extract(json,'$.copies'), json_extract(json,'$.copyTotal') FROM jobs WHERE ") +
        kGalleryReprintWhere + " AND json_extract(json,'$.eventId') IS ?1";
    // Same event matching as gallery_photo_rows: IS makes no event id match jobs without an event.
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind(1, event_id);
    std::vector<GalleryReprintRow> rows;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return rows;
        rows.push_back({st->text(0), st->text(1), static_cast<std::int32_t>(st->int64(2)),
                        static_cast<std::int32_t>(st->int64(3))});
    }
}

std::expected<std::vector<GalleryEventRow>, std::string> gallery_event_rows(Database& db) {
    // INDEXED BY: the partial index walks each event's photos newest change
    // first, so max() meets its row first and the name is read from that row
    // alone; a WHERE that no longer matches the index fails here, loudly.
    static const std::string count_sql =
        std::string("SELECT json_extract(json,'$.eventId'), count(*), max(updated_at_ms), "
                    "json_extract(json,'$.eventName') FROM jobs INDEXED BY jobs_gallery_event WHERE ") +
        kGalleryPhotoWhere + " GROUP BY 1";
    // The newest createdAtMs comes from a second query per event, because the first groups by
    // updated_at_ms and cannot give it.
    static const std::string newest_sql =
        std::string("SELECT json_extract(json,'$.createdAtMs') FROM jobs INDEXED BY jobs_gallery_created WHERE ") +
        kGalleryPhotoWhere +
        " AND json_extract(json,'$.eventId') IS ?1 ORDER BY json_extract(json,'$.createdAtMs') DESC LIMIT 1";
    std::vector<GalleryEventRow> events;
    {
        auto st = db.prepare(count_sql);
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto more = st->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            GalleryEventRow e;
            if (!st->is_null(0)) e.event_id = st->text(0);
            e.photo_count = st->int64(1);
            e.changed_at_ms = st->int64(2);
            if (!st->is_null(3)) e.event_name = st->text(3);
            events.push_back(std::move(e));
        }
    }
    for (GalleryEventRow& e : events) {
        // Prepared afresh for each event; binding the optional event id with IS matches the group
        // without an event too.
        auto one = db.prepare(newest_sql);
        if (!one) return std::unexpected(one.error());
        one->bind(1, e.event_id);
        auto row = one->step();
        if (!row) return std::unexpected(row.error());
        // With no row, latest_at_ms keeps its default.
        if (*row) e.latest_at_ms = one->int64(0);
    }
    return events;
}

std::expected<void, std::string> each_job_with_file(
    Database& db, const std::function<void(std::string_view, std::string_view)>& row) {
    // Each row's raw JSON and path go to the callback as they are read; a step error stops the
    // walk after the callback has already seen the earlier rows.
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
    // Moves every row that names from onto to; the result is how many rows changed, 0 when none
    // did.
    auto done = db.run("UPDATE jobs SET file_path=?1 WHERE file_path=?2", to, from);
    if (!done) return std::unexpected(done.error());
    return db.changes();
}

}  // namespace kestrova
