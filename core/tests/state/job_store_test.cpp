// The `jobs` table's writers on a real database: which insert keeps a row
// already stored and which refuses it, and which rewrite keeps the photo path.

#include <gtest/gtest.h>

#include "print/cups_backend.h"
#include "state/app_state.h"
#include "state/job_rows.h"
#include "state/job_store.h"
#include "support/temp_dir.h"

using namespace kestrova;
using namespace kestrova::testing;

TEST(JobStore, InsertsUpdatesAndTheirAnswersOnRowsThatExistOrNot) {
    TempDir tmp;
    auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_TRUE(st) << st.error();
    AppState& state = **st;
    auto db = state.db.lock();
    ASSERT_TRUE(db.has_value());
    Database& conn = ***db;

    Job first = make_job("a", JobState::Queued);
    first.file_path = "/photos/a.jpg";
    EXPECT_EQ(insert_job_row_if_new(conn, "dev", first), true);

    // The same device and clientJobId again: kept as it was, or refused.
    Job repeat = make_job("b", JobState::Failed);
    repeat.client_job_id = first.client_job_id;
    EXPECT_EQ(insert_job_row_if_new(conn, "dev", repeat), false);
    EXPECT_FALSE(insert_job_row(conn, "dev", repeat).has_value());
    EXPECT_EQ(insert_job_row(conn, "other", repeat), true);

    auto row = find_job_row_by_client_id(conn, "dev", first.client_job_id);
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->file_path, "/photos/a.jpg");
    EXPECT_EQ(job_from_json((*row)->json)->state, JobState::Queued);

    // Rewriting the JSON alone keeps the path; the full rewrite replaces it.
    first.state = JobState::Completed;
    first.file_path = "";
    ASSERT_TRUE(store_job_json(conn, "a", first, 5));
    auto kept = load_job(conn, "a");
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->file_path, "/photos/a.jpg");
    EXPECT_EQ((*kept)->state, JobState::Completed);
    EXPECT_EQ(store_job_row(conn, first), true);
    EXPECT_EQ((*load_job(conn, "a"))->file_path, "");

    Job missing = make_job("zz", JobState::Queued);
    EXPECT_EQ(store_job_row(conn, missing), false);
    EXPECT_FALSE(*find_job_row(conn, "zz"));
}
