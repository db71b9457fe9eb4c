// The print line while the print system itself does not answer: a private
// scheduler frozen past the tool limit, or ended and started again, with
// the real backend, routing, print threads and readiness.

#include <gtest/gtest.h>

#include <cups/cups.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "base/time.h"
#include "pipeline/interrupted_handover.h"
#include "pipeline/print_road_fixture.h"
#include "pipeline/print_scheduler.h"
#include "pipeline/print_thread.h"
#include "pipeline/readiness.h"
#include "pipeline/routing.h"
#include "pipeline/printer_actions.h"
#include "pipeline/result_watcher.h"
#include "print/cups_backend.h"
#include "print/cups_ipp.h"
#include "print/cups_tools.h"
#include "server/status.h"
#include "state/job_log.h"
#include "state/job_store.h"
#include "state/recovery.h"
#include "support/cupsd.h"
#include "support/make_job.h"
#include "support/spawn_self.h"

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

// A one-page document whose drawing runs `hook` first (once set), and that
// ends in `padding` bytes more.
class HookedRenderer : public OnePageRenderer {
public:
    std::expected<RenderedSheet, PrintError> render_job(const RoleBinding& b, const Job& j) override {
        if (hook) hook();
        auto s = OnePageRenderer::render_job(b, j);
        if (s) s->document.append(padding, '\n');
        return s;
    }
    std::function<void()> hook;
    std::size_t padding = 0;
};

class CupsSilence : public PrintRoadTest {
protected:
    CupsSilence() : CupsSilence(shared_cupsd()) {}
    explicit CupsSilence(Cupsd& scheduler) : cups(scheduler) {}

    void SetUp() override {
        PrintRoadTest::SetUp();
        // A scheduler that does not answer is given up on after 1.5 s, and
        // after 1 s by the probe.
        cups_backend = std::make_shared<CupsBackend>(CupsToolPaths{.limit = 1500ms, .probe_limit = 1000ms});
        cups_backend->set_sheet_renderer(std::make_shared<OnePageRenderer>());
        state->print_backend = cups_backend;
        (*state->state.lock())->server.serving = true;
    }

    std::string add_queue() {
        auto name = cups.unique_name("Photo");
        auto r = cups.add_queue({.name = name, .description = "Studio " + name});
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return name;
    }

    // Bound with the product's limits: setting up is not what these tests
    // time, and a busy machine may outlast the suite's short ones.
    RoleBinding bind(Role role, const std::string& queue) {
        auto b = CupsBackend().apply_paper_size(role, queue);
        EXPECT_TRUE(b) << (b ? "" : b.error().text());
        return b.value_or(RoleBinding{});
    }

    // A new queue bound as the main printer, seen by the attention probe.
    std::string bound_main_queue() {
        const std::string queue = add_queue();
        set_roles({bind(Role::Main, queue)});
        attention_pass(*state);
        return queue;
    }

    // A new queue bound as the main printer, and a job of ours being handed
    // to it, named `<prefix>-<queue>`.
    struct Handing {
        std::string queue;
        Job job;
    };
    Handing spooling_on_a_new_main_queue(const std::string& prefix) {
        Handing h{add_queue(), {}};
        set_roles({bind(Role::Main, h.queue)});
        attention_pass(*state);
        h.job = make_job(prefix + "-" + h.queue, JobState::Spooling, static_cast<std::int64_t>(now_ms()));
        h.job.role = Role::Main;
        h.job.device_name = h.queue;
        add_job(h.job);
        return h;
    }

    // Runs the print line as the product's threads do (the attention probe,
    // the scheduler's tick with its print threads, the result watcher) until
    // the job is final, at most `limit`; the job as stored then.
    Job drive_to_the_end(const std::string& id, std::chrono::milliseconds limit = 60000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const Job stored = stored_job(*state, id);
            if (is_terminal(stored.state) || std::chrono::steady_clock::now() > end) return stored;
            run_the_line(1);
            std::this_thread::sleep_for(100ms);
        }
    }

    // A backend with the product's limits whose sheets the returned renderer draws.
    std::shared_ptr<HookedRenderer> use_product_limits_with_a_hooked_renderer() {
        auto backend = std::make_shared<CupsBackend>();
        auto renderer = std::make_shared<HookedRenderer>();
        backend->set_sheet_renderer(renderer);
        state->print_backend = backend;
        return renderer;
    }

    // A copy: the state lock is let go before the hand-over takes it.
    RoleBinding main_binding() { return *find_binding((*state->state.lock())->roles, Role::Main); }

    // A job whose sheet the main printer's queue accepted as CUPS job `number`, stored.
    Job add_accepted(const std::string& id, std::uint32_t number) {
        const RoleBinding b = main_binding();
        Job j = make_job(id, JobState::SpoolerAccepted, static_cast<std::int64_t>(now_ms()));
        j.role = Role::Main;
        j.device_name = b.device_name;
        j.spooler_ticket = std::to_string(number);
        j.printed_device_name = b.device_name;
        j.printed_geometry = b.geometry;
        j.finished_at_ms = static_cast<std::int64_t>(now_ms());
        add_job(j);
        return j;
    }

    // A job's row as the next start loads it, with what only the row keeps.
    Job row_as_stored(const std::string& id) {
        auto db = state->db.lock();
        auto row = load_job(***db, id);
        EXPECT_TRUE(row && *row) << (row ? "no row " + id : row.error());
        return row && *row ? **row : Job{};
    }

    // The next start after a crash or a stop that left `row` on disk: the
    // row (in memory too, as the start loads it), the start's recovery, and
    // a new backend, due to sweep.
    void start_again_from(const Job& row) {
        {
            auto db = state->db.lock();
            auto stored = store_job_row(***db, row);
            ASSERT_TRUE(stored && *stored) << (stored ? "no row " + row.id : stored.error());
        }
        const Job loaded = row_as_stored(row.id);
        {
            auto mem = state->state.lock();
            bool found = false;
            for (auto& m : (*mem)->jobs.edit())
                if (m.id == row.id) {
                    m = loaded;
                    found = true;
                }
            if (!found) (*mem)->jobs.edit().insert((*mem)->jobs.begin(), loaded);
        }
        ASSERT_TRUE(recover_interrupted_jobs(*state));
        auto backend = std::make_shared<CupsBackend>();
        backend->set_sheet_renderer(std::make_shared<OnePageRenderer>());
        state->print_backend = backend;
    }

    // The print line's passes as the product's threads run them, `passes`
    // times: after a job's end, nothing more may happen to it.
    void run_the_line(int passes) {
        for (int pass = 0; pass < passes; ++pass) {
            attention_pass(*state);
            std::vector<PrintTask> tasks;
            auto ticked = scheduler_tick(state, [&](PrintTask t) {
                tasks.push_back(std::move(t));
                return true;
            });
            EXPECT_TRUE(ticked) << ticked.error();
            for (auto& t : tasks) print_thread(std::move(t));
            result_watcher_pass(*state, Role::Main);
        }
    }

    // The paused queue resumed, the line run to the job's end and on: the
    // job ends `state` with `error`, stays so, and no sheet of it printed.
    void expect_ended_unprinted_once_resumed(const std::string& queue, const std::string& id, JobState state,
                                             std::string_view error) {
        ASSERT_TRUE(cups.resume(queue));
        const Job last = drive_to_the_end(id);
        EXPECT_EQ(last.state, state) << last.error.value_or("");
        EXPECT_EQ(last.error, std::optional<std::string>(error));
        run_the_line(3);
        EXPECT_EQ(row_as_stored(id).state, state);
        EXPECT_EQ(cups.sheets_printed(id), 0);
    }

    // Defined with the tests that run them on each scheduler.
    void own_cancels_hand_the_photo_over_once();
    std::pair<std::string, std::uint32_t> sheet_held_unasked(const std::string& queue);

    Cupsd& cups;
    std::shared_ptr<CupsBackend> cups_backend;
};

