// The print line while the print system itself does not answer: a private
// scheduler frozen past the tool limit, or ended and started again, with
// the real backend, routing, print threads and readiness.

#include <gtest/gtest.h>

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
#include "print/cups_backend.h"
#include "print/cups_ipp.h"
#include "print/cups_tools.h"
#include "server/status.h"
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
    auto backend = std::make_shared<CupsBackend>();
    auto renderer = std::make_shared<HookedRenderer>();
    backend->set_sheet_renderer(renderer);
    state->print_backend = backend;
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
    auto main_binding = [&] { return *find_binding((*state->state.lock())->roles, Role::Main); };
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

// A freeze that catches a hand-over once every byte of its document and its
// end went out leaves the sheet to CUPS: the job is `unknownAfterSend` naming
// the CUPS job, which CUPS reads once it goes on, and neither the give-up nor
// the leftovers' sweeps cancel it (its queue is paused meanwhile, so it waits
// there with its document), and it prints once the queue goes on. A freeze
// that cuts the document before its end still leaves nothing in CUPS: the job
// waits again and its CUPS job ends cancelled.
TEST_F(CupsSilence, AFreezeAfterTheWholeDocumentLeavesTheSheetToCupsOneCutShortIsCancelled) {
    auto backend = std::make_shared<CupsBackend>();  // the product's limits
    auto renderer = std::make_shared<HookedRenderer>();
    backend->set_sheet_renderer(renderer);
    state->print_backend = backend;
    struct Case {
        const char* what;
        SubmitStep freeze_at;
        std::size_t padding;  // past what the sockets buffer: the sends stall
        bool whole;
    };
    const Case cases[] = {
        {"frozen after the document's last byte", SubmitStep::Written, 0, true},
        {"frozen before the document, cut short", SubmitStep::Created, 48u << 20, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Handing handing = spooling_on_a_new_main_queue("whole-" + std::to_string(++n));
        const std::string &queue = handing.queue, &id = handing.job.id;

        renderer->padding = c.padding;
        std::optional<SchedulerStopped> frozen;
        set_submit_step_hook([&](SubmitStep at) {
            if (at != c.freeze_at || frozen) return;
            if (c.whole) {
                ASSERT_TRUE(cups.pause(queue));  // it waits in CUPS with its document
            }
            frozen.emplace(cups);
        });
        const RoleBinding b = *find_binding((*state->state.lock())->roles, Role::Main);
        print_thread(PrintTask{handing.job, b, state});
        set_submit_step_hook(nullptr);
        ASSERT_TRUE(frozen) << "the hand-over never reached the freeze";
        frozen.reset();

        auto listed = cups.tool("/usr/bin/lpstat", {"-W", "all", "-o", queue});
        ASSERT_TRUE(listed) << listed.error();
        const auto numbers = parse_job_ids(queue, *listed);
        ASSERT_EQ(numbers.size(), 1u) << *listed;
        const std::uint32_t number = numbers[0];
        const Job after = *memory_job(id);

        if (c.whole) {
            EXPECT_EQ(after.state, JobState::UnknownAfterSend) << after.error.value_or("");
            EXPECT_EQ(after.error, std::string(kSpoolerUncertainMessage));
            EXPECT_EQ(after.spooler_ticket, std::to_string(number));
            // CUPS reads the document it held, and the sweeps pass it by.
            EXPECT_TRUE(wait_until([&] { auto i = job_info(number); return i && i->documents == 1; }, 5000ms));
            for (int pass = 0; pass < 3; ++pass) attention_pass(*state);
            std::this_thread::sleep_for(300ms);
            auto held = job_info(number);
            ASSERT_TRUE(held);
            EXPECT_EQ(held->state, IPP_JSTATE_PENDING) << "CUPS job " << number;
            EXPECT_EQ(held->documents, 1);
            ASSERT_TRUE(cups.resume(queue));
            EXPECT_TRUE(wait_until([&] { auto i = job_info(number); return i && i->state == IPP_JSTATE_COMPLETED; },
                                   10000ms))
                << "CUPS job " << number << " state " << job_info(number).value_or(IppJobInfo{}).state;
        } else {
            EXPECT_EQ(after.state, JobState::WaitingPrinter) << after.error.value_or("");
            EXPECT_EQ(after.spooler_ticket, std::nullopt);
            std::this_thread::sleep_for(300ms);
            for (int pass = 0; pass < 3; ++pass) attention_pass(*state);
            EXPECT_TRUE(wait_until([&] { auto i = job_info(number); return i && i->state == IPP_JSTATE_CANCELED; },
                                   5000ms))
                << "CUPS job " << number << " state " << job_info(number).value_or(IppJobInfo{}).state;
            auto left = empty_jobs();
            ASSERT_TRUE(left) << left.error();
            for (const auto& e : *left) EXPECT_NE(e.title, id) << "CUPS job " << e.number << " left empty";
        }
    }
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
