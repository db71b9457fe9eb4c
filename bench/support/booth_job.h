#pragma once
// A photo job as a booth tablet sends it, for benches that fill a queue.

#include <cstdint>
#include <optional>
#include <string>

#include "proto/job.h"

namespace kestrova::bench {

// Job number `i` of tablet "Booth A": a 4000x6000 JPEG of about 5 MB for a
// 4x6 in frame, filed under one wedding, its upload already timed.
inline Job booth_job(int i, JobState state, std::int64_t created_at_ms) {
    Job j;
    j.id = "0f8c2a4e-5b1d-4c3a-9e7f-" + std::to_string(100000000000 + i);
    j.client_job_id = "booth-a-" + std::to_string(i);
    j.device_name = "Booth A";
    j.state = state;
    j.copies = 1;
    j.source_w = 4000;
    j.source_h = 6000;
    j.bytes = 5'242'880 + static_cast<std::uint64_t>(i);
    j.mime = "image/jpeg";
    j.sha256 = std::string(64, 'b');
    j.frame_w_mm = 101.6;
    j.frame_h_mm = 152.4;
    j.output_intent = "bordered";
    j.event_id = "wedding-2026-12-14";
    j.event_name = "Pernikahan Sari & Adi";
    j.created_at_ms = created_at_ms;
    j.timeline = JobTimeline{1200, 340, std::nullopt, std::nullopt};
    return j;
}

}  // namespace kestrova::bench
