/*
 * Refreshes the cached today counts in three steps: check the cache, query the database, then
 * store the result with its revision.
 */
#include "reports/today.h"

#include "base/time.h"
#include "reports/report_store.h"

namespace kestrova {

void refresh_today_counts(Guarded<TodayCache>& cache, GuardedDatabase& db, std::uint64_t rev) {
    std::string day = local_day(static_cast<std::int64_t>(now_ms()));
    {
        auto held = cache.lock();
        if (!held) return;
        // The same revision on the same day means the counts are current.
        if ((*held)->rev == rev && (*held)->counts.day == day) return;
    }
    std::expected<TodayCounts, std::string> counts;
    {
        auto conn = db.lock();
        if (!conn) return;
        // Only the database lock is held here, so cache readers are not blocked by the query.
        counts = day_report_counts(***conn, day);
    }
    if (!counts) return;
    auto held = cache.lock();
    if (!held) return;
    (*held)->rev = rev;
    (*held)->counts = std::move(*counts);
}

}  // namespace kestrova
