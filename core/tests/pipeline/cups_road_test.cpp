// The print line against a private print scheduler: what a job and a
// printer's words say when the scheduler does not answer, when a queue is
// gone, and when the print system holds stopped jobs, next to what routing
// then does with new sheets.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <thread>

#include "base/time.h"
#include "pipeline/print_road_fixture.h"
#include "pipeline/print_thread.h"
#include "pipeline/readiness.h"
#include "pipeline/routing.h"
#include "print/cups_backend.h"
#include "print/cups_ipp.h"
#include "support/cupsd.h"
#include "support/make_job.h"

namespace kestrova {
// Readable failures for routing decisions and healths.
static void PrintTo(const RouteDecision& d, std::ostream* os) {
    *os << (d.kind == RouteDecision::Kind::Wait ? "wait" : d.role == Role::Main ? "place main" : "place second")
        << " \"" << d.note.value_or("") << "\"";
}
// Prints the health kind as its integer value and the detail in quotes. These functions sit in
// namespace kestrova so gtest finds them by argument lookup when a RouteDecision or RoleHealth
// comparison fails.
static void PrintTo(const RoleHealth& h, std::ostream* os) {
    *os << static_cast<int>(h.kind) << " \"" << h.detail << "\"";
}
}  // namespace kestrova

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

// Keeps the fixture's state but puts a CupsBackend over the scripted one. print_thread, the
// binding re-check and attention_pass then work against the shared test scheduler from
// shared_cupsd.
class CupsRoad : public PrintRoadTest {
protected:
    void SetUp() override {
        // The base SetUp must run first, since it creates state; its ScriptedBackend is then
        // replaced.
        PrintRoadTest::SetUp();
        // A scheduler that does not answer is given up on after 1.5 s.
        cups_backend = std::make_shared<CupsBackend>(CupsToolPaths{.limit = 1500ms});
        state->print_backend = cups_backend;
    }

    // Asks the scheduler for a unique name with the Photo prefix, so queues from earlier cases or
    // tests on the shared scheduler never collide. A failed add marks the test failed, but the
    // name is still returned.
    std::string add_queue(CupsQueueKind kind = CupsQueueKind::PassThrough) {
        auto name = cups.unique_name("Photo");
        auto r = cups.add_queue({.name = name, .description = "Studio " + name, .kind = kind});
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return name;
    }

    // Binds through the real backend's apply_paper_size. On failure the test is marked failed and
    // an empty RoleBinding lets the caller go on.
    RoleBinding bind(Role role, const std::string& queue) {
        auto b = cups_backend->apply_paper_size(role, queue);
        EXPECT_TRUE(b) << (b ? "" : b.error().text());
        return b.value_or(RoleBinding{});
    }

    // Prints a one-page file with lp under `title`; the CUPS job number.
    std::uint32_t submit(const std::string& queue, const std::string& title) {
        // Each call rewrites the same file with a minimal PDF header and end marker before lp
        // sends it.
        write_text(tmp / "sheet.pdf", "%PDF-1.4\n%%EOF\n");
        auto job = cups.submit(queue, tmp / "sheet.pdf", title);
        EXPECT_TRUE(job) << (job ? "" : job.error());
        // 0 means the submission failed, which the EXPECT above has already recorded.
        return job.value_or(0);
    }

    // One scheduler shared across tests, which is why every queue gets a unique name.
    Cupsd& cups = shared_cupsd();
    std::shared_ptr<CupsBackend> cups_backend;
};

// A sheet of ours the print system accepted as CUPS job `number`.
Job accepted_sheet(std::string id, Role role, const std::string& queue, std::uint32_t number) {
    // The job's ticket is the CUPS job number as text. The attention checks below rely on it to
    // tell a stopped job of ours from one the app did not submit.
    Job j = make_job(std::move(id), JobState::SpoolerAccepted);
    j.role = role;
    j.device_name = queue;
    j.printed_device_name = queue;
    j.spooler_ticket = std::to_string(number);
    return j;
}

