#pragma once
#include <expected>
#include <string>

#include "db/database.h"

namespace kestrova {

// Which job rows are photos of the gallery: a photo's own job (not a reprint,
// not a later sheet of a copy group) whose listed fields have a job's types.
// Two partial indexes are built on it; a query that wants them repeats it word
// for word in its WHERE clause, or SQLite will not use them.
inline constexpr const char* kGalleryPhotoWhere =
    "json_type(json,'$.copyIndex')='integer' AND json_extract(json,'$.copyIndex')<=1"
    " AND json_extract(json,'$.reprintOf') IS NULL"
    " AND json_type(json,'$.clientJobId')='text'"
    " AND substr(json_extract(json,'$.clientJobId'),1,8)<>'reprint-'"
    " AND json_type(json,'$.createdAtMs')='integer'"
    " AND ifnull(json_type(json,'$.eventId'),'null') IN ('null','text')"
    " AND ifnull(json_type(json,'$.eventName'),'null') IN ('null','text')";

// The main script (pragmas, settings, roles, devices, jobs, event tables) and
// the jobs migrations, indexes included: a database made before an index
// existed gets it here, and an index whose definition changed is rebuilt. Idempotent; run outside a transaction at every start.
std::expected<void, std::string> run_main_schema(Database& db);

// The report tables, their indexes, the marking of sessions that an earlier
// run left open, and the report migration. Run inside the caller's transaction.
std::expected<void, std::string> run_report_schema(Database& db);

}  // namespace kestrova