// A scheduler that removes a job's files the moment it ends (PreserveJobFiles
// No, a booth's privacy choice): every ended job reads 0 documents, the one
// the operator cancelled with its whole document too.
Cupsd& scheduler_without_job_files() {
    static std::unique_ptr<Cupsd> instance = [] {
        shared_cupsd();  // started first: it is the process's
        auto started = Cupsd::start({.keep_job_files = false});
        if (!started) {
            std::cerr << "private cupsd without job files could not start: " << started.error() << std::endl;
            std::abort();
        }
        return std::move(*started);
    }();
    return *instance;
}

class CupsWithoutJobFiles : public CupsSilence {
protected:
    CupsWithoutJobFiles() : CupsSilence(scheduler_without_job_files()) { point_at(cups); }
    ~CupsWithoutJobFiles() override { point_at(shared_cupsd()); }
    // The CUPS tools the backend runs and this thread's libcups.
    static void point_at(const Cupsd& scheduler) {
        ::setenv("CUPS_SERVER", scheduler.server().c_str(), 1);
        cupsSetServer(scheduler.server().c_str());
    }
};

}  // namespace

// While the scheduler is frozen past the tool limit, or not running at all,
// the printer says CUPS does not answer (not missing, not ready), the sheet
// being handed over and the jobs uploaded meanwhile wait, and once CUPS
// answers readiness is back at the next probe and each job prints once.
TEST_F(CupsSilence, JobsWaitWhileCupsDoesNotAnswerAndPrintOnceItDoes) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<void>()> down;
    };
    const Case cases[] = {
        {"frozen", [&] { return std::make_shared<SchedulerStopped>(cups); }},
        {"stopped and started again", [&] { return std::make_shared<SchedulerDown>(cups); }},
    };
    std::vector<PrintTask> tasks;
    auto tick = [&] {
        auto r = scheduler_tick(state, [&](PrintTask t) {
            tasks.push_back(std::move(t));
            return true;
        });
        ASSERT_TRUE(r) << r.error();
    };
    // The print threads, run once the tick has let go of its locks.
    auto hand_over = [&] {
        auto now = std::move(tasks);
        tasks.clear();
        for (auto& t : now) print_thread(std::move(t));
    };
    auto readiness = [&] { return compute_readiness(**state->state.lock()); };
    // The probe's passes until one finds the printer ready: on a busy machine
    // one pass may outlast the probe's short limit of this suite.
    auto ready_within_passes = [&] {
        const auto end = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            attention_pass(*state);
            if (readiness().text == kReadinessReady || std::chrono::steady_clock::now() > end) return readiness();
        }
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string queue = add_queue();
        const RoleBinding b = bind(Role::Main, queue);
        set_roles({b});
        ASSERT_EQ(ready_within_passes().text, kReadinessReady);
        const std::string first = "first-" + std::to_string(++n);
        const std::string later = "later-" + std::to_string(n);
        add_job(make_job(first, JobState::Queued, static_cast<std::int64_t>(now_ms())));
        tick();
        ASSERT_EQ(tasks.size(), 1u);
        {
            auto down = c.down();
            // The hand-over under way when CUPS stopped answering.
            hand_over();
            EXPECT_EQ(memory_job(first)->state, JobState::WaitingPrinter);
            add_job(make_job(later, JobState::Queued, static_cast<std::int64_t>(now_ms())));

            const auto start = std::chrono::steady_clock::now();
            attention_pass(*state);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
            const RoleBinding seen = *find_binding((*state->state.lock())->roles, Role::Main);
            EXPECT_EQ(seen.health, RoleHealth::ok());
            EXPECT_EQ(seen.attention, attention_spooler_silent());
            const Readiness r = readiness();
            EXPECT_EQ(r.text, kReadinessWaitingPrinter);
            EXPECT_EQ(r.note, b.display_name + ": " + attention_spooler_silent().message);

            tick();
            EXPECT_TRUE(tasks.empty()) << "nothing is handed over while CUPS does not answer";
            for (const auto& id : {first, later}) {
                EXPECT_EQ(memory_job(id)->state, JobState::WaitingPrinter) << id;
                EXPECT_EQ(memory_job(id)->route_note, spooler_silent_note(Role::Main)) << id;
            }
        }
        const Readiness back = ready_within_passes();
        EXPECT_EQ(back.text, kReadinessReady) << back.note.value_or("");
        for (int i = 0; i < 10; ++i) {
            tick();
            if (tasks.empty()) break;
            hand_over();
        }
        std::vector<std::string> tickets;
        for (const auto& id : {first, later}) {
            const Job j = *memory_job(id);
            EXPECT_EQ(j.state, JobState::SpoolerAccepted) << id << ": " << j.error.value_or("");
            tickets.push_back(j.spooler_ticket.value_or(""));
        }
        // CUPS holds one job per sheet, each of them ours.
        auto listed = cups.tool("/usr/bin/lpstat", {"-W", "all", "-o", queue});
        ASSERT_TRUE(listed) << listed.error();
        std::vector<std::string> numbers;
        for (auto number : parse_job_ids(queue, *listed)) numbers.push_back(std::to_string(number));
        std::sort(numbers.begin(), numbers.end());
        std::sort(tickets.begin(), tickets.end());
        EXPECT_EQ(numbers, tickets);
    }
}

// A printer found missing (its queue removed, or marked so by an older
// version while CUPS was down) is back at the first probe that finds its
// queue listed again, not at the next re-check.
TEST_F(CupsSilence, AMissingPrinterWhoseQueueIsListedAgainIsBackAtTheNextProbe) {
    const std::string queue = add_queue();
    set_roles({bind(Role::Main, queue)});
    auto health = [&] { return find_binding((*state->state.lock())->roles, Role::Main)->health; };
    ASSERT_TRUE(cups.remove_queue(queue));
    attention_pass(*state);
    ASSERT_EQ(health(), RoleHealth::missing());
    EXPECT_EQ(compute_readiness(**state->state.lock()).text, kReadinessWaitingPrinter);

    ASSERT_TRUE(cups.add_queue({.name = queue, .description = "Studio " + queue}));
    attention_pass(*state);
    EXPECT_EQ(health(), RoleHealth::ok());
    EXPECT_EQ(compute_readiness(**state->state.lock()).text, kReadinessReady);
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The jobs CUPS holds for `title` that are not cancelled.
std::vector<std::uint32_t> live_jobs(Cupsd& cups, const std::string& queue) {
    std::vector<std::uint32_t> live;
    auto listed = cups.tool("/usr/bin/lpstat", {"-W", "all", "-o", queue});
    EXPECT_TRUE(listed) << listed.error();
    for (auto number : parse_job_ids(queue, listed.value_or(""))) {
        auto info = ipp_job_info(number);
        if (info && *info && (*info)->state != 7) live.push_back(number);
    }
    return live;
}

}  // namespace

