#include "app/run.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "commands/dispatcher.h"
#include "base/files.h"
#include "base/run_every.h"
#include "discovery/local_addresses.h"
#include "discovery/mdns_announcer.h"
#include "discovery/udp_discovery.h"
#include "photos/drive_copy.h"
#include "server/api_server.h"
#include "print/cups_backend.h"
#include "print/render.h"
#include "pipeline/print_scheduler.h"
#include "pipeline/readiness.h"
#include "reports/report_session.h"
#include "pipeline/result_watcher.h"
#include "state/instance_lock.h"
#include "state/snapshot.h"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// The context is built once on a thread of its own with an 8 MiB stack.
std::expected<AppContext, std::string> build_context_on_large_stack(PageFiles pages) {
    struct Job {
        PageFiles pages;
        std::optional<AppContext> ctx;
    } job{std::move(pages), std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t tid;
    auto body = [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->ctx = build_app_context(std::move(j->pages));
        return nullptr;
    };
    int rc = pthread_create(&tid, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("thread pembangun konteks tidak dapat dibuat"));
    pthread_join(tid, nullptr);
    if (!job.ctx) return std::unexpected(std::string("konteks aplikasi tidak dapat dibangun"));
    return std::move(*job.ctx);
}

template <class F>
void start_detached(F&& body) {
    std::thread(std::forward<F>(body)).detach();
}

// The stop's long waits (a photo move, the hand-overs) in short steps, so
// that a signal is heard while they last: the first one after the stop
// began says what the stop still waits for, the next ends its waits, this
// one and any after it, as if their time were up. What they leave is what a
// kill leaves, which the next start finishes or records.
class StopWait {
public:
    explicit StopWait(const std::atomic<int>* signals) : signals_(signals), seen_(signals ? signals->load() : 0) {}

    // True once `work` is idle; false at `deadline` or once told to stop
    // waiting. `say(seconds_left)` says what it waits for.
    template <class Say>
    bool wait(StopWaitSignal& work, std::chrono::steady_clock::time_point deadline, Say&& say) {
        using Clock = std::chrono::steady_clock;
        for (;;) {
            if (insisted_) return work.wait_until_idle(Clock::now());
            const auto step = signals_ ? std::min(deadline, Clock::now() + std::chrono::milliseconds(100)) : deadline;
            if (work.wait_until_idle(step)) return true;
            if (step >= deadline) return false;
            const int heard = signals_->load() - seen_;
            if (heard >= 2) {
                insisted_ = true;
                std::fprintf(stderr, "Berhenti tanpa menunggu lagi.\n");
            } else if (heard == 1 && !told_) {
                told_ = true;
                const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
                say(static_cast<long long>(left.count()));
            }
            std::fflush(stderr);
        }
    }

private:
    const std::atomic<int>* signals_;
    int seen_;
    bool told_ = false;
    bool insisted_ = false;
};

// Signals that reach the process once its stop has begun. The shell's own
// handling of them ends with its event loop; from the stop on they are
// counted here.
std::atomic<int> g_stop_signals{0};
static_assert(std::atomic<int>::is_always_lock_free, "counted in a signal handler");

void count_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop_signals.fetch_add(1, std::memory_order_relaxed); };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

}  // namespace

fs::path choose_photo_root(const fs::path& data_dir) {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / "Kestrova";
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
        return fs::path(found->pw_dir) / "Kestrova";
    return data_dir / "files";
}

std::expected<void, std::string> setup_app(Application& app, UniqueFd held_lock) {
    auto data_dir = app.shell().app_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    auto photo_root = choose_photo_root(*data_dir);

    // The print backend, with the shell's print dialog when it has one.
    auto backend = make_cups_backend(app.shell().print_panel());
    auto opened = open_app_state(*data_dir, photo_root, backend, std::move(held_lock));
    if (!opened) return std::unexpected(opened.error());
    std::shared_ptr<AppState> state = std::move(*opened);
    // Sheets decode their photos within the state's decode budget, beside
    // upload checks and previews; the state keeps the budget and the backend.
    backend->set_sheet_renderer(std::make_shared<PdfSheetRenderer>(state->decode_budget.get()));
    // The local addresses a tablet can use, listed once before any thread runs.
    {
        auto addresses = local_addresses();
        if (auto mem = state->state.lock()) (*mem)->server.addresses = std::move(addresses);
    }
    app.manage(state);

    // Threads 1 to 3: printer readiness, printer attention, report heartbeat.
    start_detached([state] { readiness_thread(state); });
    start_detached([state] { attention_thread(state); });
    start_detached([state] { report_heartbeat_thread(state->db, state->report_session_id); });

    if (app.shell().has_window("main")) {
        Shell* shell = &app.shell();
        // Closing the window begins the stop: a tidy ends after its current
        // photo while the windows go, and the exit hook finds the lock free.
        app.shell().on_window_destroyed("main", [shell, state] {
            state->stopping.store(true);
            shell->close_window("live");
        });
    }

    // 4: the tablets' HTTP server; 5: the copy of shared events into the Drive folder.
    start_detached([state] { server_thread(*state); });
    start_detached([state] { drive_copy_thread(state); });
    // 6 and 7: UDP discovery and the mDNS announcer.
    start_detached([state] { udp_discovery_thread(*state); });
    start_detached([state] { mdns_thread(*state); });

    // 8 to 10: the print scheduler and the result watchers of both roles.
    start_detached([state] { print_scheduler_thread(state); });
    start_detached([state] { result_watcher_thread(state, Role::Main); });
    start_detached([state] { result_watcher_thread(state, Role::Second); });

    // 11: the snapshot push to the shell's windows.
    start_detached([state, shell = &app.shell()] {
        snapshot_thread(state, [shell](std::string_view event, std::string_view json) { shell->emit(event, json); });
    });
    return {};
}

