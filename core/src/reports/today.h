#pragma once
// Today's sheet counts, cached behind a lock of their own for the snapshot.

#include <cstdint>
#include <limits>

#include "base/guarded.h"
#include "db/database.h"
#include "proto/snapshot.h"

namespace kestrova {

struct TodayCache {
    // The reports revision the counts were computed for; the largest value
    // at start, so that the first refresh always computes.
    std::uint64_t rev = std::numeric_limits<std::uint64_t>::max();
    TodayCounts counts;  // empty day and zero counts until then
};

// Recomputes the cached counts when the reports revision `rev` moved or the
// local day changed since the last computation; otherwise touches nothing.
// Holds one lock at a time (the cache, then the database, then the cache) and
// swallows every failure: the cache then keeps its values and the next call
// tries again.
void refresh_today_counts(Guarded<TodayCache>& cache, GuardedDatabase& db, std::uint64_t rev);

}  // namespace kestrova
