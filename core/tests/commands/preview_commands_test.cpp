// The preview commands as the page calls them: new previews build off the
// command pool, so stored tiles and other slow commands answer meanwhile.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "commands/commands_fixture.h"
#include "photos/photo_previews.h"
#include "proto/job.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

struct PreviewCommands : kestrova::testing::Commands {
    // A completed job whose photo is `file`, keyed by `key`.
    void job(const std::string& id, const std::string& key, const fs::path& file) {
        Job j;
        j.id = id;
        j.client_job_id = "client-" + id;
        j.device_name = "Booth A";
        j.state = JobState::Completed;
        j.mime = "image/jpeg";
        j.sha256 = key;
        j.output_intent = "print";
        j.created_at_ms = 1'700'000'000'000;
        j.file_path = file.string();
        std::string json;
        write_job_json(j, json, json::JsonForm::Stored);
        auto db = state->db.lock();
        ASSERT_TRUE(db.has_value());
        auto r = (**db)->run(
            "INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) VALUES(?1,'dev',?2,?3,?4,1)",
            id, j.client_job_id, json, j.file_path);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
};

// Holds every preview build until released. The gate outlives the holder:
// a build thread may still be waking from the wait, or about to enter it,
// when the test's scope ends.
struct HeldBuilds {
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
        int started = 0;
    };
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    HeldBuilds() {
        thumbnail_permits().set_before_build([gate = gate] {
            std::unique_lock lock(gate->m);
            ++gate->started;
            gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->released; });
        });
    }
    void release() {
        std::lock_guard lock(gate->m);
        gate->released = true;
        gate->cv.notify_all();
    }
    ~HeldBuilds() {
        release();
        thumbnail_permits().set_before_build(nullptr);
    }
};

}  // namespace

TEST(PreviewCommands, SixtyNewTilesBuildingLeaveStoredTilesAndOtherCommandsFree) {
    PreviewCommands c;
    const fs::path photos = c.tmp / "photos" / "Event";
    fs::create_directories(photos);
    auto key = [](int i) {
        char buf[65];
        std::snprintf(buf, sizeof buf, "%064x", i + 1);
        return std::string(buf);
    };
    kestrova::testing::TempDir scratch;
    for (int i = 0; i <= 60; ++i) {
        const fs::path file = photos / ("p" + std::to_string(i) + ".jpg");
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_TRUE(f);
        std::fputs("not a picture", f);
        std::fclose(f);
        c.job("job-" + std::to_string(i), key(i), file);
    }
    // Job 0's tile is stored; jobs 1 to 60 have none yet.
    store_thumbnail(c.state->data_dir, key(0), PreviewSize::Tile, "stored tile");

    std::vector<std::future<CommandReply>> tiles;
    {
        HeldBuilds held;
        for (int i = 1; i <= 60; ++i)
            tiles.push_back(c.send("get_job_thumbnail", R"({"jobId":"job-)" + std::to_string(i) + R"(","size":null})"));
        {
            std::unique_lock lock(held.gate->m);
            ASSERT_TRUE(held.gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.gate->started > 0; }));
        }
        // Every build is held: a stored tile and a report page still answer.
        struct Cheap {
            const char* name;
            const char* args;
        } cheap[] = {
            {"get_job_thumbnail", R"({"jobId":"job-0","size":null})"},
            {"get_print_reports", R"({"view":"sessions","page":0,"pageSize":10})"},
        };
        for (const auto& q : cheap) {
            auto t0 = std::chrono::steady_clock::now();
            auto answer = c.send(q.name, q.args);
            ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready)
                << q.name << " waited behind the held builds";
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
            auto reply = answer.get();
            EXPECT_TRUE(reply.ok) << q.name << ": " << reply.error;
            // 100 ms on a quiet machine; the bound leaves room for a loaded one.
            EXPECT_LT(ms.count(), 1000) << q.name;
        }
        EXPECT_EQ(c.call("get_job_thumbnail", R"({"jobId":"job-0","size":null})").json,
                  R"({"base64":"c3RvcmVkIHRpbGU=","mime":"image/jpeg"})");
        for (auto& t : tiles) EXPECT_NE(t.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    }
    // Released, every new tile answers (these files are no pictures).
    for (auto& t : tiles) {
        ASSERT_EQ(t.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        auto reply = t.get();
        EXPECT_TRUE(reply.error.starts_with("Preview foto rusak: ")) << reply.error;
    }
}