std::optional<GuardedDatabase::Lock> on_app_exit(Application& app,
                                                 std::optional<std::chrono::steady_clock::time_point> copy_by) {
    auto state = app.state();
    if (!state) return std::nullopt;
    if (auto r = touch_report_session(state->db, state->report_session_id, true); !r)
        std::fprintf(stderr, "Laporan penutupan belum tersimpan: %s\n", r.error().c_str());
    // Every writer takes the database lock, and the threads are never
    // stopped: holding it until the process ends keeps the file complete.
    auto db = state->db.lock();
    if (!db) {
        std::fprintf(stderr, "Log basis data belum tersalin ke berkasnya: %s\n", db.error().c_str());
        return std::nullopt;
    }
    // A reader of another process may keep the log busy: the log then keeps
    // what the file lacks, and the next start reads both.
    std::chrono::milliseconds wait{1000};
    if (copy_by) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*copy_by - std::chrono::steady_clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), wait);
    }
    if (auto r = (**db)->checkpoint_at_exit(wait); !r)
        std::fprintf(stderr, "Log basis data belum tersalin ke berkasnya: %s\n", r.error().c_str());
    return std::optional<GuardedDatabase::Lock>(std::move(*db));
}

std::optional<GuardedDatabase::Lock> stop_app(Application& app, Dispatcher& dispatcher, const StopLimits& limits,
                                              const std::atomic<int>* signals) {
    using Clock = std::chrono::steady_clock;
    StopWait waits(signals);
    // The tidy gives the transition lock back after its current photo; the
    // commands waiting for it run then, before the database is taken below.
    // A photo copied to another volume may take longer than the commands'
    // time: that one move is waited for first.
    if (auto state = app.state()) {
        state->stopping.store(true);
        // A start from now on waits for this process to end instead of
        // bringing forward a window that is gone.
        if (state->lock_fd) mark_instance_stopping(state->lock_fd.get());
        if (!waits.wait(state->photo_move, Clock::now() + limits.move, [](long long left) {
                std::fprintf(stderr,
                             "Masih menunggu foto yang sedang dipindahkan (paling lama %lld s lagi). Ctrl-C sekali "
                             "lagi berhenti tanpa menunggu: pemindahan itu diselesaikan saat Kestrova Assistant mulai "
                             "lagi.\n",
                             left);
            }))
            std::fprintf(stderr, "Pemindahan foto belum selesai saat ditutup\n");
        // A stop is not a crash: a sheet the print system is taking now gets
        // its outcome stored (its ticket, its failure, or waiting again), so
        // after a clean stop no job reads as lost in the hand-over.
        if (const auto sheets = state->handovers.under_way()) {
            std::fprintf(stderr,
                         "Menunggu %zu cetakan yang sedang diserahkan ke CUPS sampai hasilnya tersimpan (paling lama "
                         "%lld s)\n",
                         sheets, static_cast<long long>(limits.handovers.count() / 1000));
            std::fflush(stderr);
            if (!waits.wait(state->handovers, Clock::now() + limits.handovers, [&state](long long left) {
                    std::fprintf(stderr,
                                 "Masih menunggu %zu cetakan yang sedang diserahkan ke CUPS (paling lama %lld s lagi). "
                                 "Ctrl-C sekali lagi berhenti tanpa menunggu: cetakan itu diperiksa di CUPS saat "
                                 "Kestrova Assistant dimulai lagi.\n",
                                 state->handovers.under_way(), left);
                }))
                std::fprintf(stderr,
                             "CUPS belum menjawab penyerahan cetakan saat ditutup; cetakan itu diperiksa di CUPS saat "
                             "Kestrova Assistant dimulai lagi\n");
        }
    }
    const auto begun = Clock::now();
    const bool finished = dispatcher.finish_ordered(begun + limits.commands);
    auto held = on_app_exit(app, begun + limits.whole);
    if (auto state = app.state()) state->incoming.cut_uploads();  // no upload can store its job now
    if (!finished) {
        // With the database held none of them can still take effect: each
        // gets the refusal as its answer.
        dispatcher.refuse_unfinished_ordered();
        std::fprintf(stderr, "Perintah yang menunggu belum selesai saat ditutup; sisanya tidak dijalankan\n");
    }
    return held;
}

int run(const ShellFactory& make_shell, PageFiles pages, int held_lock) {
    auto ctx = build_context_on_large_stack(std::move(pages));
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        return 1;
    }
    auto shell = make_shell(*ctx);
    if (!shell) {
        std::fprintf(stderr, "gagal menjalankan Kestrova Assistant: %s\n", shell.error().c_str());
        return 1;
    }
    Application app(**shell);
    Dispatcher dispatcher(app, command_table());
    ShellHooks hooks;
    hooks.commands = [&dispatcher](CommandCall& call) { return dispatcher.handle(call); };
    hooks.setup = [&app, held_lock]() mutable { return setup_app(app, UniqueFd(std::exchange(held_lock, -1))); };
    // The windows hide as the loop ends, before the stop begins: a start in
    // that moment already finds the lock marked and waits for this process.
    hooks.on_loop_end = [&app] {
        if (auto state = app.state(); state && state->lock_fd) mark_instance_stopping(state->lock_fd.get());
    };
    std::optional<GuardedDatabase::Lock> database_held;
    hooks.on_exit = [&app, &dispatcher, &database_held] {
        count_stop_signals();
        if (auto held = stop_app(app, dispatcher, {}, &g_stop_signals)) database_held.emplace(std::move(*held));
    };
    int status = (*shell)->run(std::move(hooks));
    // The long-running threads are never joined: end the process here, while
    // the application and the shell they use still exist (and the database
    // lock is held).
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace kestrova
