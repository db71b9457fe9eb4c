// The `jobs` table's writers on a real database: which insert keeps a row
// already stored and which refuses it, and which rewrite keeps the photo path.

#include <gtest/gtest.h>

#include <map>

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

// The console names the tablet that sent a photo, while the job's deviceName
// becomes the printer's queue once it is placed. Rows stored before the name
// was kept fall back on the paired tablet's name, then on "Tablet".
TEST(JobStore, TheSenderNameOutlivesThePlacementAndOlderRowsFallBack) {
    TempDir tmp;
    auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend());
    ASSERT_TRUE(st) << st.error();
    AppState& state = **st;
    auto db = state.db.lock();
    ASSERT_TRUE(db.has_value());
    Database& conn = ***db;
    ASSERT_TRUE(conn.exec("INSERT INTO devices VALUES('tab-1','Tab Anggrek','h','','',1,NULL),"
                          "('tab-2','Tab Melati','h','','',1,NULL)"));

    Job sent = make_job("a", JobState::Queued);
    sent.device_name = "Tab Anggrek (as sent)";
    sent.sender_name = sent.device_name;
    ASSERT_EQ(insert_job_row(conn, "tab-1", sent), true);
    sent.device_name = "Photo_A";  // placed
    sent.sender_name.clear();      // a rewrite never touches the stored name
    ASSERT_EQ(store_job_row(conn, sent), true);

    for (const auto& [id, device] : {std::pair{"b", "tab-2"}, std::pair{"c", "tab-gone"}}) {
        Job old = make_job(id, JobState::Completed);
        old.device_name = "Photo_A";
        ASSERT_EQ(insert_job_row(conn, device, old), true);  // no sender name: stored as none
    }
    {
        auto nulls = conn.prepare("SELECT group_concat(id) FROM jobs WHERE sender_name IS NULL");
        ASSERT_TRUE(nulls && nulls->step().value_or(false));
        EXPECT_EQ(nulls->text(0), "b,c");
    }

    const std::map<std::string, std::string> want{
        {"a", "Tab Anggrek (as sent)"}, {"b", "Tab Melati"}, {"c", "Tablet"}};
    auto queue = load_queue_jobs(conn);
    ASSERT_TRUE(queue) << queue.error();
    ASSERT_EQ(queue->size(), 3u);
    for (const Job& j : *queue) {
        EXPECT_EQ(j.sender_name, want.at(j.id)) << j.id;
        EXPECT_EQ(j.device_name, "Photo_A") << j.id;
        EXPECT_EQ((*load_job(conn, j.id))->sender_name, want.at(j.id)) << j.id;
    }
    auto photos = gallery_photo_rows(conn, std::nullopt);
    ASSERT_TRUE(photos) << photos.error();
    ASSERT_EQ(photos->size(), 3u);
    for (const GalleryPhotoRow& r : *photos) EXPECT_EQ(r.sender_name, want.at(r.id)) << r.id;
}