// A WaitingPrinter job aimed at the given target; its id only labels it.
Job waiting(JobTarget target) {
    Job j = make_job(target == JobTarget::Auto ? "auto" : "pinned", JobState::WaitingPrinter);
    j.target = target;
    return j;
}

}  // namespace

// A hand-over while the scheduler is stopped waits again, saying the print
// system does not answer, and the printer stays bound as it was; a queue CUPS
// no longer has ends as a missing printer, told with the console's button.
TEST_F(CupsRoad, AHandOverToASilentSchedulerIsNotAMissingPrinter) {
    // The no-answer message plus the detail naming lpstat and the 1500 ms limit set in SetUp.
    const std::string silent = std::string(kSpoolerNoAnswerMessage) +
                               ". Rincian: /usr/bin/lpstat: tidak selesai dalam 1500 ms";
    struct Case {
        const char* what;
        bool stop_scheduler;
        bool remove_queue;
        std::string error;         // after the display name and ": " for a missing printer
        std::string refresh_line;  // the console's re-check
        RoleHealth health;         // of the binding after the re-check
    };
    // With the scheduler stopped, the job goes back to waiting with no error and the binding stays
    // ok. With the queue removed, the job fails with the gone reason after the display name, and
    // the re-check marks the binding missing.
    const Case cases[] = {
        {"scheduler stopped", true, false, silent, "Printer utama: " + silent, RoleHealth::ok()},
        {"queue removed", false, true, kPrinterGoneJobReason,
         "Printer utama: " + health_block_reason(RoleHealth::missing()).value(), RoleHealth::missing()},
    };
    // Numbers each case's job id, since both cases share one fixture state.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh queue, so one case's removed queue cannot affect the other case.
        const std::string queue = add_queue();
        const RoleBinding b = bind(Role::Main, queue);
        set_roles({b});
        const std::string id = "job-" + std::to_string(++n);
        // Stamped with the current time and put in Spooling, as a job just handed to the print
        // thread. add_job stores it before print_thread runs.
        Job j = make_job(id, JobState::Spooling, static_cast<std::int64_t>(now_ms()));
        j.role = Role::Main;
        add_job(j);
        if (c.remove_queue) {
            ASSERT_TRUE(cups.remove_queue(queue));
        }

        std::expected<RefreshResult, std::string> refreshed;
        auto took = 0ms;
        {
            // The block bounds the stop's lifetime, so both the hand-over and the re-check meet a
            // silent scheduler in the first case.
            std::optional<SchedulerStopped> stopped;
            if (c.stop_scheduler) stopped.emplace(cups);
            // Times only the hand-over. With the 1.5 s limit it must finish well under 5 s, so a
            // silent scheduler cannot stall the print thread.
            const auto start = std::chrono::steady_clock::now();
            print_thread(PrintTask{j, b, state});
            took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            // The re-check also meets the silent scheduler and must still leave the binding ok,
            // not missing.
            refreshed = refresh_role_bindings(*state);
        }
        EXPECT_LT(took, 5s);
        const Job done = *memory_job(id);
        if (c.stop_scheduler) {
            EXPECT_EQ(done.state, JobState::WaitingPrinter);
            EXPECT_EQ(done.route_note, spooler_silent_note(Role::Main));
            EXPECT_EQ(done.error, std::nullopt);
        } else {
            EXPECT_EQ(done.state, JobState::Failed);
            EXPECT_EQ(done.error, b.display_name + ": " + c.error);
        }
        ASSERT_TRUE(refreshed) << refreshed.error();
        // Exactly one re-check line is expected, prefixed with the role's name.
        EXPECT_EQ(refreshed->lines, std::vector<std::string>{c.refresh_line});
        // The binding's health is read from shared memory under its lock.
        EXPECT_EQ(find_binding((*state->state.lock())->roles, Role::Main)->health, c.health);
    }
}

