// An upload that has been checked and waits to be stored when the program
// stops leaves nothing behind after the next start: no preview, no event
// folder and no `event_dirs` row; folders the operator made stay as they are.
//
// The stop is the product's: the process ends while the exit holds the
// database. It runs in a child process, and the test opens the data folder
// again afterwards as the next start does.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "image/test_images.h"
#include "json/json.h"
#include "server_fixture.h"

using namespace kestrova;
using namespace kestrova::testing;
namespace fs = std::filesystem;

namespace {

const std::string kBoundary = "kv-stop-1";

std::string upload_body(const std::string& metadata, const std::string& photo) {
    return photo_upload_body(kBoundary, metadata, photo);
}

// The plain files under a folder.
std::size_t files_under(const fs::path& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        n += it->is_regular_file(ec) ? 1 : 0;
    return n;
}

std::vector<std::string> column(AppState& state, const std::string& q) {
    std::vector<std::string> out;
    auto db = state.db.lock();
    auto st = (**db)->prepare(q);
    EXPECT_TRUE(st) << st.error();
    while (st && st->step().value_or(false)) out.push_back(st->text(0));
    return out;
}

// The events of the uploads cut by the stop: a new one, and two whose folder
// name the operator has made by hand, one of them with a file in it.
const char* const kEvents[][2] = {{"ev-new", "Acara Baru"}, {"ev-full", "Acara Isi"}, {"ev-empty", "Acara Kosong"}};

// The program, up to its end: uploads checked while the transition lock is
// taken (a tidy holds it), then the stop, whose exit takes the database and
// ends the process. Answers a number of its own for each step that failed.
[[noreturn]] void run_until_stopped(const fs::path& data, const fs::path& photos) {
    auto opened = open_app_state(data, photos, make_cups_backend());
    if (!opened) std::_Exit(10);
    std::shared_ptr<AppState> state = std::move(*opened);
    auto router = build_router(*state);
    ServerOptions opt;
    opt.port = 0;
    opt.host = "127.0.0.1";
    opt.threads = 4;
    ApiServer server(*state, std::move(router), opt);
    if (!server.start() || !eventually([&] { return server.bound_port() != 0; })) std::_Exit(11);
    const auto port = server.bound_port();
    auto reg = request(port, "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                       R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
    if (!reg || reg->status != 200) std::_Exit(12);
    const std::string token = json::parse(reg->body)->find("token")->string;
    const std::string jpeg = jpeg_bytes(pattern_image(64, 48, image::PixelFormat::Rgb8));

    auto transition = state->transition.lock();
    if (!transition) std::_Exit(13);
    auto* uploads = new std::vector<std::future<std::optional<RawResponse>>>;  // never joined: the process ends
    int n = 0;
    for (const auto& [id, name] : kEvents) {
        const std::string meta =
            fmt::format(R"({{"clientJobId":"job-{}","copies":1,"eventId":"{}","eventName":"{}"}})", ++n, id, name);
        const std::string body = upload_body(meta, jpeg + std::to_string(n));
        uploads->push_back(std::async(std::launch::async, [port, token, body] {
            return request(port, "POST", "/v1/jobs",
                           {{"Authorization", "Bearer " + token},
                            {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                           body);
        }));
    }
    // Each has checked its photo and made its preview once a preview file of
    // it is written; then it goes on to wait for the lock.
    auto previews = [&] {
        std::size_t jpegs = 0;
        for (const auto& p : tree_under(data))
            if (p.ends_with(".jpg")) ++jpegs;
        return jpegs;
    };
    if (!eventually([&] { return previews() == std::size(kEvents); }, std::chrono::seconds(20))) std::_Exit(14);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The stop: raised, then the exit takes the database and holds it until
    // the process ends; the tidy gives the transition lock back meanwhile.
    state->stopping.store(true);
    auto db = state->db.lock();
    if (!db) std::_Exit(15);
    transition->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::_Exit(0);
}

}  // namespace

TEST(UploadStop, AnUploadCutByAStopLeavesNoFolderRowOrPreview) {
    TempDir tmp;
    const fs::path data = tmp / "data", photos = tmp / "home/Kestrova";
    write_text(photos / "Acara Isi" / "catatan.txt", "the operator's");
    fs::create_directories(photos / "Acara Kosong");

    // No thread runs yet: the child may start its own.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) run_until_stopped(data, photos);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the stopped program failed at its step " << WEXITSTATUS(status);

    // The next start.
    auto opened = open_app_state(data, photos, make_cups_backend());
    ASSERT_TRUE(opened) << opened.error();
    AppState& state = **opened;
    EXPECT_EQ(tree_under(photos), (std::set<std::string>{"Acara Isi", "Acara Isi/catatan.txt", "Acara Kosong"}));
    EXPECT_EQ(column(state, "SELECT event_key || ' ' || dir FROM event_dirs"), std::vector<std::string>{});
    EXPECT_EQ(column(state, "SELECT id FROM jobs"), std::vector<std::string>{});
    EXPECT_EQ(files_under(data / "thumbs"), 0u);
    EXPECT_EQ(tree_under(data / "incoming"), std::set<std::string>{});
}
