/*
 * Answers a tablet's query for one job's status, folding the rows of a copy group into the single
 * job the tablet asked about. get_job_status authenticates the device, records it as seen, loads
 * the job row by the client's id under the database lock and parses it. It then hands the job to
 * summarize_copy_group, which reads the group's rows under a second hold of that lock and derives
 * one state, error and progress note from them before the job is written as JSON.
 */
#include "server/job_status.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "base/time.h"
#include "server/auth.h"
#include "state/app_state.h"
#include "state/devices.h"
#include "state/job_store.h"

namespace kestrova {

namespace {

// Shown when the group's rows do not add up: fewer than two rows, no copy total, or copies summing
// to other than the total.
constexpr const char* kIncompleteGroup =
    "Catatan salinan tidak lengkap. Periksa keluaran kedua printer sebelum mencetak ulang.";
// Formatted with the completed copies first, then the total.
constexpr const char* kPartlyConfirmed =
    "{} dari {} salinan selesai di spooler; salinan lain belum terkonfirmasi. Periksa keluaran kedua printer sebelum "
    "mencetak ulang.";
constexpr const char* kNotHandedOver = "Salinan belum berhasil diserahkan ke printer. Periksa antrean Assistant.";

// A copy counts as handed to the spooler when it holds a spooler ticket or is in one of these
// three states.
bool reached_spooler(const Job& j) {
    return j.spooler_ticket || j.state == JobState::SpoolerAccepted || j.state == JobState::Completed ||
           j.state == JobState::UnknownAfterSend;
}

// None when no row of the group has a finish time.
std::optional<std::int64_t> latest_finish(const std::vector<Job>& group) {
    std::optional<std::int64_t> out;
    for (const auto& j : group)
        if (j.finished_at_ms && (!out || *j.finished_at_ms > *out)) out = j.finished_at_ms;
    return out;
}

// The rows of one copy group, in the order the database gives them.
std::expected<std::vector<Job>, std::string> read_group(AppState& state, const std::string& group_id) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return load_copy_group(***db, group_id);
}

}  // namespace

std::expected<Job, ApiError> summarize_copy_group(AppState& state, Job job) {
    if (!job.copy_group_id) return job;
    auto group = read_group(state, *job.copy_group_id);
    if (!group) return std::unexpected(internal_error(group.error()));

    // `total` is the copy count the asked-for job records for the whole group; `done` counts only
    // the copies of Completed rows.
    const std::size_t n = group->size();
    const std::int64_t total = job.copy_total;
    std::int64_t sum = 0, done = 0;
    for (const auto& j : *group) {
        sum += j.copies;
        if (j.state == JobState::Completed) done += j.copies;
    }
    const std::string progress = fmt::format("{} dari {} salinan selesai di spooler", done, total);
    const bool any_reached = std::any_of(group->begin(), group->end(), reached_spooler);
    auto first_unfinished =
        std::find_if(group->begin(), group->end(), [](const Job& j) { return !is_terminal(j.state); });

    // Checked first, so a group that does not add up never reports progress; e.g. rows of 1 and 1
    // copy against a total of 3 give a sum of 2 and land here.
    if (n < 2 || total < 1 || sum != total) {
        job.state = JobState::UnknownAfterSend;
        job.error = kIncompleteGroup;
    } else if (done == total) {
        job.state = JobState::Completed;
        job.error.reset();
        job.route_note = progress;
        job.finished_at_ms = latest_finish(*group);
    } else if (first_unfinished != group->end()) {
        job.state = any_reached ? JobState::SpoolerAccepted : first_unfinished->state;
        job.error.reset();
        job.route_note = progress;
        job.finished_at_ms.reset();
    } else if (any_reached) {
        job.state = JobState::UnknownAfterSend;
        job.error = fmt::format(kPartlyConfirmed, done, total);
        job.route_note = progress;
        job.finished_at_ms = latest_finish(*group);
    } else if (std::any_of(group->begin(), group->end(), [](const Job& j) { return j.state != JobState::Canceled; })) {
        job.state = JobState::Failed;
        job.error = kNotHandedOver;
        job.route_note = progress;
    } else {
        job.state = JobState::Canceled;
        job.error.reset();
        job.route_note = progress;
    }
    // The folded job reports the group's whole copy count rather than its own row's.
    job.copies = job.copy_total;
    return job;
}

http::Response serialize_job_http(const Job& job) {
    std::string out;
    out.reserve(1024);
    write_job_json(job, out, json::JsonForm::Output);
    return http::Response::json(200, std::move(out));
}

http::Response get_job_status(AppState& state, const http::Request& request) {
    auto device = authenticate_device(state, request);
    if (!device) return api_error_response(std::move(device.error()));
    const std::string& client_job_id = request.params.empty() ? std::string() : request.params[0];

    (void)with_memory(state, [&](MemoryState& m) { mark_device_seen(m, *device, request.peer.ip_text(), std::nullopt); });

    Job job;
    {
        // The block ends before the group is summarised, which takes the database lock again on
        // its own.
        auto db = state.db.lock();
        if (!db) return api_error_response(internal_error(db.error()));
        auto row = find_job_row_by_client_id(***db, *device, client_job_id);
        if (!row) return api_error_response(internal_error(row.error()));
        // No row for this device and client id answers 404.
        if (!*row) return api_error_response(api_error(404, api_code::kJobNotFound, api_message::kJobNotFound));
        auto parsed = job_from_json((*row)->json);
        if (!parsed) return api_error_response(internal_error(parsed.error()));
        job = std::move(*parsed);
        // The file path comes from the row's own column, not from the stored JSON, so it is set
        // after parsing.
        job.file_path = std::move((*row)->file_path);
    }
    cut_job_texts(job);
    auto folded = summarize_copy_group(state, std::move(job));
    if (!folded) return api_error_response(std::move(folded.error()));
    return serialize_job_http(*folded);
}

}  // namespace kestrova
