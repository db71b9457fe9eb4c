#pragma once
// Small helpers for tests that need stored jobs: a job record, its row, and
// the local time zone switched for one test.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "proto/job.h"
#include "state/app_state.h"
#include "support/make_job.h"
#include "support/scoped_tz.h"

namespace kestrova::testing {

// Runs a statement on the state's own connection (the caller holds no lock).
inline void exec(AppState& st, const std::string& sql) {
    auto db = st.db.lock();
    ASSERT_TRUE(db.has_value());
    auto r = (**db)->exec(sql);
    ASSERT_TRUE(r.has_value()) << r.error();
}

// The first column of the first row as text ("NULL" for NULL, "" without a row).
inline std::string query_text(AppState& st, const std::string& sql) {
    auto db = st.db.lock();
    auto s = (**db)->prepare(sql);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
    if (!s) return {};
    auto row = s->step();
    if (!row || !*row) return {};
    return s->is_null(0) ? "NULL" : s->text(0);
}

// Stores a job's row as the intake would (without its report entry).
inline void insert_job_row(AppState& st, const Job& j) {
    std::string json;
    write_job_json(j, json, json::JsonForm::Stored);
    auto db = st.db.lock();
    ASSERT_TRUE(db.has_value());
    auto r = (**db)->run(
        "INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) VALUES(?1,'dev',?2,?3,'',?4)", j.id,
        j.client_job_id, json, j.created_at_ms);
    ASSERT_TRUE(r.has_value()) << r.error();
}

inline Job stored_job(AppState& st, const std::string& id) {
    auto j = job_from_json(query_text(st, "SELECT json FROM jobs WHERE id='" + id + "'"));
    EXPECT_TRUE(j.has_value()) << (j ? "" : j.error());
    return j ? *j : Job{};
}

}  // namespace kestrova::testing
