#pragma once
// A booth's database as the reports see it: the connection behind its lock,
// with the tables migrated and this run's report session open, the reports
// revision beside it, and small helpers to write and read rows directly.


#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "db/database.h"
#include "db/schema.h"
#include "reports/report_session.h"

namespace kestrova::testing {

struct ReportDb {
    explicit ReportDb(const std::filesystem::path& folder) : session_id(uuid_v4()) {
        std::filesystem::create_directories(folder);
        auto opened = Database::open(folder / "assistant.sqlite3");
        EXPECT_TRUE(opened) << opened.error();
        if (!opened) return;
        auto conn = db.lock();
        **conn = std::move(*opened);
        auto schema = run_main_schema(***conn);
        EXPECT_TRUE(schema) << schema.error();
        auto open = open_report_session(***conn, session_id);
        EXPECT_TRUE(open) << open.error();
    }

    // Runs a statement (the caller holds no lock).
    void exec(const std::string& sql) {
        auto conn = db.lock();
        ASSERT_TRUE(conn.has_value());
        auto r = (**conn)->exec(sql);
        ASSERT_TRUE(r.has_value()) << r.error();
    }

    // The first column of the first row as text ("NULL" for NULL, "" without a row).
    std::string one(const std::string& sql) {
        auto conn = db.lock();
        auto s = (**conn)->prepare(sql);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error());
        if (!s) return {};
        auto row = s->step();
        if (!row || !*row) return {};
        return s->is_null(0) ? "NULL" : s->text(0);
    }

    GuardedDatabase db{"database lock poisoned"};
    std::string session_id;
    std::atomic<std::uint64_t> reports_rev{0};
};

}  // namespace kestrova::testing
