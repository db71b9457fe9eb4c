/*
 * Refreshes today's cached sheet counts only when the reports revision or the local day moved,
 * holding one lock at a time and keeping the old counts on any failure.
 */
#include "state/today.h"

#include "base/time.h"
#include "state/app_state.h"
#include "state/report_entries.h"

namespace kestrova {

void refresh_today_counts(AppState& state) {
    // Read before counting, so a report stored meanwhile leaves the cache a revision behind and
    // the next call recomputes.
    std::uint64_t rev = state.reports_rev.load();
    std::string day = local_day(static_cast<std::int64_t>(now_ms()));
    {
        auto cache = state.today.lock();
        if (!cache) return;
        if ((*cache)->rev == rev && (*cache)->counts.day == day) return;
    }
    std::expected<TodayCounts, std::string> counts;
    {
        auto db = state.db.lock();
        if (!db) return;
        counts = day_report_counts(***db, day);
    }
    if (!counts) return;
    auto cache = state.today.lock();
    if (!cache) return;
    (*cache)->rev = rev;
    (*cache)->counts = std::move(*counts);
}

}  // namespace kestrova
