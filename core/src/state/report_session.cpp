#include "state/report_session.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/run_every.h"
#include "base/time.h"
#include "db/schema.h"
#include "state/app_state.h"

namespace kestrova {

std::expected<void, std::string> open_report_session(AppState& state) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    Database& conn = ***db;
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = run_report_schema(conn); !r) return r;
    auto now = now_ms();
    auto r = conn.run("INSERT INTO report_sessions(id,started_at_ms,last_seen_ms,status,day) VALUES(?1,?2,?2,'open',?3)",
                      state.report_session_id, now, local_day(now));
    if (!r) return r;
    return tx->commit();
}

std::expected<void, std::string> touch_report_session(AppState& state, bool close) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    return (**db)->run(
        "UPDATE report_sessions SET last_seen_ms=?1,\n"
        "            ended_at_ms=CASE WHEN ?2 THEN ?1 ELSE ended_at_ms END,\n"
        "            status=CASE WHEN ?2 THEN 'closed' ELSE status END WHERE id=?3 AND status='open'",
        now_ms(), close, state.report_session_id);
}

void report_heartbeat_thread(std::shared_ptr<AppState> state) {
    run_every(std::chrono::seconds(15), [&] {
        if (auto r = touch_report_session(*state, false); !r)
            std::fprintf(stderr, "Tidak dapat memperbarui waktu laporan: %s\n", r.error().c_str());
        return true;
    });
}

}  // namespace kestrova