// What a printer's text says about a queue holding stopped jobs, and a job's
// note about a printer gone, is what routing does with an automatic job and
// with one sent to that printer by name.
TEST_F(CupsRoad, APrintersWordsFollowWhereRoutingSendsNewSheets) {
    // FailingFilter queues are used wherever a submitted job must end stopped; plain and gone stay
    // PassThrough.
    const std::string plain = add_queue();
    const std::string ours = add_queue(CupsQueueKind::FailingFilter);
    const std::string calibration = add_queue(CupsQueueKind::FailingFilter);
    const std::string second = add_queue(CupsQueueKind::FailingFilter);
    const std::string two = add_queue(CupsQueueKind::FailingFilter);
    const std::string gone = add_queue();
    // Every binding is made while all queues exist. gone is then removed, so its binding names a
    // queue CUPS no longer has.
    const std::map<std::string, RoleBinding> main_bound = {
        {plain, bind(Role::Main, plain)}, {ours, bind(Role::Main, ours)}, {calibration, bind(Role::Main, calibration)},
        {two, bind(Role::Main, two)}, {gone, bind(Role::Main, gone)}};
    const std::map<std::string, RoleBinding> second_bound = {{plain, bind(Role::Second, plain)},
                                                             {second, bind(Role::Second, second)}};
    ASSERT_TRUE(cups.remove_queue(gone));

    // The calibration queue gets only a calibration-titled job. two gets one calibration job and
    // one of ours, so its text must name both numbers but count only ours as busy.
    const std::uint32_t held = submit(ours, "held-1");
    const std::uint32_t sheet = submit(calibration, kCalibrationTitle);
    const std::uint32_t held_second = submit(second, "held-2");
    const std::uint32_t other = submit(two, kCalibrationTitle);
    const std::uint32_t held_two = submit(two, "held-3");
    // Polls each job over IPP up to 150 times, 100 ms apart, about 15 s, until it reaches state 6,
    // the processing-stopped state named in the failure message. The scheduler's error log is
    // printed if it never does.
    for (std::uint32_t job : {held, sheet, held_second, other, held_two}) {
        int job_state = 0;
        for (int i = 0; i < 150 && job_state != 6; ++i) {
            if (i) std::this_thread::sleep_for(100ms);
            auto info = ipp_job_info(job);
            // A failed call or an empty answer counts as 0, and polling goes on.
            job_state = info && *info ? (*info)->state : 0;
        }
        ASSERT_EQ(job_state, 6) << "job " << job << " processing-stopped\n" << cups.error_log();
    }

    // Builds the full attention message from its four varying parts; one() fills it in for a
    // single stopped job number.
    auto stopped_text = [](const std::string& lead, const std::string& what, const std::string& them,
                           const std::string& commands) {
        return lead + "; " + what + ". Periksa printernya, lalu ulangi atau batalkan " + them +
               " di halaman CUPS http://localhost:631/jobs, atau dengan perintah " + commands + ".";
    };
    auto one = [&](std::uint32_t job, const std::string& what) {
        const std::string n = std::to_string(job);
        return stopped_text("Satu cetakan berhenti di antrean CUPS printer ini (nomor " + n + ")", what, "cetakan itu",
                            "lp -i " + n + " -H restart atau cancel " + n);
    };
    // here is the wording used when the stopped job is not ours. by_name ends the clause used when
    // a job of ours makes the printer count as busy under sharing.
    const std::string here =
        "cetakan baru tetap dikirim ke antrean ini, dan CUPS mencetaknya melewati cetakan yang berhenti itu";
    const std::string by_name = "tetapi cetakan yang dikirim khusus ke printer ini tetap masuk ke antreannya";
    const std::string a = std::to_string(other), b = std::to_string(held_two);
    const RouteDecision to_main = RouteDecision::place(Role::Main, std::nullopt);

    // Roles are picked by queue name from the two maps, plus sharing on or off, the jobs put in
    // memory, the expected words for each role, and where an automatic job and a pinned job must
    // go.
    struct Case {
        const char* what;
        std::string main, second;
        bool overflow;
        std::vector<Job> jobs;
        std::optional<std::string> main_words, second_words;
        RouteDecision auto_job;
        JobTarget pinned_to;
        RouteDecision pinned;
    };
    // Only a stopped job matching one of ours makes main busy under sharing. In that case the
    // automatic job goes to second with the MainBusy note, while the job pinned to main still goes
    // there. A stopped calibration sheet alone leaves both on main. A removed main queue gives no
    // words and makes both jobs wait with the gone reason.
    const Case cases[] = {
        {"sharing on, a stopped sheet of ours holds the main printer", ours, plain, true,
         {accepted_sheet("held-1", Role::Main, ours, held)},
         one(held, "selama antrean dibagi, printer ini dihitung sibuk: asisten mengirim cetakan otomatis ke printer "
                   "lain sampai cetakan itu diulangi atau dibatalkan, " + by_name),
         std::nullopt, RouteDecision::place(Role::Second, "Printer utama sibuk — dialihkan ke printer kedua"),
         JobTarget::Main, to_main},
        {"sharing on, the stopped calibration sheet is not ours", calibration, plain, true, {}, one(sheet, here),
         std::nullopt, to_main, JobTarget::Main, to_main},
        {"sharing off, the second printer takes no automatic sheet", plain, second, false,
         {accepted_sheet("held-2", Role::Second, second, held_second)}, std::nullopt,
         one(held_second, "cetakan otomatis hanya dikirim ke printer utama; cetakan yang dikirim khusus ke printer ini "
                          "tetap masuk ke antreannya, dan CUPS mencetaknya melewati cetakan yang berhenti itu"),
         to_main, JobTarget::Second, RouteDecision::place(Role::Second, std::nullopt)},
        {"two stopped jobs, one of them ours", two, plain, true, {accepted_sheet("held-3", Role::Main, two, held_two)},
         stopped_text("2 cetakan berhenti di antrean CUPS printer ini (nomor " + a + " dan " + b + ")",
                      "selama antrean dibagi, printer ini dihitung sibuk: asisten mengirim cetakan otomatis ke "
                      "printer lain sampai cetakan nomor " + b + " diulangi atau dibatalkan, " + by_name,
                      "cetakan-cetakan itu",
                      "lp -i " + a + " -H restart dan lp -i " + b + " -H restart, atau cancel " + a + " " + b),
         std::nullopt, RouteDecision::place(Role::Second, "Printer utama sibuk — dialihkan ke printer kedua"),
         JobTarget::Main, to_main},
        {"the main printer gone from the computer", gone, plain, false, {}, std::nullopt, std::nullopt,
         RouteDecision::wait(std::string("Printer utama: ") + kPrinterGoneJobReason), JobTarget::Main,
         RouteDecision::wait(std::string("Printer utama: ") + kPrinterGoneJobReason)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // Roles, sharing and jobs are replaced together under one lock, so each case starts
            // from its own memory state and not from the previous case's.
            auto mem = state->state.lock();
            (*mem)->roles = {main_bound.at(c.main), second_bound.at(c.second)};
            (*mem)->overflow = c.overflow;
            (*mem)->jobs.edit() = c.jobs;
        }
        // attention_pass fills each binding's attention, which the words lambda reads. The state
        // is then copied under the lock, so the checks run on a stable copy without holding it.
        attention_pass(*state);
        const MemoryState m = **state->state.lock();
        auto words = [&](Role r) -> std::optional<std::string> {
            const RoleBinding* bound = find_binding(m.roles, r);
            if (!bound || !bound->attention) return std::nullopt;
            return bound->attention->message;
        };
        EXPECT_EQ(words(Role::Main), c.main_words);
        EXPECT_EQ(words(Role::Second), c.second_words);
        // The routing flags come from the same copy, so routing reflects the attention just found.
        const RouteContext ctx = route_context(m);
        EXPECT_EQ(route_job(m.roles, ctx, std::nullopt, waiting(JobTarget::Auto)), c.auto_job);
        EXPECT_EQ(route_job(m.roles, ctx, std::nullopt, waiting(c.pinned_to)), c.pinned);
    }
    // Cancels all five jobs so the shared scheduler is not left holding them; the results are
    // ignored.
    for (std::uint32_t job : {held, sheet, held_second, other, held_two}) (void)cups.cancel(job);
}
