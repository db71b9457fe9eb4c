#pragma once
// Today's sheet counts, cached behind the today-count lock of the shared state.

#include <cstdint>
#include <limits>

#include "proto/snapshot.h"

namespace kestrova {

struct AppState;

struct TodayCache {
    // The reports revision the counts were computed for; the largest value
    // at start, so that the first refresh always computes.
    std::uint64_t rev = std::numeric_limits<std::uint64_t>::max();
    TodayCounts counts;  // empty day and zero counts until then
};

// Recomputes the cached counts when the reports revision moved or the local
// day changed since the last computation; otherwise touches nothing. Holds
// one lock at a time (today, then database, then today) and swallows every
// failure: the cache then keeps its values and the next call tries again.
void refresh_today_counts(AppState& state);

}  // namespace kestrova
