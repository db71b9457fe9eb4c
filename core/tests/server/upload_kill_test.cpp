// An upload killed (SIGKILL) at any point of filing its photo: after the
// next start the photo folders hold exactly the stored jobs' photos and the
// operator's own files and folders, and the tablet's resend files the photo
// once.
//
// The upload runs in a child process, which kills itself at the step under
// test; the test opens the data folder again afterwards as the next start
// does.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include <fmt/format.h>

#include "image/test_images.h"
#include "json/json.h"
#include "state/intake.h"
#include "server_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;
namespace fs = std::filesystem;

namespace {

const std::string kBoundary = "kv-kill-1";

// The operator's own: a folder with a note, and an empty folder that an
// event of the same name files into.
const std::set<std::string> kOperators = {"Acara Isi", "Acara Isi/catatan.txt", "Acara Kosong"};

void make_operators_files(const fs::path& photos) {
    write_text(photos / "Acara Isi" / "catatan.txt", "the operator's");
    fs::create_directories(photos / "Acara Kosong");
}

std::string register_tablet(std::uint16_t port) {
    auto reg = request(port, "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                       R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
    if (!reg || reg->status != 200) return "";
    return json::parse(reg->body)->find("token")->string;
}

std::optional<RawResponse> upload(std::uint16_t port, const std::string& token, const std::string& metadata) {
    const std::string jpeg = jpeg_bytes(pattern_image(64, 48, image::PixelFormat::Rgb8));
    return request(port, "POST", "/v1/jobs",
                   {{"Authorization", "Bearer " + token},
                    {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                   photo_upload_body(kBoundary, metadata, jpeg));
}

std::unique_ptr<ApiServer> serve(AppState& state) {
    ServerOptions opt;
    opt.port = 0;
    opt.host = "127.0.0.1";
    opt.threads = 4;
    auto server = std::make_unique<ApiServer>(state, build_router(state), opt);
    if (!server->start() || !eventually([&] { return server->bound_port() != 0; })) return nullptr;
    return server;
}

// The program up to the kill: one upload, killed at `step`.
[[noreturn]] void upload_until_killed(const fs::path& data, const fs::path& photos, const std::string& metadata,
                                      IntakeStep kill_at) {
    auto opened = open_app_state(data, photos, make_cups_backend());
    if (!opened) std::_Exit(10);
    auto server = serve(**opened);
    if (!server) std::_Exit(11);
    const std::string token = register_tablet(server->bound_port());
    if (token.empty()) std::_Exit(12);
    set_intake_step_hook([kill_at](IntakeStep s) {
        if (s == kill_at) ::raise(SIGKILL);
    });
    (void)upload(server->bound_port(), token, metadata);
    std::_Exit(13);
}

std::set<std::string> job_files(AppState& state) {
    std::set<std::string> out;
    auto db = state.db.lock();
    auto st = (**db)->prepare("SELECT file_path FROM jobs");
    EXPECT_TRUE(st) << st.error();
    while (st && st->step().value_or(false)) out.insert(fs::relative(st->text(0), state.photo_root).string());
    return out;
}

}  // namespace

TEST(UploadKill, AKillAtAnyStepLeavesOnlyStoredPhotosAndTheResendFilesItOnce) {
    const struct {
        const char* event_id;
        const char* event_name;
        const char* folder;
    } events[] = {
        {"ev-new", "Acara Baru", "Acara Baru"},      // the move makes its folder
        {"ev-empty", "Acara Kosong", "Acara Kosong"},  // the operator's empty folder
        {"ev-full", "Acara Isi", "Acara Isi"},       // the operator's folder with a note
    };
    const IntakeStep steps[] = {IntakeStep::Recorded, IntakeStep::Moved, IntakeStep::Committed};
    for (const auto& ev : events) {
        for (IntakeStep kill_at : steps) {
            SCOPED_TRACE(::testing::Message() << ev.folder << ", killed at step " << static_cast<int>(kill_at));
            TempDir tmp;
            const fs::path data = tmp / "data", photos = tmp / "home/Kestrova";
            make_operators_files(photos);
            const std::string metadata = fmt::format(
                R"({{"clientJobId":"job-1","copies":1,"eventId":"{}","eventName":"{}"}})", ev.event_id, ev.event_name);

            // No thread runs in this process now: the child may start its own.
            const pid_t child = ::fork();
            ASSERT_NE(child, -1);
            if (child == 0) upload_until_killed(data, photos, metadata, kill_at);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "the upload was not killed: status " << status;

            // The next start: the folders hold the stored jobs' photos and the operator's own.
            auto opened = open_app_state(data, photos, make_cups_backend());
            ASSERT_TRUE(opened) << opened.error();
            AppState& state = **opened;
            std::set<std::string> want = kOperators;
            for (const auto& f : job_files(state)) {
                want.insert(fs::path(f).parent_path().string());
                want.insert(f);
            }
            EXPECT_EQ(job_files(state).size(), kill_at == IntakeStep::Committed ? 1u : 0u);
            EXPECT_EQ(tree_under(photos), want);

            // The tablet sends it again: one photo of it, in its event's folder.
            auto server = serve(state);
            ASSERT_TRUE(server);
            const std::string token = register_tablet(server->bound_port());
            ASSERT_FALSE(token.empty());
            auto again = upload(server->bound_port(), token, metadata);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->status, kill_at == IntakeStep::Committed ? 200 : 201) << again->body;
            const std::set<std::string> stored = job_files(state);
            ASSERT_EQ(stored.size(), 1u);
            want = kOperators;
            want.insert(ev.folder);
            want.insert(*stored.begin());
            EXPECT_EQ(fs::path(*stored.begin()).parent_path().string(), ev.folder);
            EXPECT_EQ(tree_under(photos), want);
            server->stop();
        }
    }
}
