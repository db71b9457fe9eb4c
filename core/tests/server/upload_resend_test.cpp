// A tablet sending a stored job again gets the stored job back, and one
// sending another photo under a stored job's clientJobId is refused; neither
// leaves a file, folder or row of its own: neither one that comes after the
// job is stored nor one that loses the race to store it.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "image/test_images.h"
#include "json/json.h"
#include "proto/job.h"
#include "server/api_error.h"
#include "state/devices.h"
#include "state/job_store.h"
#include "server_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;
namespace fs = std::filesystem;

namespace {

const std::string kBoundary = "kv-resend-3";

std::string upload_body(const std::string& metadata, const std::string& photo) {
    return photo_upload_body(kBoundary, metadata, photo);
}

// The metadata of job `client` of the event `event` ("" for none).
std::string metadata(const std::string& client, const std::string& event) {
    if (event.empty()) return fmt::format(R"({{"clientJobId":"{}","copies":1}})", client);
    return fmt::format(R"({{"clientJobId":"{}","copies":1,"eventId":"{}","eventName":"Acara {}"}})", client, event,
                       event);
}

// What the uploads left: files and folders under the photo root, the
// previews and the staging folder, and the rows of the tables they write.
struct Leftovers {
    std::set<std::string> photos, previews, incoming;
    std::vector<std::string> jobs, event_dirs, report_entries;
};

class UploadResend : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        start();
        auto reg = request(port_, "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                           R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
        ASSERT_TRUE(reg && reg->status == 200);
        token_ = json::parse(reg->body)->find("token")->string;
        // A photo followed by a different tail each time: the same picture,
        // other bytes.
        jpeg_ = jpeg_bytes(pattern_image(64, 48, image::PixelFormat::Rgb8));
    }

    std::string photo(int n) const { return jpeg_ + std::to_string(n); }

    std::optional<RawResponse> upload(const std::string& meta, const std::string& photo) {
        return request(port_, "POST", "/v1/jobs",
                       {{"Authorization", "Bearer " + token_},
                        {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                       upload_body(meta, photo));
    }

    std::vector<std::string> column(const std::string& q) {
        std::vector<std::string> out;
        auto db = state_->db.lock();
        auto st = (**db)->prepare(q);
        EXPECT_TRUE(st) << st.error();
        while (st && st->step().value_or(false)) out.push_back(st->text(0));
        return out;
    }

    Leftovers leftovers() {
        return {tree_under(state_->photo_root),
                tree_under(state_->data_dir / "thumbs"),
                tree_under(state_->data_dir / "incoming"),
                column("SELECT id || ' ' || file_path FROM jobs ORDER BY id"),
                column("SELECT event_key || ' ' || dir FROM event_dirs ORDER BY event_key"),
                column("SELECT id FROM report_entries ORDER BY id")};
    }

    std::string token_;
    std::string jpeg_;
};

// The refusal of another photo under the clientJobId of job `stored_id`.
void expect_reuse_refused(const RawResponse& r, const std::string& stored_id) {
    EXPECT_EQ(r.status, 409) << r.body;
    auto body = json::parse(r.body);
    ASSERT_TRUE(body) << r.body;
    const json::Value* code = body->find("code");
    const json::Value* message = body->find("message");
    ASSERT_TRUE(code && message) << r.body;
    EXPECT_EQ(code->string, "CLIENT_JOB_ID_REUSED");
    EXPECT_EQ(message->string, fmt::format(fmt::runtime(api_message::kClientJobIdReused), stored_id));
}

void expect_same(const Leftovers& got, const Leftovers& want) {
    EXPECT_EQ(got.photos, want.photos);
    EXPECT_EQ(got.previews, want.previews);
    EXPECT_EQ(got.incoming, want.incoming);
    EXPECT_EQ(got.jobs, want.jobs);
    EXPECT_EQ(got.event_dirs, want.event_dirs);
    EXPECT_EQ(got.report_entries, want.report_entries);
}

}  // namespace

// Resends of a stored job's clientJobId with an event not seen before, or
// none: the same photo answers the stored job, another photo is refused
// naming it, and neither leaves a preview, folder, photo or row behind, the
// display preview of the live event's photo included.
TEST_F(UploadResend, ResendsOfAStoredJobLeaveNothingBehind) {
    auto first = upload(metadata("job-1", "ev-0"), photo(0));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 201) << first->body;
    {
        auto mem = state_->state.lock();
        LiveStatus live;
        live.event_id = "ev-5";
        live.event_name = "Acara ev-5";
        (*mem)->live = live;
    }
    const Leftovers before = leftovers();
    ASSERT_EQ(before.photos.size(), 2u);    // the event's folder and its photo
    ASSERT_EQ(before.previews.size(), 1u);  // the tile
    const auto gallery_rev = state_->gallery_rev.load();

    const auto stored = job_from_json(first->body);
    ASSERT_TRUE(stored) << stored.error();
    for (int i = 1; i <= 30; ++i) {
        SCOPED_TRACE(i);
        const std::string event = i % 3 == 0 ? "" : fmt::format("ev-{}", i);
        const bool same_photo = i % 2 == 0;
        auto r = upload(metadata("job-1", event), photo(same_photo ? 0 : i));
        ASSERT_TRUE(r);
        if (same_photo) {
            ASSERT_EQ(r->status, 200) << r->body;
            EXPECT_EQ(r->body, first->body);
        } else {
            expect_reuse_refused(*r, stored->id);
        }
    }
    expect_same(leftovers(), before);
    EXPECT_EQ(state_->gallery_rev.load(), gallery_rev);
}

