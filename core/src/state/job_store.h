#pragma once
// The `jobs` table: the only place its SQL is written.
//
// Every function runs on a connection whose lock the caller holds, inside the
// caller's transaction when it has one; none opens a transaction itself, so
// a caller that writes several rows (or a row and its report entry) decides
// what goes together. Failures are the database's text.
//
// A row holds the job's stored JSON, the device and clientJobId it came with
// (unique together), the photo's path, the name of the tablet that sent it
// (`sender_name`), the time of the last change, and the print system's
// record of the job that only the assistant keeps (`withdrawn_ticket`, the
// job it cancelled itself; `may_have_printed`, see proto/job.h);
// `queue_hidden` takes a finished job off the console's queue for good
// without deleting it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "proto/job.h"

namespace kestrova {

// The longest texts a tablet may give a job, in characters (code points):
// every snapshot, every tablet's status frame and the job's own answer carry
// them. Ids and names of an event are a few dozen characters in practice.
inline constexpr std::size_t kMaxClientJobIdCharacters = 128;
inline constexpr std::size_t kMaxEventIdCharacters = 128;
inline constexpr std::size_t kMaxEventNameCharacters = 200;
inline constexpr std::size_t kMaxLayoutCharacters = 64;
inline constexpr std::size_t kMaxOutputIntentCharacters = 64;

// Cuts the job's tablet texts (the ones above, and the device name to the
// longest a tablet may register) to the longest allowed. Jobs stored before
// these texts were bounded are cut this way where they are read for the
// queue or answered to a tablet; their rows keep them whole.
void cut_job_texts(Job& job);

// A row as stored: the job's JSON and the photo path, unparsed.
struct JobRow {
    std::string json;
    std::string file_path;
};

// Inserts a new row for the job (its JSON, file path, sender name and the
// change time now; an empty sender name is stored as none). insert_job_row fails when the id or (device, clientJobId) is already
// stored; insert_job_row_if_new leaves the stored row alone then and answers
// false. Both answer whether a row was written.
std::expected<bool, std::string> insert_job_row(Database& db, std::string_view device_id, const Job& job);
std::expected<bool, std::string> insert_job_row_if_new(Database& db, std::string_view device_id, const Job& job);

// Rewrites a job's JSON, file path, print system record and change time
// (now), never its sender name; false when no row has its id.
std::expected<bool, std::string> store_job_row(Database& db, const Job& job);

// Rewrites only the JSON and change time of row `id`, keeping its file path.
std::expected<void, std::string> store_job_json(Database& db, std::string_view id, const Job& job,
                                                std::int64_t now);

// Takes a job off the console's queue.
std::expected<void, std::string> hide_job_row(Database& db, std::string_view id);

// Empties the file path of every row naming `path`.
std::expected<void, std::string> clear_job_file_path(Database& db, std::string_view path);

// One row by id, as stored; none when there is no such row.
std::expected<std::optional<JobRow>, std::string> find_job_row(Database& db, std::string_view id);

// One row by device and clientJobId, as stored; none when there is no such row.
std::expected<std::optional<JobRow>, std::string> find_job_row_by_client_id(Database& db, std::string_view device_id,
                                                                            std::string_view client_job_id);

// Whether any row holds a job of this photo content (its `sha256`).
std::expected<bool, std::string> any_job_with_sha256(Database& db, std::string_view sha256);

// The jobs of one copy group, in the order the database gives them; the JSON
// reader's text when a row is not a job.
std::expected<std::vector<Job>, std::string> load_copy_group(Database& db, std::string_view group_id);

// One job by id with its file path and sender name, read strictly (see
// load_queue_jobs); none when there is no such row.
std::expected<std::optional<Job>, std::string> load_job(Database& db, std::string_view id);

// Every job still on the queue, most recently changed first, each with its
// file path, its sender name and its texts cut (cut_job_texts). A row stored
// without a sender name gets the paired tablet's name, else "Tablet". Strict: a column of the wrong
// type or a row that is not a job fails the whole read.
std::expected<std::vector<Job>, std::string> load_queue_jobs(Database& db);

// (id, JSON) of every row still on the queue, unparsed.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> queue_job_rows(Database& db);

// (id, job) of every row, and of the rows in state unknownAfterSend with
// exactly `error` as their error. Rows whose JSON is not a job are skipped;
// an id or JSON column of the wrong type fails the read.
std::expected<std::vector<std::pair<std::string, Job>>, std::string> all_jobs(Database& db);
std::expected<std::vector<std::pair<std::string, Job>>, std::string> unknown_jobs_with_error(Database& db,
                                                                                          std::string_view error);

// One photo of the gallery as its row tells it (a row of kGalleryPhotoWhere):
// the fields the gallery reads, and the row's photo path.
struct GalleryPhotoRow {
    std::string id;
    std::string device_name;
    std::string sender_name;  // as load_queue_jobs reads it
    std::string mime;
    std::int32_t source_w = 0;
    std::int32_t source_h = 0;
    std::uint64_t bytes = 0;
    std::string state;  // one of a job state's texts
    std::int32_t copies = 0;
    std::int32_t copy_total = 0;
    std::int64_t created_at_ms = 0;
    std::optional<std::string> event_id;
    std::optional<std::string> event_name;
    std::string file_path;
};

// The photos filed under one event (`json_extract(json,'$.eventId') IS ?1`,
// so none matches the rows whose eventId is null or missing), by the same
// rule as gallery_event_rows counts them. No order is asked for.
std::expected<std::vector<GalleryPhotoRow>, std::string> gallery_photo_rows(Database& db,
                                                                          const std::optional<std::string>& event_id);

// A reprint filed under an event whose copies count towards the photo it
// reprints (a row of kGalleryReprintWhere).
struct GalleryReprintRow {
    std::string reprint_of;
    std::string state;
    std::int32_t copies = 0;
    std::int32_t copy_total = 0;
};
std::expected<std::vector<GalleryReprintRow>, std::string> gallery_reprint_rows(
    Database& db, const std::optional<std::string>& event_id);

// One event of the gallery as its photo rows tell it (photos are the rows of
// kGalleryPhotoWhere): how many, the name on the most recently changed one,
// when that change was, and the newest photo's creation time.
struct GalleryEventRow {
    std::optional<std::string> event_id;
    std::optional<std::string> event_name;
    std::int64_t photo_count = 0;
    std::int64_t changed_at_ms = 0;
    std::int64_t latest_at_ms = 0;
};

// Every event that has photos, in no particular order. Served by the gallery
// indexes: the rows' JSON is read once per event, not once per photo.
std::expected<std::vector<GalleryEventRow>, std::string> gallery_event_rows(Database& db);

// Calls `row` with the JSON and photo path of every job that names a photo
// file. No order is asked for.
std::expected<void, std::string> each_job_with_file(Database& db,
                                                    const std::function<void(std::string_view json,
                                                                             std::string_view file_path)>& row);

// Points every job that names `from` at `to`; answers how many rows changed.
std::expected<int, std::string> repoint_job_files(Database& db, std::string_view from, std::string_view to);

// Whether any row names this photo path.
std::expected<bool, std::string> any_job_with_file(Database& db, std::string_view file_path);

// Every distinct non-empty photo path the rows name.
std::expected<std::vector<std::string>, std::string> job_file_paths(Database& db);

}  // namespace kestrova
