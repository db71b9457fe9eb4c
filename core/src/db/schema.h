#pragma once
#include <expected>
#include <string>

#include "db/database.h"

namespace kestrova {

// The job fields a gallery count reads (`state`, `copies`, `copyTotal`) with
// a job's types: a job state's text and two 32-bit integers.
#define KESTROVA_GALLERY_COUNTS_WHERE                                                                         \
    "json_extract(json,'$.state') IN ('receiving','queued','rendering','spooling','spoolerAccepted',"        \
    "'completed','rejected','failed','unknownAfterSend','canceled','waitingPrinter')"                          \
    " AND json_type(json,'$.copies')='integer'"                                                               \
    " AND json_extract(json,'$.copies') BETWEEN -2147483648 AND 2147483647"                                   \
    " AND json_type(json,'$.copyTotal')='integer'"                                                            \
    " AND json_extract(json,'$.copyTotal') BETWEEN -2147483648 AND 2147483647"

// Which job rows are photos of the gallery: a photo's own job (not a reprint,
// not a later sheet of a copy group) whose fields the gallery reads have a
// job's types. Both gallery lists read rows by this one rule, so the events'
// counts and the photo lists always agree. Two partial indexes are built on
// it; a query that wants them repeats it word for word in its WHERE clause,
// or SQLite will not use them.
inline constexpr const char* kGalleryPhotoWhere =
    "json_type(json,'$.copyIndex')='integer' AND json_extract(json,'$.copyIndex') BETWEEN -2147483648 AND 1"
    " AND json_extract(json,'$.reprintOf') IS NULL"
    " AND json_type(json,'$.clientJobId')='text'"
    " AND substr(json_extract(json,'$.clientJobId'),1,8)<>'reprint-'"
    " AND json_type(json,'$.createdAtMs')='integer'"
    " AND ifnull(json_type(json,'$.eventId'),'null') IN ('null','text')"
    " AND ifnull(json_type(json,'$.eventName'),'null') IN ('null','text')"
    " AND json_type(json,'$.deviceName')='text'"
    " AND json_type(json,'$.mime')='text'"
    " AND json_type(json,'$.sourceW')='integer' AND json_extract(json,'$.sourceW') BETWEEN -2147483648 AND 2147483647"
    " AND json_type(json,'$.sourceH')='integer' AND json_extract(json,'$.sourceH') BETWEEN -2147483648 AND 2147483647"
    " AND json_type(json,'$.bytes')='integer' AND json_extract(json,'$.bytes')>=0"
    " AND " KESTROVA_GALLERY_COUNTS_WHERE;

// The reprints whose copies count towards the photo they reprint: the first
// sheet of a reprint (a later sheet adds nothing, the first one's total holds
// the group), with the count fields of a job's types.
inline constexpr const char* kGalleryReprintWhere =
    "json_type(json,'$.reprintOf')='text'"
    " AND json_type(json,'$.copyIndex')='integer' AND json_extract(json,'$.copyIndex') BETWEEN -2147483648 AND 1"
    " AND " KESTROVA_GALLERY_COUNTS_WHERE;
#undef KESTROVA_GALLERY_COUNTS_WHERE

// The main script (pragmas, settings, roles, devices, jobs, event tables) and
// the jobs migrations, indexes included: a database made before an index
// existed gets it here, and an index whose definition changed is rebuilt. Idempotent; run outside a transaction at every start.
std::expected<void, std::string> run_main_schema(Database& db);

// The report tables, their indexes, the marking of sessions that an earlier
// run left open, and the report migration. Run inside the caller's transaction.
std::expected<void, std::string> run_report_schema(Database& db);

}  // namespace kestrova
