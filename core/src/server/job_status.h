#pragma once
// GET /v1/jobs/{client_job_id}: a tablet follows one of its jobs by the id it
// chose itself. The answer comes from the job's stored row, not from the
// in-memory queue. A job whose copies the print scheduler split over both
// printers (a copy group) is still one job for the tablet: its answer folds
// the states of every part of the group into the asked job.

#include <expected>

#include "proto/job.h"
#include "server/api_error.h"
#include "http/http.h"

namespace kestrova {

struct AppState;

// The route handler: the device's own job by clientJobId (exact text), its
// texts cut as the queue's are (cut_job_texts), or 404 JOB_NOT_FOUND, also for
// a job of another device.
http::Response get_job_status(AppState& state, const http::Request& request);

// The asked job unchanged when it has no copyGroupId; otherwise the job with
// the group's state, copies, note, error and finish time folded in (nothing
// is written back). Takes the database lock for the group query.
std::expected<Job, ApiError> summarize_copy_group(AppState& state, Job job);

// 200, application/json, the job's JSON (its file path is never sent).
http::Response serialize_job_http(const Job& job);

}  // namespace kestrova
