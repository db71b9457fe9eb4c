// How long cheap commands wait while a gallery of new tiles builds: a report
// page (`get_print_reports`, a slow-pool command) and a stored tile, on an
// idle core and while 60 new tiles of large camera photos build, through
// the real dispatcher and command table.
//
//   bench_preview_load
//
// Prints the median and the largest latency of each command in both cases;
// the goal is under 100 ms while the tiles build.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "photos/photo_previews.h"
#include "print/cups_backend.h"
#include "proto/job.h"
#include "state/app_state.h"
#include "state/application.h"

namespace fs = std::filesystem;
using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

// A Shell with no window and no events, whose run_on_main runs the work at once on the calling
// thread, so commands can go through the dispatcher without a user interface.
class QuietShell : public Shell {
public:
    std::expected<fs::path, std::string> app_data_dir() override { return "/nonexistent"; }
    int run(ShellHooks) override { return 0; }
    void emit(std::string_view, std::string_view) override {}
    void run_on_main(std::function<void()> w) override { w(); }
    bool has_window(std::string_view) override { return false; }
    void close_window(std::string_view) override {}
    void on_window_destroyed(std::string_view, std::function<void()>) override {}
};

// Turns the dispatcher's reply callback into a future; the promise is shared so the callback can
// outlive this call. If handle refuses the command, the future is given a failure at once, so
// get() never waits forever.
std::future<CommandReply> send(Dispatcher& d, std::string name, std::string args) {
    auto p = std::make_shared<std::promise<CommandReply>>();
    auto f = p->get_future();
    CommandCall c;
    c.name = std::move(name);
    c.args_json = std::move(args);
    c.window_label = "main";
    // The reply has to come exactly once: a second set_value on the same promise throws.
    c.reply = [p](CommandReply r) { p->set_value(std::move(r)); };
    if (!d.handle(c)) p->set_value(CommandReply::failure("unknown"));
    return f;
}

struct Latency {
    double median = 0, worst = 0;
};

// Asks one command `n` times, one after the other, while `busy` holds.
Latency measure(Dispatcher& d, const char* name, const char* args, int n, const std::atomic<bool>* busy = nullptr) {
    std::vector<double> ms;
    // With a busy flag, the loop stops as soon as the flag drops, so the figures cover only the
    // time the tiles are building and may come from fewer than n asks.
    for (int i = 0; i < n && (!busy || busy->load()); ++i) {
        auto t0 = Clock::now();
        auto reply = send(d, name, args).get();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!reply.ok) std::fprintf(stderr, "%s: %s\n", name, reply.error.c_str());
        // The 20 ms pause spaces the asks out instead of queueing them back to back.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // No samples, for example when the tiles finish before the first ask, gives zeros.
    if (ms.empty()) return {};
    std::sort(ms.begin(), ms.end());
    // The median is the upper middle of the sorted times; worst is the largest.
    return {ms[ms.size() / 2], ms.back()};
}

std::string key(int i) {
    char buf[65];
    // Gives 64 zero-padded hex digits of i + 1, so each job gets distinct content.
    std::snprintf(buf, sizeof buf, "%064x", i + 1);
    return buf;
}

}  // namespace

int main() {
    const char* env = std::getenv("KESTROVA_PHOTOS_DIR");
    const fs::path samples = env && *env ? env : KESTROVA_PHOTOS_DIR;
    char tmpl[] = "/tmp/kestrova-bench-preview-load-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path work = tmpl;
    {
        // The shell is declared before the application, so it outlives it.
        QuietShell shell;
        Application app(shell);
        auto opened = open_app_state(work / "data", work / "photos", make_cups_backend());
        if (!opened) {
            std::fprintf(stderr, "%s\n", opened.error().c_str());
            return 1;
        }
        std::shared_ptr<AppState> state(std::move(*opened));
        app.manage(state);
        Dispatcher dispatcher(app, command_table());

        // 61 jobs, each its own photo content: job 0's tile is stored first.
        const char* names[] = {"landing-5120x2880.jpg", "rhythm-3840x2400.jpg"};
        fs::create_directories(work / "photos" / "Event");
        // Rows 0 through 60 make 61 jobs: job 0 for the stored tile, jobs 1–60 for the tiles that
        // build.
        for (int i = 0; i <= 60; ++i) {
            const fs::path file = work / "photos" / "Event" / ("p" + std::to_string(i) + ".jpg");
            std::error_code ec;
            fs::copy_file(samples / names[i % 2], file, ec);
            if (ec) {
                std::fprintf(stderr, "cannot copy the sample photos: %s\n", ec.message().c_str());
                return 1;
            }
            Job j;
            j.id = "job-" + std::to_string(i);
            j.client_job_id = "c-" + j.id;
            j.state = JobState::Completed;
            j.mime = "image/jpeg";
            j.sha256 = key(i);
            j.output_intent = "print";
            j.created_at_ms = 1'700'000'000'000;
            j.file_path = file.string();
            std::string json;
            write_job_json(j, json, json::JsonForm::Stored);
            // The lock is taken and released for each insert.
            auto db = state->db.lock();
            (void)(**db)->run(
                "INSERT INTO jobs(id,device_id,client_job_id,json,file_path,updated_at_ms) VALUES(?1,'d',?2,?3,?4,1)",
                j.id, j.client_job_id, json, j.file_path);
        }
        (void)send(dispatcher, "get_job_thumbnail", R"({"jobId":"job-0","size":null})").get();

        const char* reports = R"({"view":"sessions","page":0,"pageSize":10})";
        const char* stored = R"({"jobId":"job-0","size":null})";
        // These run after job 0's tile has been stored, so the tile command measures a stored
        // read.
        const Latency idle_reports = measure(dispatcher, "get_print_reports", reports, 30);
        const Latency idle_tile = measure(dispatcher, "get_job_thumbnail", stored, 30);

        std::atomic<bool> building{true};
        auto t0 = Clock::now();
        std::vector<std::future<CommandReply>> tiles;
        // All 60 requests are sent without waiting, so they build together.
        for (int i = 1; i <= 60; ++i)
            tiles.push_back(send(dispatcher, "get_job_thumbnail", R"({"jobId":"job-)" + std::to_string(i) + R"("})"));
        // This thread clears the flag once every tile has replied, which stops the busy
        // measurements.
        std::thread waiter([&] {
            for (auto& t : tiles) t.wait();
            building = false;
        });
        // The two busy measurements run one after the other, so the tile command may find the
        // building already over and report fewer samples or zeros.
        const Latency busy_reports = measure(dispatcher, "get_print_reports", reports, 15, &building);
        const Latency busy_tile = measure(dispatcher, "get_job_thumbnail", stored, 15, &building);
        waiter.join();
        // Measured after the join, so the figure ends no earlier than the last tile and may
        // include the end of the measurement loops.
        const double all_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

        std::printf("%-28s %24s %34s\n", "command", "idle: median / max", "60 tiles building: median / max");
        std::printf("%-28s %11.2f / %7.2f ms %21.2f / %7.2f ms\n", "get_print_reports", idle_reports.median,
                    idle_reports.worst, busy_reports.median, busy_reports.worst);
        std::printf("%-28s %11.2f / %7.2f ms %21.2f / %7.2f ms\n", "get_job_thumbnail (stored)", idle_tile.median,
                    idle_tile.worst, busy_tile.median, busy_tile.worst);
        std::printf("60 new tiles built in %.0f ms with %u build threads\n", all_ms, preview_permit_count());
    }
    // The block has closed, so the dispatcher, state, application and shell are gone before the
    // folder is removed.
    fs::remove_all(work);
    return 0;
}