// With the product's own limits: a hand-over under way when CUPS freezes reads
// `waitingPrinter` within seconds of the freeze, whether the freeze catches
// its first question or its job's creation; a Create-Job the scheduler reads
// once it goes on leaves no empty job behind once CUPS answers again; and a
// scheduler that stops for a moment but then answers is waited for, not
// taken for silent. Each sheet prints once.
TEST_F(CupsSilence, AHandOverCaughtByAFreezeWaitsWithinSecondsAndLeavesNothingInCups) {
    auto renderer = use_product_limits_with_a_hooked_renderer();
    struct Case {
        const char* what;
        bool freeze_first;   // before the hand-over's first question
        bool freeze_create;  // after its drawing: the job's creation
        std::optional<std::chrono::milliseconds> thaw_after;  // a pause, not a freeze
    };
    const Case cases[] = {
        {"frozen as the hand-over starts", true, false, std::nullopt},
        {"frozen as the job is created", false, true, std::nullopt},
        {"stopped 4 s as the job is created, then answering", false, true, 4000ms},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Handing handing = spooling_on_a_new_main_queue("sheet-" + std::to_string(++n));
        const std::string &queue = handing.queue, &id = handing.job.id;

        std::optional<SchedulerStopped> frozen;
        std::optional<std::thread> thaw;
        auto frozen_at = std::chrono::steady_clock::now();
        auto freeze = [&] {
            frozen.emplace(cups);
            frozen_at = std::chrono::steady_clock::now();
            if (c.thaw_after) thaw.emplace([&, after = *c.thaw_after] {
                std::this_thread::sleep_for(after);
                frozen.reset();
            });
        };
        renderer->hook = c.freeze_create ? std::function<void()>(freeze) : nullptr;
        if (c.freeze_first) freeze();
        print_thread(PrintTask{handing.job, main_binding(), state});
        const double took = seconds_since(frozen_at);
        renderer->hook = nullptr;
        if (thaw) thaw->join();
        std::cout << "[ measured ] " << c.what << ": the hand-over ended " << took << " s after the freeze" << std::endl;

        if (c.thaw_after) {
            EXPECT_EQ(memory_job(id)->state, JobState::SpoolerAccepted) << memory_job(id)->error.value_or("");
        } else {
            EXPECT_EQ(memory_job(id)->state, JobState::WaitingPrinter) << memory_job(id)->error.value_or("");
            EXPECT_LT(took, 10.0);
            // Long enough for a scheduler that goes on to read what it held.
            frozen.reset();
            std::this_thread::sleep_for(300ms);
            attention_pass(*state);
            attention_pass(*state);
            auto left = empty_jobs();
            ASSERT_TRUE(left) << left.error();
            for (const auto& e : *left) EXPECT_NE(e.title, id) << "CUPS job " << e.number << " left empty";
            EXPECT_TRUE(live_jobs(cups, queue).empty());
            // Handed over once CUPS answers.
            const Job waiting = *memory_job(id);
            Job again = waiting;
            again.state = JobState::Spooling;
            {
                auto mem = state->state.lock();
                for (auto& m : (*mem)->jobs.edit())
                    if (m.id == id) m = again;
            }
            print_thread(PrintTask{again, main_binding(), state});
            EXPECT_EQ(memory_job(id)->state, JobState::SpoolerAccepted) << memory_job(id)->error.value_or("");
        }
        EXPECT_EQ(live_jobs(cups, queue), std::vector<std::uint32_t>{static_cast<std::uint32_t>(
                                              std::stoul(memory_job(id)->spooler_ticket.value_or("0")))});
    }
}

// "Periksa ulang" while CUPS is frozen answers within seconds, and every step
// that needs CUPS says that CUPS does not answer, with its code.
TEST_F(CupsSilence, CheckingAgainWhileCupsIsSilentAnswersWithinSecondsAndSaysSo) {
    state->print_backend = std::make_shared<CupsBackend>();  // the product's limits
    set_roles({bind(Role::Main, add_queue()), bind(Role::Second, add_queue())});
    auto reasons = [](const std::vector<RefreshStep>& steps) {
        std::vector<std::string> out;
        for (const auto& s : steps) out.push_back(s.id + ":" + s.reason);
        return out;
    };
    auto answered = refresh_all_blocking(*state);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ((*answered)[1].reason, "");
    EXPECT_EQ((*answered)[2].reason, "") << (*answered)[2].detail;

    std::expected<std::vector<RefreshStep>, std::string> silent;
    double took = 0;
    {
        SchedulerStopped frozen(cups);
        const auto start = std::chrono::steady_clock::now();
        silent = refresh_all_blocking(*state);
        took = seconds_since(start);
    }
    std::cout << "[ measured ] Periksa ulang with CUPS frozen: " << took << " s" << std::endl;
    EXPECT_LT(took, 5.0);
    ASSERT_TRUE(silent) << silent.error();
    ASSERT_EQ(silent->size(), 4u);
    EXPECT_EQ(reasons(*silent)[1], "queues:spoolerSilent");
    EXPECT_EQ(reasons(*silent)[2], "roles:spoolerSilent");
    EXPECT_EQ((*silent)[1].detail, kSpoolerNoAnswerMessage);
    EXPECT_EQ((*silent)[1].outcome, StepOutcome::Fail);
    EXPECT_EQ((*silent)[2].detail, std::string("Printer utama: ") + kSpoolerNoAnswerMessage + " · Printer kedua: " +
                                       kSpoolerNoAnswerMessage);
    EXPECT_EQ(reasons(*silent)[3], "devices:noTabletPaired");
}

namespace {

// Polls `done` every 50 ms until it holds or `limit` passed; whether it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::optional<IppJobInfo> job_info(std::uint32_t job) {
    auto info = ipp_job_info(job);
    return info ? *info : std::nullopt;
}

}  // namespace

namespace {

// What CUPS did with the sheets of one queue: how many it printed, and the
// numbers of those it still holds unfinished.
struct QueueOutcome {
    int printed = 0;
    std::vector<std::uint32_t> unfinished;
    std::string listing;  // for failure messages
};

QueueOutcome queue_outcome(Cupsd& cups, const std::string& queue) {
    QueueOutcome out;
    auto listed = cups.tool("/usr/bin/lpstat", {"-W", "all", "-o", queue});
    EXPECT_TRUE(listed) << listed.error();
    for (auto number : parse_job_ids(queue, listed.value_or(""))) {
        const auto info = job_info(number);
        const int state = info ? info->state : 0;
        out.listing += fmt::format("{}:{}:{} ", number, state, info ? info->documents.value_or(-1) : -1);
        if (state == IPP_JSTATE_COMPLETED) ++out.printed;
        if (state < IPP_JSTATE_CANCELED) out.unfinished.push_back(number);
    }
    return out;
}

}  // namespace

