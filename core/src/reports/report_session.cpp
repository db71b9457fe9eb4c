/*
 * Keeps this run's report session row up to date. open_report_session expects the caller to
 * already hold the lock, while touch_report_session takes the lock for each refresh. The heartbeat
 * repeats that refresh every 15 seconds and returns true after every call, so a failed refresh is
 * only printed.
 */
#include "reports/report_session.h"

#include <chrono>
#include <cstdio>

#include "base/run_every.h"
#include "base/time.h"
#include "db/schema.h"
#include "reports/report_store.h"

namespace kestrova {

std::expected<void, std::string> open_report_session(Database& db, std::string_view id) {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = run_report_schema(db); !r) return r;
    if (auto r = insert_open_report_session(db, id, now_ms()); !r) return r;
    return tx->commit();
}

std::expected<void, std::string> touch_report_session(GuardedDatabase& db, std::string_view id, bool close) {
    auto conn = db.lock();
    if (!conn) return std::unexpected(conn.error());
    return update_report_session_seen(***conn, id, now_ms(), close);
}

void report_heartbeat_thread(GuardedDatabase& db, std::string id) {
    run_every(std::chrono::seconds(15), [&] {
        if (auto r = touch_report_session(db, id, false); !r)
            std::fprintf(stderr, "Tidak dapat memperbarui waktu laporan: %s\n", r.error().c_str());
        return true;
    });
}

}  // namespace kestrova
