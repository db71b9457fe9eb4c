#pragma once
// The reads and the one rewrite of the `jobs` table that the gallery and
// tidying need. Each runs on a connection whose lock the caller holds.
// Rows are given as stored (JSON text and photo path); callers parse them and
// skip a row whose JSON is not a job.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace kestrova {

// Calls `row` with the JSON and photo path of every job filed under one
// event: `json_extract(json,'$.eventId') IS ?1`, so none matches the rows
// whose eventId is null or missing. No order is asked for.
std::expected<void, std::string> each_event_job_row(Database& db, const std::optional<std::string>& event_id,
                                                    const std::function<void(std::string_view json,
                                                                             std::string_view file_path)>& row);

// What the list of events reads of a job row.
struct EventRowFields {
    std::optional<std::string> event_id;
    std::optional<std::string> event_name;
    std::optional<std::string> reprint_of;
    std::string client_job_id;
    std::int64_t created_at_ms = 0;
    std::int64_t copy_index = 0;
};

// Calls `row` with the fields of every job, most recently changed first. The
// database extracts them, so the whole JSON is not read here; a row whose
// fields do not have a job's types is skipped.
std::expected<void, std::string> each_event_row_newest_first(Database& db,
                                                             const std::function<void(const EventRowFields&)>& row);

// Calls `row` with the JSON and photo path of every job that names a photo
// file. No order is asked for.
std::expected<void, std::string> each_job_with_file(Database& db,
                                                    const std::function<void(std::string_view json,
                                                                             std::string_view file_path)>& row);

// Points every job that names `from` at `to`; answers how many rows changed.
std::expected<int, std::string> repoint_job_files(Database& db, std::string_view from, std::string_view to);

}  // namespace kestrova
