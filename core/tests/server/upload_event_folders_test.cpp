// Uploads of many events that share a folder name: each event is filed into a
// folder of its own, however many came before it.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "image/test_images.h"
#include "json/json.h"
#include "server_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;
namespace fs = std::filesystem;

namespace {

const std::string kBoundary = "kv-folders-7";

std::string upload_body(const std::string& metadata, const std::string& jpeg) {
    return photo_upload_body(kBoundary, metadata, jpeg);
}

class UploadEventFolders : public ServerFixture {};

}  // namespace

TEST_F(UploadEventFolders, HundredsOfEventsOfOneNameAndWithoutANameEachGetTheirOwnFolder) {
    start();
    auto reg = request(port_, "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                       R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
    ASSERT_TRUE(reg && reg->status == 200);
    const auto token = json::parse(reg->body)->find("token")->string;
    const std::string jpeg = jpeg_bytes(pattern_image(16, 12, image::PixelFormat::Rgb8));

    std::set<fs::path> folders;
    for (int i = 1; i <= 150; ++i) {
        // An event named "Wedding", an event without a name, and one whose name
        // has no letter or digit: the last two share "Tanpa Event (N)".
        const std::string events[] = {
            fmt::format(R"(,"eventId":"w-{}","eventName":"Wedding")", i),
            i % 2 ? fmt::format(R"(,"eventId":"t-{}")", i) : fmt::format(R"(,"eventId":"t-{}","eventName":"!!!")", i),
        };
        for (const auto& event : events) {
            const std::string metadata = fmt::format(R"({{"clientJobId":"c-{}-{}","copies":1{}}})", i, folders.size(), event);
            auto r = request(port_, "POST", "/v1/jobs",
                             {{"Authorization", "Bearer " + token},
                              {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                             upload_body(metadata, jpeg));
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 201) << metadata << ": " << r->body;
            const auto id = json::parse(r->body)->find("id")->string;
            auto db = state_->db.lock();
            auto st = (**db)->prepare("SELECT file_path FROM jobs WHERE id=?1");
            st->bind(1, id);
            ASSERT_TRUE(st->step().value_or(false));
            const fs::path photo = st->text(0);
            EXPECT_TRUE(fs::is_regular_file(photo)) << photo;
            folders.insert(photo.parent_path());
        }
    }
    EXPECT_EQ(folders.size(), 300u);
    EXPECT_TRUE(folders.contains(state_->photo_root / "Wedding (150)"));
    EXPECT_TRUE(folders.contains(state_->photo_root / "Tanpa Event (150)"));
}