// A hand-over that CUPS stalls for 5 to 12 s, at the job's creation with a
// document larger than the sockets hold (the transfer is cut short) or once
// the document's end went out (all of it waits in the socket), is settled by
// what CUPS says once it goes on: the photo prints exactly once, no job fails
// or ends unknown, and nothing is left in CUPS's queue.
TEST_F(CupsSilence, AStallAtTheJobsCreationOrAfterItsDocumentPrintsThePhotoOnce) {
    auto renderer = use_product_limits_with_a_hooked_renderer();
    struct Case {
        SubmitStep at;
        std::size_t padding;
        std::chrono::milliseconds stall;  // zero: CUPS goes on just as the cut job's cancel is sent
    };
    std::vector<Case> cases{{SubmitStep::Created, 48u << 20, 0ms}};
    for (auto stall : {5000ms, 8000ms, 12000ms}) {
        cases.push_back({SubmitStep::Created, 48u << 20, stall});
        cases.push_back({SubmitStep::Ended, 0, stall});
    }
    int n = 0;
    for (const auto& c : cases) {
        const std::string what =
            fmt::format("{} at {}", c.stall.count() ? fmt::format("{} s", c.stall.count() / 1000.0) : "until the cut",
                        c.at == SubmitStep::Created ? "the job's creation" : "the document's end");
        SCOPED_TRACE(what);
        const Handing handing = spooling_on_a_new_main_queue("stall-" + std::to_string(++n));
        renderer->padding = c.padding;
        // Made by the hand-over's hook, ended by the thaw thread; read again
        // here only once that thread is joined.
        std::optional<SchedulerStopped> frozen;
        std::optional<std::thread> thaw;
        bool fired = false;
        auto thaw_after = [&](std::chrono::milliseconds after) {
            thaw.emplace([&, after] {
                std::this_thread::sleep_for(after);
                frozen.reset();
            });
        };
        set_submit_step_hook([&](SubmitStep at) {
            if (at == SubmitStep::Cut && !c.stall.count() && fired && !thaw) thaw_after(500ms);
            if (at != c.at || fired) return;
            fired = true;
            frozen.emplace(cups);
            if (c.stall.count()) thaw_after(c.stall);
        });
        print_thread(PrintTask{handing.job, main_binding(), state});
        set_submit_step_hook(nullptr);
        ASSERT_TRUE(thaw) << "the hand-over never reached the stall";
        thaw->join();
        renderer->padding = 0;

        const Job last = drive_to_the_end(handing.job.id);
        std::cout << "[ measured ] " << what << ": " << job_state_log_name(last.state) << std::endl;
        EXPECT_EQ(last.state, JobState::Completed) << last.error.value_or("");
        const QueueOutcome cups_side = queue_outcome(cups, handing.queue);
        EXPECT_EQ(cups_side.printed, 1) << cups_side.listing;
        EXPECT_TRUE(cups_side.unfinished.empty()) << cups_side.listing;
    }
}

