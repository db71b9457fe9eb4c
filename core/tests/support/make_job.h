#pragma once
// A plain job record for tests that store or report jobs.

#include <cstdint>
#include <string>

#include "proto/job.h"

namespace kestrova::testing {

inline Job make_job(std::string id, JobState state, std::int64_t created_at_ms = 1'700'000'000'000) {
    Job j;
    j.id = id;
    j.client_job_id = "client-" + id;
    j.device_name = "Booth A";
    j.state = state;
    j.mime = "image/jpeg";
    j.sha256 = std::string(64, 'a');
    j.output_intent = "print";
    j.created_at_ms = created_at_ms;
    return j;
}

}  // namespace kestrova::testing