// Two uploads of one clientJobId at once: both pass the look-up for a stored
// job and make their previews; the store keeps one, and the other leaves
// nothing that the stored job does not use. The other answers the stored job
// when it brought the same photo, else it is refused naming that job.
TEST_F(UploadResend, AResendThatLosesTheRaceTakesBackWhatItMade) {
    struct Case {
        const char* what;
        bool same_bytes;
        bool same_event;
    };
    const Case cases[] = {
        {"other bytes, other event", false, false},
        {"same bytes, other event: the shared preview stays", true, false},
        {"other bytes, same event: the shared folder stays", false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Leftovers before = leftovers();
        const std::string client = fmt::format("race-{}", ++n);
        std::vector<std::future<std::optional<RawResponse>>> uploads;
        {
            // Stored jobs wait for this lock; what comes before does not.
            auto transition = state_->transition.lock();
            ASSERT_TRUE(transition);
            for (int k = 0; k < 2; ++k) {
                const std::string event = fmt::format("ev-{}-{}", n, c.same_event ? 0 : k);
                const std::string bytes = photo(c.same_bytes ? 100 * n : 100 * n + k);
                uploads.push_back(std::async(std::launch::async, [this, event, bytes, client] {
                    return upload(metadata(client, event), bytes);
                }));
            }
            // Both are past the look-up once both have made their previews.
            ASSERT_TRUE(eventually([&] {
                std::size_t previews = 0;
                for (const auto& p : tree_under(state_->data_dir / "incoming")) previews += p.ends_with(".tile.jpg") ? 1 : 0;
                return previews == 2;
            }, std::chrono::seconds(10)));
        }
        std::vector<RawResponse> answers;
        for (auto& u : uploads) {
            auto r = u.get();
            ASSERT_TRUE(r);
            answers.push_back(*r);
        }
        if (answers[0].status != 201) std::swap(answers[0], answers[1]);
        ASSERT_EQ(answers[0].status, 201) << answers[0].body << "\n" << answers[1].body;
        auto job = job_from_json(answers[0].body);
        ASSERT_TRUE(job) << job.error();
        if (c.same_bytes) {
            EXPECT_EQ(answers[1].status, 200);
            EXPECT_EQ(answers[0].body, answers[1].body);
        } else {
            expect_reuse_refused(answers[1], job->id);
        }

        const auto paths = column("SELECT file_path FROM jobs WHERE id='" + job->id + "'");
        ASSERT_EQ(paths.size(), 1u);
        const fs::path stored = paths[0];
        const std::string folder = stored.parent_path().filename().string();

        // Exactly the stored job's photo, folder, row and tile are new.
        Leftovers want = before;
        want.photos.insert(folder);
        want.photos.insert(folder + "/" + stored.filename().string());
        want.previews.insert(job->sha256 + ".jpg");
        want.jobs = column("SELECT id || ' ' || file_path FROM jobs ORDER BY id");
        want.report_entries = column("SELECT id FROM report_entries ORDER BY id");
        want.event_dirs = before.event_dirs;
        want.event_dirs.push_back(*job->event_id + " " + folder);
        std::sort(want.event_dirs.begin(), want.event_dirs.end());
        EXPECT_EQ(want.jobs.size(), before.jobs.size() + 1);
        expect_same(leftovers(), want);
    }
}

// A clientJobId belongs to its tablet for good: whatever the stored job's
// state, and after the operator removed the tablet and it paired again, the
// same photo answers the stored job and another photo is refused, leaving
// everything stored as it was.
TEST_F(UploadResend, AClientJobIdStaysItsPhotosAcrossStatesAndPairingAgain) {
    auto first = upload(metadata("job-1", "ev-1"), photo(1));
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 201) << first->body;
    auto stored = job_from_json(first->body);
    ASSERT_TRUE(stored) << stored.error();

    auto set_state = [&](JobState st) {
        Job j = *stored;
        j.state = st;
        auto db = state_->db.lock();
        ASSERT_TRUE(db);
        ASSERT_TRUE(store_job_json(***db, j.id, j, 1));
    };
    auto pair_again = [&] {
        ASSERT_TRUE(revoke_device(*state_, "tab-1"));
        auto reg = request(port_, "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                           R"({"deviceId":"tab-1","deviceName":"Booth 1 baru"})");
        ASSERT_TRUE(reg && reg->status == 200);
        token_ = json::parse(reg->body)->find("token")->string;
    };
    struct Round {
        const char* what;
        std::function<void()> before;
        JobState state;
    };
    const Round rounds[] = {
        {"queued", [] {}, JobState::Queued},
        {"completed", [&] { set_state(JobState::Completed); }, JobState::Completed},
        {"failed, then the tablet removed and paired again", [&] {
             set_state(JobState::Failed);
             pair_again();
         }, JobState::Failed},
    };
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.what);
        round.before();
        const Leftovers before = leftovers();
        const std::string row = column("SELECT json FROM jobs")[0];

        auto other = upload(metadata("job-1", "ev-2"), photo(2));
        ASSERT_TRUE(other);
        expect_reuse_refused(*other, stored->id);

        auto same = upload(metadata("job-1", "ev-2"), photo(1));
        ASSERT_TRUE(same);
        EXPECT_EQ(same->status, 200) << same->body;
        auto answered = job_from_json(same->body);
        ASSERT_TRUE(answered) << answered.error();
        EXPECT_EQ(answered->id, stored->id);
        EXPECT_EQ(answered->sha256, stored->sha256);
        EXPECT_EQ(answered->state, round.state);

        expect_same(leftovers(), before);
        EXPECT_EQ(column("SELECT json FROM jobs"), std::vector<std::string>{row});
    }
}