// CUPS stopped as a restart of its service does (SIGTERM) while the document
// goes out, or just after its end, and started again 2 s later: CUPS either
// kept the document, or holds the job without it for good (then it is
// cancelled and the photo handed over again). The photo prints exactly once
// and nothing is left in CUPS's queue.
TEST_F(CupsSilence, ACupsRestartDuringOrJustAfterTheDocumentPrintsThePhotoOnce) {
    auto renderer = use_product_limits_with_a_hooked_renderer();
    struct Case {
        const char* what;
        SubmitStep at;
        std::size_t padding;
    };
    const Case cases[] = {
        {"restarted mid-document", SubmitStep::Created, 48u << 20},
        {"restarted just after the document's end", SubmitStep::Ended, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Handing handing = spooling_on_a_new_main_queue("restart-" + std::to_string(++n));
        renderer->padding = c.padding;
        // The hand-over runs on a thread of its own; this thread stops and
        // starts the scheduler (which ends with the thread that started it).
        std::promise<void> reached, stopped;
        bool fired = false;
        set_submit_step_hook([&](SubmitStep at) {
            if (at != c.at || fired) return;
            fired = true;
            if (c.at == SubmitStep::Created) ::kill(cups.pid(), SIGSTOP);  // part of the document waits in the socket
            reached.set_value();
            if (c.at == SubmitStep::Ended) stopped.get_future().wait();
        });
        std::thread hand_over([&, task = PrintTask{handing.job, main_binding(), state}]() mutable {
            print_thread(std::move(task));
        });
        ASSERT_EQ(reached.get_future().wait_for(60s), std::future_status::ready) << "the hand-over never got there";
        if (c.at == SubmitStep::Created) std::this_thread::sleep_for(300ms);
        cups.stop();
        if (c.at == SubmitStep::Ended) stopped.set_value();
        std::this_thread::sleep_for(2s);
        auto again = cups.start_again();
        ASSERT_TRUE(again) << (again ? "" : again.error());
        hand_over.join();
        set_submit_step_hook(nullptr);
        renderer->padding = 0;

        const Job last = drive_to_the_end(handing.job.id);
        EXPECT_EQ(last.state, JobState::Completed) << last.error.value_or("");
        const QueueOutcome cups_side = queue_outcome(cups, handing.queue);
        EXPECT_EQ(cups_side.printed, 1) << cups_side.listing;
        EXPECT_TRUE(cups_side.unfinished.empty()) << cups_side.listing;
    }
}

// An accepted sheet whose CUPS job CUPS holds without its document after its
// own restart can never print: it is cancelled and the photo handed over
// again, once. One CUPS holds with its document is told to the operator, with
// the way out, and prints once released.
TEST_F(CupsSilence, AnAcceptedSheetCupsLostInARestartIsSentAgainAndAHeldOneIsTold) {
    const std::string queue = bound_main_queue();
    // Lost: CUPS made the job, and after its restart holds it without a document.
    const std::string lost_id = "lost-" + queue;
    const int lost = cupsCreateJob(CUPS_HTTP_DEFAULT, queue.c_str(), lost_id.c_str(), 0, nullptr);
    ASSERT_GT(lost, 0) << cupsLastErrorString();
    add_accepted(lost_id, static_cast<std::uint32_t>(lost));
    { SchedulerDown restart(cups); }
    ASSERT_TRUE(wait_until([&] { return job_info(lost).has_value(); }, 10000ms));
    EXPECT_EQ(job_info(lost)->documents, 0);

    const Job again = drive_to_the_end(lost_id);
    EXPECT_EQ(again.state, JobState::Completed) << again.error.value_or("");
    EXPECT_NE(again.spooler_ticket, std::to_string(lost));
    EXPECT_EQ(job_info(lost).value_or(IppJobInfo{}).state, IPP_JSTATE_CANCELED);
    QueueOutcome cups_side = queue_outcome(cups, queue);
    EXPECT_EQ(cups_side.printed, 1) << cups_side.listing;
    EXPECT_TRUE(cups_side.unfinished.empty()) << cups_side.listing;

    // Held: the queue paused so the job waits, then held in CUPS.
    ASSERT_TRUE(cups.pause(queue));
    const std::string held_id = "held-" + queue;
    add_job(make_job(held_id, JobState::Queued, static_cast<std::int64_t>(now_ms())));
    std::vector<PrintTask> tasks;
    ASSERT_TRUE(scheduler_tick(state, [&](PrintTask t) {
        tasks.push_back(std::move(t));
        return true;
    }));
    ASSERT_EQ(tasks.size(), 1u);
    print_thread(std::move(tasks.front()));
    const std::string ticket = memory_job(held_id)->spooler_ticket.value_or("");
    ASSERT_EQ(memory_job(held_id)->state, JobState::SpoolerAccepted) << memory_job(held_id)->error.value_or("");
    ASSERT_TRUE(cups.tool("/usr/bin/lp", {"-i", ticket, "-H", "hold"}));
    result_watcher_pass(*state, Role::Main);
    EXPECT_EQ(memory_job(held_id)->state, JobState::SpoolerAccepted);
    EXPECT_EQ(memory_job(held_id)->error, SpoolerStatus::held(static_cast<std::uint32_t>(std::stoul(ticket))).message);
    ASSERT_TRUE(cups.tool("/usr/bin/lp", {"-i", ticket, "-H", "resume"}));
    ASSERT_TRUE(cups.resume(queue));
    const Job released = drive_to_the_end(held_id);
    EXPECT_EQ(released.state, JobState::Completed);
    EXPECT_EQ(released.error, std::nullopt);
    cups_side = queue_outcome(cups, queue);
    EXPECT_EQ(cups_side.printed, 2) << cups_side.listing;
    EXPECT_TRUE(cups_side.unfinished.empty()) << cups_side.listing;
}

// A crash in the moment the document's end went out, before CUPS answered:
// the job's row already names the CUPS job, so the next start leaves the job
// in the hand-over, its sweep leaves the CUPS job alone, and CUPS's account
// (it has the document) settles it: printed once, told completed.
TEST_F(CupsSilence, ACrashAsTheDocumentEndsLeavesTheCupsJobOnTheRowAndUncancelled) {
    const Handing handing = spooling_on_a_new_main_queue("crash");
    // What the disk holds at the crash.
    std::optional<Job> at_crash;
    set_submit_step_hook([&](SubmitStep at) {
        if (at == SubmitStep::Ended) at_crash = stored_job(*state, handing.job.id);
    });
    print_thread(PrintTask{handing.job, main_binding(), state});
    set_submit_step_hook(nullptr);
    ASSERT_TRUE(at_crash);
    EXPECT_EQ(at_crash->state, JobState::Spooling);
    ASSERT_TRUE(at_crash->spooler_ticket) << "the CUPS job number is on the row before the document ends";
    const std::uint32_t number = static_cast<std::uint32_t>(std::stoul(*at_crash->spooler_ticket));

    start_again_from(*at_crash);
    EXPECT_EQ(stored_job(*state, handing.job.id).state, JobState::Spooling) << "nothing is decided before CUPS is asked";
    for (int pass = 0; pass < 3; ++pass) attention_pass(*state);
    const Job last = drive_to_the_end(handing.job.id);
    EXPECT_EQ(last.state, JobState::Completed) << last.error.value_or("");
    EXPECT_EQ(last.spooler_ticket, std::to_string(number));
    EXPECT_EQ(cups.sheets_printed(handing.job.id), 1);
}

// The sweep of a fresh start leaves alone an empty CUPS job that a job's row
// records as its ticket (its document went out whole before the restart, and
// CUPS lists it without one until it has read it), and still cancels an
// empty one titled with a job whose row records no such ticket.
TEST_F(CupsSilence, TheSweepLeavesAJobItsRowRecordsAsSentWholeAndCancelsACutOne) {
    const std::string queue = add_queue();
    set_roles({bind(Role::Main, queue)});
    auto empty_job = [&](const std::string& title) {
        const int number = cupsCreateJob(CUPS_HTTP_DEFAULT, queue.c_str(), title.c_str(), 0, nullptr);
        EXPECT_GT(number, 0) << cupsLastErrorString();
        return static_cast<std::uint32_t>(number);
    };
    const std::string whole_id = "sent-whole-" + queue, cut_id = "cut-short-" + queue;
    const std::uint32_t whole = empty_job(whole_id), cut = empty_job(cut_id);
    for (const auto& [id, ticket] : {std::pair{whole_id, std::optional(std::to_string(whole))},
                                     std::pair{cut_id, std::optional<std::string>()}}) {
        Job j = make_job(id, JobState::UnknownAfterSend, static_cast<std::int64_t>(now_ms()));
        j.role = Role::Main;
        j.device_name = queue;
        j.error = kSpoolerUncertainMessage;
        j.spooler_ticket = ticket;
        add_job(j);
    }
    // A new backend is due to sweep, as after a start.
    state->print_backend = std::make_shared<CupsBackend>();
    for (int pass = 0; pass < 3; ++pass) attention_pass(*state);

    auto kept = job_info(whole);
    ASSERT_TRUE(kept);
    EXPECT_LT(kept->state, IPP_JSTATE_CANCELED) << "CUPS job " << whole << " was cancelled";
    EXPECT_EQ(job_info(cut).value_or(IppJobInfo{}).state, IPP_JSTATE_CANCELED) << "CUPS job " << cut;
    (void)cancel_job(whole);
}

namespace {

// A hand-over run by a child process (this program again, in the test
// below), which the test ends (SIGKILL) as a crash of the program would: at
// its job's creation, or while CUPS is frozen before the creation's answer
// or with the whole document in its socket. They speak through files in a
// folder of the test's: `number` (the CUPS job number the child recorded),
// `written` (its document is written, its end not sent), `go` (send it).
enum class CrashAt { Creation, CreationUnanswered, WholeDocumentUnanswered };
constexpr const char* kCrashHelperEnv = "KESTROVA_HANDOVER_CRASH";

struct ChildHandOver {
    std::optional<std::uint32_t> number;  // the CUPS job number it recorded
};

bool file_appears(const std::filesystem::path& file, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

void write_file(const std::filesystem::path& file, const std::string& text) {
    const auto part = file.string() + ".part";
    std::ofstream(part, std::ios::trunc) << text;
    std::filesystem::rename(part, file);
}

ChildHandOver crash_a_hand_over(Cupsd& cups, const std::filesystem::path& dir, const std::string& queue,
                                const std::string& title, CrashAt at) {
    std::filesystem::create_directories(dir);
    std::optional<SchedulerStopped> frozen;
    if (at == CrashAt::CreationUnanswered) frozen.emplace(cups);
    const pid_t child = spawn_self("CupsSilenceCrashHelper.*",
                                   fmt::format("{}={}|{}|{}|{}", kCrashHelperEnv, dir.string(), queue, title,
                                               static_cast<int>(at)));
    EXPECT_GT(child, 0);
    if (at == CrashAt::WholeDocumentUnanswered) {
        EXPECT_TRUE(file_appears(dir / "written", 60s)) << "the child never wrote the document";
        frozen.emplace(cups);
        write_file(dir / "go", "");
    }
    if (at == CrashAt::CreationUnanswered) {
        EXPECT_TRUE(file_appears(dir / "asking", 60s));
    }
    if (at != CrashAt::Creation) {
        std::this_thread::sleep_for(1500ms);
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;
    ChildHandOver out;
    if (std::ifstream in(dir / "number"); in) {
        std::uint32_t n = 0;
        if (in >> n) out.number = n;
    }
    if (frozen) {
        std::this_thread::sleep_for(2s);
        frozen.reset();
    }
    return out;
}

}  // namespace

// Runs only as the child of the test below (disabled in ordinary runs).
TEST(CupsSilenceCrashHelper, DISABLED_HandsOverUntilKilled) {
    const char* asked = std::getenv(kCrashHelperEnv);
    if (!asked) GTEST_SKIP() << "runs only as the child of CupsSilence.AProgramKilledMidHandOverIsSettledByCupsAtTheNextStart";
    std::vector<std::string> parts;
    for (std::string_view rest = asked;;) {
        const auto bar = rest.find('|');
        parts.emplace_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    ASSERT_EQ(parts.size(), 4u);
    const std::filesystem::path dir = parts[0];
    const auto at = static_cast<CrashAt>(std::stoi(parts[3]));
    const std::string document = "%PDF-1.4\n1 0 obj <<>> endobj\n%%EOF\n";
    SubmitRequest req;
    req.queue = parts[1];
    req.title = parts[2];
    req.format = "application/pdf";
    req.document = document;
    req.created = [&](std::uint32_t n) {
        write_file(dir / "number", std::to_string(n));
        return true;
    };
    set_submit_step_hook([&](SubmitStep step) {
        if (at == CrashAt::Creation && step == SubmitStep::Created) ::raise(SIGKILL);
        if (at == CrashAt::WholeDocumentUnanswered && step == SubmitStep::Written) {
            write_file(dir / "written", "");
            (void)file_appears(dir / "go", 60s);
        }
    });
    write_file(dir / "asking", "");
    (void)submit_document(req);
    for (;;) std::this_thread::sleep_for(1h);  // until the test kills it
}

// The program killed as CUPS makes the sheet's job, or while CUPS is frozen
// before answering the creation or with the whole document in its socket,
// then started again: CUPS's own account of the job settles the sheet. The
// photo prints exactly once, nothing is left in CUPS's queue, and no job is
// told unknown.
TEST_F(CupsSilence, AProgramKilledMidHandOverIsSettledByCupsAtTheNextStart) {
    struct Case {
        const char* what;
        CrashAt at;
        bool recorded;  // whether the row names the CUPS job
    };
    const Case cases[] = {
        {"killed as CUPS makes the job", CrashAt::Creation, true},
        {"killed while CUPS is frozen at the job's creation", CrashAt::CreationUnanswered, false},
        {"killed while CUPS is frozen with the whole document", CrashAt::WholeDocumentUnanswered, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Handing handing = spooling_on_a_new_main_queue("killed-" + std::to_string(++n));
        const ChildHandOver crashed =
            crash_a_hand_over(cups, tmp / ("child-" + std::to_string(n)), handing.queue, handing.job.id, c.at);
        EXPECT_EQ(crashed.number.has_value(), c.recorded);
        Job row = handing.job;
        if (crashed.number) row.spooler_ticket = std::to_string(*crashed.number);

        start_again_from(row);
        const Job last = drive_to_the_end(handing.job.id, 90000ms);
        std::cout << "[ measured ] " << c.what << ": " << job_state_log_name(last.state) << std::endl;
        EXPECT_EQ(last.state, JobState::Completed) << last.error.value_or("");
        EXPECT_EQ(cups.sheets_printed(handing.job.id), 1);
        // The sweep ends an empty job no row names once CUPS answers.
        for (int pass = 0; pass < 3; ++pass) attention_pass(*state);
        const QueueOutcome cups_side = queue_outcome(cups, handing.queue);
        EXPECT_TRUE(cups_side.unfinished.empty()) << cups_side.listing;
    }
}

// The program stopped (SIGTERM) while CUPS is frozen with the whole
// document: the stop ends the wait for CUPS within seconds, the row stays in
// the hand-over naming CUPS's job (no tablet is told a guess), and the next
// start follows that job to its end: printed once.
TEST_F(CupsSilence, AStopWhileCupsIsFrozenWithTheDocumentLeavesItToTheNextStart) {
    use_product_limits_with_a_hooked_renderer();
    const Handing handing = spooling_on_a_new_main_queue("stopped");
    std::optional<SchedulerStopped> frozen;
    std::optional<std::thread> stop;
    std::chrono::steady_clock::time_point stopped_at;
    set_submit_step_hook([&](SubmitStep at) {
        if (at != SubmitStep::Written || frozen) return;
        frozen.emplace(cups);
        stop.emplace([&] {
            std::this_thread::sleep_for(1500ms);
            stopped_at = std::chrono::steady_clock::now();
            state->stopping = true;
        });
    });
    print_thread(PrintTask{handing.job, main_binding(), state});
    const double took = seconds_since(stopped_at);
    set_submit_step_hook(nullptr);
    ASSERT_TRUE(stop) << "the hand-over never wrote its document";
    stop->join();
    std::cout << "[ measured ] the hand-over ended " << took << " s after the stop" << std::endl;
    EXPECT_LT(took, 6.5);

    const Job at_stop = stored_job(*state, handing.job.id);
    EXPECT_EQ(at_stop.state, JobState::Spooling);
    ASSERT_TRUE(at_stop.spooler_ticket);
    frozen.reset();
    state->stopping = false;

    start_again_from(at_stop);
    const Job last = drive_to_the_end(handing.job.id);
    EXPECT_EQ(last.state, JobState::Completed) << last.error.value_or("");
    EXPECT_EQ(last.spooler_ticket, at_stop.spooler_ticket);
    EXPECT_EQ(cups.sheets_printed(handing.job.id), 1);
}

// While CUPS does not answer, a hand-over the last run left stays in the
// hand-over with a note saying what it waits for, and is settled once CUPS
// answers.
TEST_F(CupsSilence, AnInterruptedHandOverWaitsInTheHandOverWhileCupsIsSilent) {
    const Handing handing = spooling_on_a_new_main_queue("silent-start");
    const int number = cupsCreateJob(CUPS_HTTP_DEFAULT, handing.queue.c_str(), handing.job.id.c_str(), 0, nullptr);
    ASSERT_GT(number, 0) << cupsLastErrorString();
    Job row = handing.job;
    row.spooler_ticket = std::to_string(number);
    start_again_from(row);
    {
        SchedulerStopped frozen(cups);
        result_watcher_pass(*state, Role::Main);
        const Job waiting = *memory_job(handing.job.id);
        EXPECT_EQ(waiting.state, JobState::Spooling);
        EXPECT_EQ(waiting.route_note, interrupted_handover_note(Role::Main));
        EXPECT_EQ(stored_job(*state, handing.job.id).route_note, interrupted_handover_note(Role::Main));
    }
    // Its CUPS job never got a document: cancelled, and the photo handed over again.
    const Job last = drive_to_the_end(handing.job.id, 90000ms);
    EXPECT_EQ(last.state, JobState::Completed) << last.error.value_or("");
    EXPECT_NE(last.spooler_ticket, row.spooler_ticket);
    EXPECT_EQ(job_info(static_cast<std::uint32_t>(number)).value_or(IppJobInfo{}).state, IPP_JSTATE_CANCELED);
    EXPECT_EQ(cups.sheets_printed(handing.job.id), 1);
}

namespace {

// The CUPS backend, with its withdraw of a sheet replaced: a crash before the
// cancel goes out, or CUPS frozen just as it does (then going on later).
class WithdrawOverride final : public PrintBackend {
public:
    WithdrawOverride(std::shared_ptr<CupsBackend> inner, std::function<std::expected<void, std::string>(const std::string&)> withdraw)
        : inner_(std::move(inner)), withdraw_(std::move(withdraw)) {}
    bool is_mock() const override { return false; }
    std::optional<std::string> platform_notice() const override { return std::nullopt; }
    std::expected<std::vector<QueueInfo>, PrintError> list_queues() override { return inner_->list_queues(); }
    std::expected<RoleBinding, PrintError> apply_paper_size(Role r, const std::string& q) override {
        return inner_->apply_paper_size(r, q);
    }
    std::expected<std::optional<RoleBinding>, PrintError> choose_printer(Role r,
                                                                         const std::optional<RoleBinding>& c) override {
        return inner_->choose_printer(r, c);
    }
    std::expected<RoleBinding, PrintError> refresh_binding(const RoleBinding& b) override {
        return inner_->refresh_binding(b);
    }
    std::optional<PrinterAttention> printer_attention(const RoleBinding& b) override {
        return inner_->printer_attention(b);
    }
    QueueProbe probe_queue(const RoleBinding& b) override { return inner_->probe_queue(b); }
    std::expected<PrintOutcome, PrintError> print_job(const RoleBinding& b, const Job& j,
                                                      const HandoverHooks& h) override {
        return inner_->print_job(b, j, h);
    }
    std::expected<SpoolerStatus, PrintError> spooler_job_status(const std::string& q, const std::string& t,
                                                                const std::string& title) override {
        return inner_->spooler_job_status(q, t, title);
    }
    std::expected<PrintOutcome, PrintError> print_calibration_sheet(const RoleBinding& b) override {
        return inner_->print_calibration_sheet(b);
    }
    std::expected<void, std::string> withdraw_sheet(const std::string& ticket) override { return withdraw_(ticket); }
    InterruptedHandover interrupted_handover(const std::optional<std::string>& t, const std::string& title) override {
        return inner_->interrupted_handover(t, title);
    }
    bool spooler_answers() override { return inner_->spooler_answers(); }
    void cancel_leftovers(const std::function<bool(const std::string&, std::uint32_t)>& ours) override {
        inner_->cancel_leftovers(ours);
    }

private:
    std::shared_ptr<CupsBackend> inner_;
    std::function<std::expected<void, std::string>(const std::string&)> withdraw_;
};

}  // namespace

// The assistant's own cancel of a CUPS job that holds no document never
// reads as the operator's: not when CUPS carries it out after the cancel's
// limit, not after a crash between the row that names it and the cancel, nor
// after the cancel (the row names it first, whether the watcher or a
// hand-over withdraws it). The photo is handed over again and prints once;
// it is never told `canceled`.
void CupsSilence::own_cancels_hand_the_photo_over_once() {
    struct Case {
        const char* what;
        // The watcher withdraws an accepted sheet, with its withdraw replaced
        // by this; none: a hand-over left its row spooling, naming the job it
        // withdraws, then crashed (`cancelled`: after its cancel went out).
        std::function<std::expected<void, std::string>(const std::string&)> withdraw;
        bool cancelled = false;
    };
    std::optional<SchedulerStopped> frozen;
    std::optional<std::thread> thaw;
    const Case cases[] = {
        {"CUPS carries the watcher's cancel out after its limit",
         [&](const std::string& ticket) {
             frozen.emplace(cups);
             thaw.emplace([&] {
                 std::this_thread::sleep_for(5s);
                 frozen.reset();
             });
             return std::make_shared<CupsBackend>()->withdraw_sheet(ticket);
         }},
        {"a crash after the watcher's row, before its cancel",
         [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("crashed"); }},
        {"a crash after a hand-over recorded its cancel, before the cancel", nullptr, false},
        {"a crash after a hand-over's recorded cancel", nullptr, true},
    };
    const std::string queue = bound_main_queue();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "withdrawn-" + std::to_string(++n) + "-" + queue;
        const int empty = cupsCreateJob(CUPS_HTTP_DEFAULT, queue.c_str(), id.c_str(), 0, nullptr);
        ASSERT_GT(empty, 0) << cupsLastErrorString();
        const auto number = static_cast<std::uint32_t>(empty);
        { SchedulerDown restart(cups); }  // CUPS comes back holding the job without a document
        ASSERT_TRUE(wait_until([&] { return job_info(number).has_value(); }, 10000ms));

        if (c.withdraw) {
            add_accepted(id, number);
            auto inner = std::make_shared<CupsBackend>();
            inner->set_sheet_renderer(std::make_shared<OnePageRenderer>());
            state->print_backend = std::make_shared<WithdrawOverride>(inner, c.withdraw);
            result_watcher_pass(*state, Role::Main);
            if (thaw) thaw->join();
            thaw.reset();
            EXPECT_EQ(memory_job(id)->state, JobState::WaitingPrinter);
            start_again_from(row_as_stored(id));
        } else {
            Job row = make_job(id, JobState::Spooling, static_cast<std::int64_t>(now_ms()));
            row.role = Role::Main;
            row.device_name = queue;
            row.spooler_ticket = std::to_string(number);
            row.withdrawn_ticket = row.spooler_ticket;
            add_job(row);
            if (c.cancelled) {
                ASSERT_TRUE(cancel_job(number));
            }
            start_again_from(row);
        }
        const Job last = drive_to_the_end(id);
        EXPECT_EQ(last.state, JobState::Completed) << last.error.value_or("");
        EXPECT_NE(last.spooler_ticket, std::optional(std::to_string(number)));
        run_the_line(3);
        EXPECT_EQ(cups.sheets_printed(id), 1);
        EXPECT_EQ(job_info(number).value_or(IppJobInfo{}).state, IPP_JSTATE_CANCELED);
    }
}

TEST_F(CupsSilence, ACancelTheAssistantSentIsItsOwnAcrossALateAnswerOrACrash) { own_cancels_hand_the_photo_over_once(); }
TEST_F(CupsWithoutJobFiles, ACancelTheAssistantSentIsItsOwnAcrossALateAnswerOrACrash) {
    own_cancels_hand_the_photo_over_once();
}

// Where CUPS keeps no files of an ended job, the operator's cancel of a
// sheet it holds reads 0 documents, as the assistant's own cancel of an
// empty job does: it is still the operator's. The sheet ends `canceled` and
// nothing prints, also when the cancel came while the assistant was down and
// its row was left in the hand-over, and however long the line runs after.
TEST_F(CupsWithoutJobFiles, TheOperatorsCancelEndsTheSheetCanceledThoughItsJobReadsEmpty) {
    const struct {
        const char* what;
        bool assistant_down;
    } cases[] = {
        {"accepted into a paused queue", false},
        {"left in the hand-over with its whole document, cancelled while the assistant is down", true},
    };
    const std::string queue = bound_main_queue();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cups.pause(queue));
        const std::string id = "operator-" + std::to_string(++n) + "-" + queue;
        const Job accepted = hand_over_queued(id);
        ASSERT_EQ(accepted.state, JobState::SpoolerAccepted) << accepted.error.value_or("");
        const auto number = static_cast<std::uint32_t>(std::stoul(accepted.spooler_ticket.value_or("0")));
        ASSERT_TRUE(cups.cancel(number));
        ASSERT_TRUE(wait_until(
            [&] {
                const auto info = job_info(number);
                return info && info->state == IPP_JSTATE_CANCELED && info->documents.value_or(0) == 0;
            },
            10000ms))
            << "CUPS keeps no document of a cancelled job here";
        if (c.assistant_down) {
            Job row = row_as_stored(id);
            row.state = JobState::Spooling;
            row.finished_at_ms.reset();
            start_again_from(row);
        }
        expect_ended_unprinted_once_resumed(queue, id, JobState::Canceled, kCanceledMessage);
    }
}

// A sheet accepted into a paused queue long ago (over 10 minutes) is not
// given up by a short silence of CUPS: the 10 minutes count CUPS's silence,
// and once CUPS answers the sheet prints.
TEST_F(CupsSilence, AnOldAcceptedSheetOutlastsAShortStallOfCups) {
    const std::string queue = bound_main_queue();
    ASSERT_TRUE(cups.pause(queue));
    const std::string id = "old-" + queue;
    ASSERT_EQ(hand_over_queued(id).state, JobState::SpoolerAccepted);
    {
        auto mem = state->state.lock();
        for (auto& m : (*mem)->jobs.edit())
            if (m.id == id) m.finished_at_ms = static_cast<std::int64_t>(now_ms()) - 11 * 60 * 1000;
    }
    {
        SchedulerStopped frozen(cups);
        const auto end = std::chrono::steady_clock::now() + 8s;
        while (std::chrono::steady_clock::now() < end) result_watcher_pass(*state, Role::Main);
        EXPECT_EQ(memory_job(id)->state, JobState::SpoolerAccepted) << memory_job(id)->error.value_or("");
    }
    ASSERT_TRUE(cups.resume(queue));
    const Job last = drive_to_the_end(id);
    EXPECT_EQ(last.state, JobState::Completed) << last.error.value_or("");
    EXPECT_EQ(cups.sheets_printed(id), 1);
}

namespace {

// Rewrites a stopped scheduler's record of a job as a crash leaves it when
// its control file was last written while the job was still incoming: held,
// with no hold asked for and no reason given.
void record_as_held_unasked(const Cupsd& cups, std::uint32_t job) {
    const std::string control = (cups.root() / "spool" / fmt::format("c{:05d}", job)).string();
    ipp_t* attrs = ippNew();
    {
        cups_file_t* in = cupsFileOpen(control.c_str(), "r");
        ASSERT_NE(in, nullptr) << control;
        ASSERT_EQ(ippReadIO(in, reinterpret_cast<ipp_iocb_t>(cupsFileRead), 1, nullptr, attrs), IPP_STATE_DATA);
        cupsFileClose(in);
    }
    ipp_attribute_t* state_attr = ippFindAttribute(attrs, "job-state", IPP_TAG_ENUM);
    ASSERT_NE(state_attr, nullptr);
    ippSetInteger(attrs, &state_attr, 0, IPP_JSTATE_HELD);
    if (ipp_attribute_t* hold = ippFindAttribute(attrs, "job-hold-until", IPP_TAG_ZERO)) ippDeleteAttribute(attrs, hold);
    ippAddString(attrs, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-hold-until", nullptr, "no-hold");
    if (ipp_attribute_t* reasons = ippFindAttribute(attrs, "job-state-reasons", IPP_TAG_ZERO))
        ippDeleteAttribute(attrs, reasons);
    ippAddString(attrs, IPP_TAG_JOB, IPP_TAG_KEYWORD, "job-state-reasons", nullptr, "none");
    cups_file_t* out = cupsFileOpen(control.c_str(), "w");
    ASSERT_NE(out, nullptr) << control;
    ippSetState(attrs, IPP_STATE_IDLE);
    ASSERT_EQ(ippWriteIO(out, reinterpret_cast<ipp_iocb_t>(cupsFileWrite), 1, nullptr, attrs), IPP_STATE_DATA);
    cupsFileClose(out);
    ippDelete(attrs);
    // The job cache, read before the control file, says the same.
    const std::filesystem::path cache = cups.root() / "cache" / "job.cache";
    std::string text;
    {
        std::ifstream in(cache);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string block = fmt::format("<Job {}>\nState 3", job);
    if (auto at = text.find(block); at != std::string::npos) text.replace(at, block.size(), fmt::format("<Job {}>\nState 4", job));
    std::ofstream(cache, std::ios::trunc) << text;
}

}  // namespace

// A sheet of ours accepted into the paused `queue` that CUPS then holds as
// after a crash of its own, with no hold asked for (reloaded from a control
// file written before it had the whole document), told so by the watcher:
// the job's id and its CUPS number.
std::pair<std::string, std::uint32_t> CupsSilence::sheet_held_unasked(const std::string& queue) {
    set_roles({bind(Role::Main, queue)});
    attention_pass(*state);
    EXPECT_TRUE(cups.pause(queue));
    const std::string id = "stale-" + queue;
    EXPECT_EQ(hand_over_queued(id).state, JobState::SpoolerAccepted);
    const auto number = static_cast<std::uint32_t>(std::stoul(memory_job(id)->spooler_ticket.value_or("0")));

    cups.stop();
    record_as_held_unasked(cups, number);
    EXPECT_TRUE(cups.start_again());
    EXPECT_TRUE(wait_until([&] { return job_info(number).has_value(); }, 10000ms));
    EXPECT_EQ(job_info(number).value_or(IppJobInfo{}).state, IPP_JSTATE_HELD) << cups.error_log();
    result_watcher_pass(*state, Role::Main);
    EXPECT_EQ(memory_job(id)->state, JobState::SpoolerAccepted);
    EXPECT_EQ(memory_job(id)->error, SpoolerStatus::held_unasked(number).message);
    EXPECT_TRUE(is_held_note(memory_job(id)->error.value_or("")));
    return {id, number};
}

// A sheet CUPS holds after a crash, with no hold asked for, is told as what
// it is: it may already have printed (or be printing still), wait and check
// before releasing it. A hold a person asked for keeps its own text
// (AnAcceptedSheetCupsLostInARestart…). Not printed yet here: the operator
// releases it, and it prints once.
TEST_F(CupsSilence, ASheetCupsHoldsUnaskedAfterACrashIsToldItMayHavePrinted) {
    const std::string queue = add_queue();
    const auto [id, number] = sheet_held_unasked(queue);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(cups.tool("/usr/bin/lp", {"-i", std::to_string(number), "-H", "resume"}));
    ASSERT_TRUE(cups.resume(queue));
    const Job last = drive_to_the_end(id);
    EXPECT_EQ(last.state, JobState::Completed) << last.error.value_or("");
    EXPECT_EQ(last.error, std::nullopt);
    EXPECT_EQ(cups.sheets_printed(id), 1);
}

// The operator checks the printer as told, finds the sheet printed and
// cancels the rest with `cancel N`: the sheet is never told cancelled (a
// tablet might offer the guest to send it again) but unknownAfterSend, saying
// it may have come out. CUPS keeping no files makes the cancel read empty:
// it is still not taken for the assistant's own, and nothing prints again.
TEST_F(CupsWithoutJobFiles, AnUnaskedHeldSheetTheOperatorCancelsIsNeverToldCanceled) {
    const std::string queue = add_queue();
    const auto [id, number] = sheet_held_unasked(queue);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(cups.cancel(number));
    expect_ended_unprinted_once_resumed(queue, id, JobState::UnknownAfterSend, kCanceledMayHavePrintedMessage);
}
