// The print line while the print system itself does not answer: a private
// scheduler frozen past the tool limit, or ended and started again, with
// the real backend, routing, print threads and readiness.

#include <gtest/gtest.h>

#include <cups/cups.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "base/time.h"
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

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

// A one-page document in place of a rendered photo.
class OnePageRenderer : public SheetRenderer {
public:
    std::expected<RenderedSheet, PrintError> render_job(const RoleBinding&, const Job&) override {
        RenderedSheet s;
        s.document = "%PDF-1.4\n1 0 obj <<>> endobj\n%%EOF\n";
        s.format = "application/pdf";
        s.report = PrintReport{};
        return s;
    }
    std::expected<RenderedSheet, PrintError> render_calibration(const RoleBinding& b) override {
        return render_job(b, Job{});
    }
};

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

    RoleBinding bind(Role role, const std::string& queue) {
        auto b = cups_backend->apply_paper_size(role, queue);
        EXPECT_TRUE(b) << (b ? "" : b.error().text());
        return b.value_or(RoleBinding{});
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
            attention_pass(*state);
            std::vector<PrintTask> tasks;
            auto ticked = scheduler_tick(state, [&](PrintTask t) {
                tasks.push_back(std::move(t));
                return true;
            });
            EXPECT_TRUE(ticked) << ticked.error();
            for (auto& t : tasks) print_thread(std::move(t));
            result_watcher_pass(*state, Role::Main);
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

    Cupsd& cups = shared_cupsd();
    std::shared_ptr<CupsBackend> cups_backend;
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
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string queue = add_queue();
        const RoleBinding b = bind(Role::Main, queue);
        set_roles({b});
        attention_pass(*state);
        ASSERT_EQ(readiness().text, kReadinessReady);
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
        attention_pass(*state);
        EXPECT_EQ(readiness().text, kReadinessReady) << readiness().note.value_or("");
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
    const std::string queue = add_queue();
    set_roles({bind(Role::Main, queue)});
    attention_pass(*state);
    const RoleBinding b = *find_binding((*state->state.lock())->roles, Role::Main);
    auto accepted = [&](const std::string& id, std::uint32_t number) {
        Job j = make_job(id, JobState::SpoolerAccepted, static_cast<std::int64_t>(now_ms()));
        j.role = Role::Main;
        j.device_name = queue;
        j.spooler_ticket = std::to_string(number);
        j.printed_device_name = queue;
        j.printed_geometry = b.geometry;
        j.finished_at_ms = static_cast<std::int64_t>(now_ms());
        add_job(j);
    };
    // Lost: CUPS made the job, and after its restart holds it without a document.
    const std::string lost_id = "lost-" + queue;
    const int lost = cupsCreateJob(CUPS_HTTP_DEFAULT, queue.c_str(), lost_id.c_str(), 0, nullptr);
    ASSERT_GT(lost, 0) << cupsLastErrorString();
    accepted(lost_id, static_cast<std::uint32_t>(lost));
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
// the job's row already names the CUPS job, so the next start records it as
// unknown with that ticket and its sweep leaves the job alone; CUPS prints it.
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

    // The next start: the row as the crash left it, recovery, a new backend's sweeps.
    {
        auto db = state->db.lock();
        ASSERT_TRUE(store_job_json(***db, handing.job.id, *at_crash, static_cast<std::int64_t>(now_ms())));
    }
    ASSERT_TRUE(recover_interrupted_jobs(*state));
    const Job recovered = stored_job(*state, handing.job.id);
    EXPECT_EQ(recovered.state, JobState::UnknownAfterSend);
    EXPECT_EQ(recovered.spooler_ticket, std::to_string(number));
    state->print_backend = std::make_shared<CupsBackend>();
    for (int pass = 0; pass < 3; ++pass) attention_pass(*state);
    EXPECT_TRUE(wait_until([&] { return job_info(number).value_or(IppJobInfo{}).state == IPP_JSTATE_COMPLETED; },
                           10000ms))
        << "CUPS job " << number << " state " << job_info(number).value_or(IppJobInfo{}).state;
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
