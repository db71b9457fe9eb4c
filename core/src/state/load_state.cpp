/*
 * Each loader runs one store reader through with_database, which holds the database lock around
 * the call, and passes on its list or its failure text unchanged.
 */
#include "state/load_state.h"

#include "state/app_state.h"
#include "state/device_store.h"
#include "state/job_store.h"
#include "state/role_store.h"

namespace kestrova {

std::expected<std::vector<RoleBinding>, std::string> load_roles(AppState& state) {
    return with_database(state, [](Database& db) { return load_role_rows(db); });
}

std::expected<std::vector<PairedDevice>, std::string> load_devices(AppState& state) {
    return with_database(state, [](Database& db) { return load_paired_devices(db); });
}

std::expected<std::vector<Job>, std::string> load_jobs(AppState& state) {
    return with_database(state, [](Database& db) { return load_queue_jobs(db); });
}

std::expected<std::optional<std::pair<Job, std::string>>, std::string> load_job_row(AppState& state,
                                                                                   std::string_view id) {
    using Found = std::optional<std::pair<Job, std::string>>;
    auto job = with_database(state, [&](Database& db) { return load_job(db, id); });
    if (!job) return std::unexpected(job.error());
    if (!*job) return Found();
    // The path is copied before the job is moved out, because a moved-from job's file_path is
    // valid but unspecified and reading it afterwards could give an empty path.
    std::string path = (*job)->file_path;
    return Found(std::in_place, std::move(**job), std::move(path));
}

}  // namespace kestrova
