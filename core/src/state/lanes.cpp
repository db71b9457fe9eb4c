/*
 * Per-role sheet timings and per-queue stop records kept in LaneState; every function works on
 * state the caller has already locked.
 */
#include "state/lanes.h"

namespace kestrova {

void add_sheet_duration(LaneState& lanes, Role role, std::int64_t ms) {
    // The while keeps the ring at most kLaneSamplesKept long, so a ninth sample pushes out the
    // first.
    auto& ring = lanes.sheet_durations[static_cast<std::size_t>(role)];
    while (ring.size() >= kLaneSamplesKept) ring.pop_front();
    ring.push_back(ms);
}

void note_queue_stop(LaneState& lanes, const std::string& queue, bool stopped, std::int64_t now_ms) {
    auto& stop = lanes.queue_stops[queue];
    // The stop lasted until some time between the last look and this one.
    if (stopped || stop.stopped) stop.last_ms = now_ms;
    stop.stopped = stopped;
}

bool queue_stopped_since(const LaneState& lanes, const std::string& queue, std::int64_t since_ms) {
    auto it = lanes.queue_stops.find(queue);
    // A last_ms of 0 means the queue was never seen stopped, so it never matches, even when
    // since_ms is 0.
    return it != lanes.queue_stops.end() && it->second.last_ms != 0 && it->second.last_ms >= since_ms;
}

LaneMetrics lane_metrics(const LaneState& lanes, Role role) {
    const auto& ring = lanes.sheet_durations[static_cast<std::size_t>(role)];
    LaneMetrics m{.role = role, .sheet_ms = std::nullopt, .samples = static_cast<std::uint32_t>(ring.size())};
    if (!ring.empty()) {
        std::int64_t sum = 0;
        for (auto v : ring) sum += v;
        // The mean is truncated by integer division: samples 1000 and 1003 give 1001.
        m.sheet_ms = sum / static_cast<std::int64_t>(ring.size());
    }
    return m;
}

}  // namespace kestrova
