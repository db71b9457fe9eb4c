// A stop cuts the uploads whose bodies are still arriving: the process ends
// before any of them could store its job, so their staging files go at the
// stop rather than wait in `incoming` for a next start that may be days
// away. One whose body still arrives after the stop is told it was cut (a
// reason to send it again), never that its photo is broken.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/run.h"
#include "commands/commands_fixture.h"
#include "image/test_images.h"
#include "json/json.h"
#include "server/api_error.h"
#include "server/server_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;
namespace fs = std::filesystem;

namespace {

const std::string kBoundary = "kv-cut-1";

std::size_t staging_files(const fs::path& incoming) {
    std::size_t n = 0;
    for (const auto& p : tree_under(incoming)) n += p.ends_with(".part") ? 1 : 0;
    return n;
}

}  // namespace

TEST(StopCutsUploads, TheirStagingFilesGoAtTheStop) {
    Commands c;
    AppState& state = *c.state;
    ServerOptions opt;
    opt.port = 0;
    opt.host = "127.0.0.1";
    opt.threads = 4;
    ApiServer server(state, build_router(state), opt);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(eventually([&] { return server.bound_port() != 0; }));
    const auto port = server.bound_port();
    auto reg = request(port, "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                       R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
    ASSERT_TRUE(reg && reg->status == 200);
    const std::string token = json::parse(reg->body)->find("token")->string;
    const std::string jpeg = jpeg_bytes(pattern_image(64, 48, image::PixelFormat::Rgb8));

    // Three uploads send their metadata and half of their photo, then wait.
    constexpr int kUploads = 3;
    std::vector<std::unique_ptr<Client>> tablets;
    std::vector<std::string> rests;
    for (int k = 0; k < kUploads; ++k) {
        const std::string body = photo_upload_body(
            kBoundary, fmt::format(R"({{"clientJobId":"job-{}","copies":1}})", k), jpeg + std::to_string(k));
        const std::size_t half = body.size() - jpeg.size() / 2;
        auto tablet = std::make_unique<Client>(port);
        ASSERT_TRUE(tablet->send(fmt::format("POST /v1/jobs HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer {}\r\n"
                                             "Content-Type: multipart/form-data; boundary={}\r\n"
                                             "Content-Length: {}\r\n\r\n{}",
                                             token, kBoundary, body.size(), body.substr(0, half))));
        tablets.push_back(std::move(tablet));
        rests.push_back(body.substr(half));
    }
    const fs::path incoming = state.data_dir / "incoming";
    ASSERT_TRUE(eventually([&] { return staging_files(incoming) == kUploads; }));

    auto held = stop_app(c.app, *c.dispatcher);
    ASSERT_TRUE(held) << "the stop took the database";
    EXPECT_EQ(staging_files(incoming), 0u) << "the cut uploads' staging files stay in incoming";

    // The rest of a body that comes after the stop: told the stop cut it,
    // and it leaves no file either.
    ASSERT_TRUE(tablets[0]->send(rests[0]));
    auto answer = tablets[0]->read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    auto refusal = json::parse(answer->body);
    ASSERT_TRUE(refusal) << answer->body;
    EXPECT_EQ(refusal->find("message")->string, api_message::kUploadCutByStop);
    EXPECT_EQ(staging_files(incoming), 0u);

    held.reset();
    server.stop();
}
