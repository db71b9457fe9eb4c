#include <gtest/gtest.h>

#include "base/time.h"
#include "report_db.h"
#include "reports/report_views.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::ReportDb;
using kestrova::testing::TempDir;

namespace {

class ReportViews : public ::testing::Test {
protected:
    void SetUp() override { book_ = std::make_unique<ReportDb>(tmp_ / "data"); }
    void session(const std::string& id, std::int64_t started, const std::string& status = "closed",
                 const std::string& day = "2024-03-01") {
        book_->exec("INSERT INTO report_sessions(id,started_at_ms,ended_at_ms,last_seen_ms,status,day) VALUES('" +
                          id + "'," + std::to_string(started) + "," + std::to_string(started + 10) + "," +
                          std::to_string(started + 5) + ",'" + status + "','" + day + "')");
    }
    void entry(const std::string& id, const std::string& session, const std::string& status, int copies,
               const std::string& day, std::int64_t updated) {
        book_->exec("INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms) VALUES('" + id + "','" +
                          session + "','" + status + "'," + std::to_string(copies) + ",'" + day + "'," +
                          std::to_string(updated) + ")");
    }
    PrintReports get(ReportView view, std::uint32_t page, std::uint32_t size) {
        auto r = reports(view, page, size);
        EXPECT_TRUE(r) << r.error();
        return r.value_or(PrintReports{});
    }
    std::expected<PrintReports, std::string> reports(ReportView view, std::uint32_t page, std::uint32_t size) {
        auto db = book_->db.lock();
        return get_print_reports(***db, book_->session_id, view, page, size);
    }
    static std::vector<std::string> ids(const PrintReports& r) {
        std::vector<std::string> out;
        for (const auto& row : r.rows) out.push_back(row.id);
        return out;
    }

    TempDir tmp_;
    std::unique_ptr<ReportDb> book_;
};

}  // namespace

TEST_F(ReportViews, SessionsArePagedNewestFirstWithClampsEchoed) {
    session("a", 100);
    session("b", 300);
    session("c", 300);  // same start as b: the greater id first
    session("d", 200);
    entry("j1", "b", "completed", 3, "2024-03-01", 400);

    auto first = get(ReportView::Sessions, 0, 2);
    EXPECT_EQ(first.page, 1u);
    EXPECT_EQ(first.page_size, 2u);
    EXPECT_EQ(first.total_rows, 5);  // four here and this run's own session
    EXPECT_EQ(ids(first), (std::vector<std::string>{book_->session_id, "c"}));

    auto second = get(ReportView::Sessions, 2, 2);
    EXPECT_EQ(ids(second), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(second.rows[0].completed, 3);
    EXPECT_EQ(second.rows[1].completed, 0) << "a session without entries has zero counters";
    EXPECT_EQ(second.rows[1].ended_at_ms, 210);

    auto one = get(ReportView::Sessions, 1, 0);
    EXPECT_EQ(one.page_size, 1u);
    EXPECT_EQ(one.rows.size(), 1u);
    auto big = get(ReportView::Sessions, 1, 250);
    EXPECT_EQ(big.page_size, 100u);
    EXPECT_EQ(big.rows.size(), 5u);

    auto past = get(ReportView::Sessions, 4294967295u, 100);
    EXPECT_TRUE(past.rows.empty());
    EXPECT_EQ(past.total_rows, 5);
    EXPECT_EQ(past.current.id, book_->session_id);
    EXPECT_EQ(past.current.status, "open");
    EXPECT_FALSE(past.current.ended_at_ms.has_value());
    EXPECT_EQ(past.current_session_id, book_->session_id);
    EXPECT_EQ(past.today.day, local_day(static_cast<std::int64_t>(now_ms())));
}

TEST_F(ReportViews, DaysSumEverySessionsEntriesByStatus) {
    session("early", 1000);
    session("late", 5000);
    // A job of the early session that finished on the next day counts on that day.
    entry("e1", "early", "completed", 2, "2024-03-02", 7000);
    entry("e2", "late", "failed", 1, "2024-03-02", 6000);
    entry("e3", "late", "stored", 4, "2024-03-02", 6500);
    entry("e4", "late", "pending", 1, "2024-03-01", 5500);
    entry("e5", "early", "spooled", 5, "2024-03-03", 8000);
    entry("e6", "early", "canceled", 1, "2024-03-03", 8100);
    entry("e7", "early", "unknown", 2, "2024-03-03", 8200);

    auto r = get(ReportView::Daily, 1, 2);
    EXPECT_EQ(r.total_rows, 3);
    ASSERT_EQ(ids(r), (std::vector<std::string>{"2024-03-03", "2024-03-02"}));
    const ReportRow& d3 = r.rows[0];
    EXPECT_EQ(d3.status, "daily");
    EXPECT_EQ(d3.day, "2024-03-03");
    EXPECT_EQ(d3.spooled, 5);
    EXPECT_EQ(d3.canceled, 1);
    EXPECT_EQ(d3.unknown, 2);
    const ReportRow& d2 = r.rows[1];
    EXPECT_EQ(d2.started_at_ms, 1000) << "the earliest start among the day's sessions";
    EXPECT_EQ(d2.ended_at_ms, 7000) << "the latest update among the day's entries";
    EXPECT_EQ(d2.completed, 2);
    EXPECT_EQ(d2.failed, 1);
    EXPECT_EQ(d2.stored, 4);
    EXPECT_EQ(d2.pending + d2.spooled + d2.canceled + d2.unknown, 0) << "stored counts nowhere else";

    // The same sheets stay with the sessions that own them.
    auto s = get(ReportView::Sessions, 1, 100);
    for (const auto& row : s.rows) {
        if (row.id == "early") {
            EXPECT_EQ(row.completed + row.spooled + row.canceled + row.unknown, 10);
        }
        if (row.id == "late") {
            EXPECT_EQ(row.failed + row.stored + row.pending, 6);
        }
    }
    std::string json = write_print_reports_json(r);
    EXPECT_TRUE(json.starts_with("{\"currentSessionId\":\"" + book_->session_id + "\",\"today\":{\"day\":"));
    EXPECT_NE(json.find("\"rows\":[{\"id\":\"2024-03-03\",\"startedAtMs\":1000,\"endedAtMs\":8200,\"day\":\"2024-03-03\","
                        "\"status\":\"daily\",\"completed\":0,\"failed\":0,\"canceled\":1,\"unknown\":2,\"pending\":0,"
                        "\"spooled\":5,\"stored\":0}"),
              std::string::npos)
        << json;
    EXPECT_TRUE(json.ends_with("\"totalRows\":3,\"page\":1,\"pageSize\":2}")) << json;
}

TEST_F(ReportViews, WithoutEntriesTheDailyViewIsEmptyAndSessionsStillList) {
    session("a", 100);
    auto daily = get(ReportView::Daily, 1, 20);
    EXPECT_EQ(daily.total_rows, 0);
    EXPECT_TRUE(daily.rows.empty());
    auto sessions = get(ReportView::Sessions, 1, 20);
    EXPECT_EQ(sessions.total_rows, 2);
    EXPECT_EQ(sessions.rows.size(), 2u);
}

TEST_F(ReportViews, AFailingStatementAnswersTheDatabasesText) {
    book_->exec("UPDATE report_sessions SET started_at_ms='soon'");
    auto r = reports(ReportView::Sessions, 1, 20);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid column type Text at index: 1, name: started_at_ms");
}
