// Routing decisions: pinned targets, overflow to the second printer,
// alternation, and the notes the operator reads.

#include <gtest/gtest.h>

#include <tuple>

#include "state/app_state.h"
#include "pipeline/print_road_fixture.h"
#include "pipeline/routing.h"
#include "print/spooler_status.h"
#include "state/snapshot.h"

using namespace kestrova;
using kestrova::testing::binding;
using kestrova::testing::make_job;

namespace {

// A job keeping a role busy (rendering, spooling or accepted).
Job working(Role role, JobState state, std::string queue = "") {
    // The id joins the role and state texts, so two busy jobs of the same role and state share an
    // id; the held-sheet test below appends a counter for that reason. An empty queue leaves the
    // job tied to no queue, and only the shared-queue cases pass "A".
    Job j = make_job("busy-" + std::string(to_text(role)) + std::string(to_text(state)), state);
    j.role = role;
    j.device_name = std::move(queue);
    return j;
}

// Each call gives the same id "job" in state Queued; every case routes it against a fresh memory
// state, so the repeated id never meets itself.
Job waiting(JobTarget target, std::int32_t copies = 1) {
    Job j = make_job("job", JobState::Queued);
    j.target = target;
    j.copies = copies;
    return j;
}

// Shorthands let the case table read as the expected decision: a placement may carry a note, a
// wait always carries one.
RouteDecision place(Role r, std::optional<std::string> note = std::nullopt) { return RouteDecision::place(r, note); }
RouteDecision wait(std::string note) { return RouteDecision::wait(std::move(note)); }

// Health of a bound printer that is not found on the computer; cases expect it to block main and,
// with overflow on, to send auto jobs to the second printer.
const RoleHealth kMissing = RoleHealth::missing();

// What the attention probe reads for a queue that refuses new jobs.
std::string refusing_text(const std::string& queue) {
    // The routing note must quote this text verbatim after "Printer utama: " or "Printer kedua: ",
    // so its wording and the queue name both count in the comparison.
    return "Antrean printer ini menolak cetakan baru di komputer. Izinkan antreannya menerima cetakan lagi agar foto "
           "bisa dicetak, di halaman CUPS http://localhost:631/printers/" + queue +
           " atau dengan perintah cupsaccept " + queue + ".";
}

// Only the attention kind "attention" with this text is treated as refusing; the last case shows
// that a "paused" attention still takes the sheet.
RoleBinding refusing(RoleBinding b) {
    b.attention = PrinterAttention{"attention", refusing_text(b.device_name)};
    return b;
}

}  // namespace

// Each case sets the bound roles, the overflow switch and the busy jobs in memory, derives the
// routing context from them, and routes one waiting job given the role the previous auto job went
// to.
TEST(RouteJob, DecisionsForPinnedAndAutoJobs) {
    // A job's note names the console's own button for a printer gone.
    const std::string missing_reason =
        "printer tidak ditemukan di komputer ini — pilih lagi dengan tombol “Pilih printer” di Setup";
    struct Case {
        const char* name;
        std::vector<RoleBinding> roles;
        bool overflow;
        std::vector<Job> busy;
        Job job;
        // Empty means no auto job has been routed since start-up; with both printers idle that
        // chooses main, while Role::Main makes the next idle auto job alternate to the second.
        std::optional<Role> last;
        RouteDecision want;
    } cases[] = {
        {"nothing bound, pinned main", {}, true, {}, waiting(JobTarget::Main), {}, wait("Menunggu Printer utama dipilih")},
        {"nothing bound, auto", {}, true, {}, waiting(JobTarget::Auto), {}, wait("Menunggu printer utama dipilih")},
        {"only second bound, overflow off",
         {binding(Role::Second, "B")}, false, {}, waiting(JobTarget::Auto), {},
         place(Role::Second, "Printer utama belum siap — dikerjakan printer kedua")},
        {"main missing, overflow off",
         {binding(Role::Main, "A", kMissing), binding(Role::Second, "B")}, false, {}, waiting(JobTarget::Auto), {},
         wait("Printer utama: " + missing_reason)},
        {"main missing, overflow on, same paper",
         {binding(Role::Main, "A", kMissing), binding(Role::Second, "B")}, true, {}, waiting(JobTarget::Auto), {},
         place(Role::Second, "Printer utama belum siap — dikerjakan printer kedua")},
        {"pinned main whose settings are stale",
         {binding(Role::Main, "A", RoleHealth::devmode_stale("basi"))}, true, {}, waiting(JobTarget::Main), {},
         wait("Printer utama: " + health_block_reason(RoleHealth::devmode_stale("basi")).value())},
        {"main has only an accepted sheet, overflow active",
         {binding(Role::Main, "A"), binding(Role::Second, "B")}, true, {working(Role::Main, JobState::SpoolerAccepted)},
         waiting(JobTarget::Auto), Role::Second,
         place(Role::Second, "Printer utama sibuk — dialihkan ke printer kedua")},
        {"main has only an accepted sheet, overflow off",
         {binding(Role::Main, "A"), binding(Role::Second, "B")}, false, {working(Role::Main, JobState::SpoolerAccepted)},
         waiting(JobTarget::Auto), {}, place(Role::Main)},
        {"pinned second with only an accepted sheet there",
         {binding(Role::Main, "A"), binding(Role::Second, "B")}, true,
         {working(Role::Second, JobState::SpoolerAccepted)}, waiting(JobTarget::Second), {}, place(Role::Second)},
        {"pinned main while main spools",
         {binding(Role::Main, "A")}, true, {working(Role::Main, JobState::Spooling)}, waiting(JobTarget::Main), {},
         wait("Printer utama sedang memproses cetakan")},
        {"both idle, last auto went to main: alternate",
         {binding(Role::Main, "A"), binding(Role::Second, "B")}, true, {}, waiting(JobTarget::Auto), Role::Main,
         place(Role::Second, "Antrean dibagi ke printer kedua")},
        {"both idle after start-up: main",
         {binding(Role::Main, "A"), binding(Role::Second, "B")}, true, {}, waiting(JobTarget::Auto), {},
         place(Role::Main)},
        {"both busy",
         {binding(Role::Main, "A"), binding(Role::Second, "B")}, true,
         {working(Role::Main, JobState::Spooling), working(Role::Second, JobState::Rendering)},
         waiting(JobTarget::Auto), {}, wait("Kedua printer sedang memproses cetakan")},
        {"main busy, no second printer",
         {binding(Role::Main, "A")}, true, {working(Role::Main, JobState::Spooling)}, waiting(JobTarget::Auto), {},
         wait("Printer utama sedang memproses cetakan")},
        {"main busy, overflow switched off",
         {binding(Role::Main, "A"), binding(Role::Second, "B")}, false, {working(Role::Main, JobState::Spooling)},
         waiting(JobTarget::Auto), {}, wait("Menunggu printer utama — pembagian antrean dimatikan")},
        {"both roles on one queue: the other role is busy through the queue",
         {binding(Role::Main, "A"), binding(Role::Second, "A")}, true, {working(Role::Main, JobState::Spooling, "A")},
         waiting(JobTarget::Auto), {}, wait("Pilih dua printer yang berbeda untuk membagi antrean")},
        {"pinned second on the queue main is printing on",
         {binding(Role::Main, "A"), binding(Role::Second, "A")}, true, {working(Role::Main, JobState::Spooling, "A")},
         waiting(JobTarget::Second), {}, wait("Printer kedua sedang memproses cetakan")},
        {"main not ready, second busy",
         {binding(Role::Main, "A", kMissing), binding(Role::Second, "B")}, true,
         {working(Role::Second, JobState::Spooling)}, waiting(JobTarget::Auto), {},
         wait("Printer kedua sedang memproses cetakan")},
        // A queue that refuses jobs takes none: sending would only fail.
        {"pinned main on a refusing queue",
         {refusing(binding(Role::Main, "A")), binding(Role::Second, "B")}, true, {}, waiting(JobTarget::Main), {},
         wait("Printer utama: " + refusing_text("A"))},
        {"pinned second on a refusing queue while it spools",
         {binding(Role::Main, "A"), refusing(binding(Role::Second, "B"))}, true,
         {working(Role::Second, JobState::Spooling)}, waiting(JobTarget::Second), {},
         wait("Printer kedua: " + refusing_text("B"))},
        {"main refuses, overflow on, same paper",
         {refusing(binding(Role::Main, "A")), binding(Role::Second, "B")}, true, {}, waiting(JobTarget::Auto), {},
         place(Role::Second, "Printer utama belum siap — dikerjakan printer kedua")},
        {"main refuses, overflow off",
         {refusing(binding(Role::Main, "A")), binding(Role::Second, "B")}, false, {}, waiting(JobTarget::Auto), {},
         wait("Printer utama: " + refusing_text("A"))},
        {"main refuses, no second printer",
         {refusing(binding(Role::Main, "A"))}, true, {}, waiting(JobTarget::Auto), {},
         wait("Printer utama: " + refusing_text("A"))},
        {"second refuses, both idle, last auto went to main: no alternation",
         {binding(Role::Main, "A"), refusing(binding(Role::Second, "B"))}, true, {}, waiting(JobTarget::Auto),
         Role::Main, place(Role::Main)},
        {"main paused (other attention): still placed, its queue holds the sheet",
         {[] {
              RoleBinding b = binding(Role::Main, "A");
              b.attention = PrinterAttention{"paused", "dijeda"};
              return b;
          }()},
         true, {}, waiting(JobTarget::Main), {}, place(Role::Main)},
    };
    // A new MemoryState per case keeps one case's jobs and roles from leaking into the next.
    for (const auto& c : cases) {
        MemoryState m;
        m.roles = c.roles;
        m.overflow = c.overflow;
        m.jobs = c.busy;
        // The context is computed once from the memory state and holds derived flags such as
        // overflow_active and main_busy, as the context test further down checks.
        auto ctx = route_context(m);
        // route_job runs a second time only to print the note it produced when the comparison
        // fails.
        EXPECT_EQ(route_job(m.roles, ctx, c.last, c.job), c.want)
            << c.name << ": got " << route_job(m.roles, ctx, c.last, c.job).note.value_or("(no note)");
    }
}

// While the queue is shared, a printer whose only work is a sheet that
// prints nothing (held in CUPS, or in its paused queue) counts busy; the
// waiting job says which, not that both print. Each printer is given by the
// jobs on it, whether CUPS holds its accepted sheets and whether its queue is
// paused.
TEST(RouteJob, AutomaticJobSaysWhichPrinterPrintsNothing) {
    // One printer's condition as the routing sees it: the states of the jobs on it, whether CUPS
    // holds them, and whether its queue is paused.
    struct Printer {
        std::vector<JobState> jobs;
        bool held = false;    // every accepted sheet of it is held in CUPS
        bool paused = false;  // its queue is paused
        // The queue list can report a pause before the attention probe does; the paused and
        // paused_listed cases expect the same "dijeda" note either way.
        bool offline_health = false;  // paused as the queue list tells it, before the probe's attention
    };
    const Printer printing{{JobState::Spooling}};
    const Printer accepted{{JobState::SpoolerAccepted}};
    const Printer held{{JobState::SpoolerAccepted}, true};
    const Printer paused{{JobState::SpoolerAccepted}, false, true};
    const Printer paused_listed{{JobState::SpoolerAccepted}, false, false, true};
    const Printer held_and_paused{{JobState::SpoolerAccepted}, true, true};
    // The Spooling job is on its way to the printer, so this printer counts as printing even
    // though its accepted sheet is held.
    const Printer held_and_sent{{JobState::SpoolerAccepted, JobState::Spooling}, true};
    // With no jobs of ours this printer is not busy, so the pause alone does not stop it from
    // taking the sheet.
    const Printer idle_paused{{}, false, true};
    struct Case {
        const char* name;
        Printer main, second;
        RouteDecision want;
    } cases[] = {
        // The busy case keeps its note.
        {"both print", printing, accepted, wait("Kedua printer sedang memproses cetakan")},
        {"an accepted sheet that is not held counts as printing", accepted, accepted,
         wait("Kedua printer sedang memproses cetakan")},
        {"main's sheet held", held, printing,
         wait("Cetakan di Printer utama ditahan di antrean CUPS; Printer kedua sedang memproses cetakan")},
        {"second's sheet held", accepted, held,
         wait("Cetakan di Printer kedua ditahan di antrean CUPS; Printer utama sedang memproses cetakan")},
        {"a held sheet on each", held, held, wait("Cetakan di kedua printer ditahan di antrean CUPS")},
        {"main's queue paused", paused, printing,
         wait("Antrean Printer utama dijeda di CUPS; Printer kedua sedang memproses cetakan")},
        {"second's queue paused, as the queue list tells it", printing, paused_listed,
         wait("Antrean Printer kedua dijeda di CUPS; Printer utama sedang memproses cetakan")},
        {"both queues paused", paused, paused_listed, wait("Antrean kedua printer dijeda di CUPS")},
        {"main's sheet held, second's queue paused", held, paused,
         wait("Cetakan di Printer utama ditahan di antrean CUPS; antrean Printer kedua dijeda di CUPS")},
        {"second's sheet held, main's queue paused", paused, held,
         wait("Cetakan di Printer kedua ditahan di antrean CUPS; antrean Printer utama dijeda di CUPS")},
        // A paused queue holding a held sheet: resuming the queue comes first.
        {"held in a paused queue on each", held_and_paused, held_and_paused, wait("Antrean kedua printer dijeda di CUPS")},
        // A sheet on its way to the printer is work, whatever else it holds.
        {"a held sheet and another sheet being sent", held_and_sent, held,
         wait("Cetakan di Printer kedua ditahan di antrean CUPS; Printer utama sedang memproses cetakan")},
        {"a paused queue with nothing of ours takes the sheet", idle_paused, held, place(Role::Main)},
    };
    for (const auto& c : cases) {
        MemoryState m;
        m.overflow = true;
        // The running counter keeps job ids distinct across both printers and gives each held
        // message its own CUPS job number, e.g. 29 for the first job built.
        int n = 0;
        // Main sits on queue "A" and second on "B", so no busyness is shared through a common
        // queue here.
        for (auto [role, printer, queue] : {std::tuple{Role::Main, &c.main, "A"}, std::tuple{Role::Second, &c.second, "B"}}) {
            RoleBinding b = binding(role, queue, printer->offline_health ? RoleHealth::offline("Antrian dijeda di CUPS")
                                                                         : RoleHealth::ok());
            if (printer->paused) b.attention = PrinterAttention{"paused", "dijeda"};
            m.roles.push_back(b);
            for (JobState state : printer->jobs) {
                Job j = working(role, state, queue);
                j.id += std::to_string(++n);
                // A sheet is marked held only through its error text, and only accepted sheets get
                // it, so held_and_sent's spooling sheet stays plain work.
                if (printer->held && state == JobState::SpoolerAccepted) j.error = SpoolerStatus::held(28 + n).message;
                m.jobs.push_back(j);
            }
        }
        const auto ctx = route_context(m);
        // These notes only appear while overflow is active; an ASSERT inside the loop ends the
        // whole test at the first case where it is not.
        ASSERT_TRUE(ctx.overflow_active) << c.name;
        // No previous auto role is given, so when the printers are idle main is chosen, as the
        // idle_paused case expects.
        const RouteDecision got = route_job(m.roles, ctx, std::nullopt, waiting(JobTarget::Auto));
        EXPECT_EQ(got, c.want) << c.name << ": got " << got.note.value_or("(no note)");
        // Each note carries its code for the console (the busy one too).
        if (got.kind == RouteDecision::Kind::Wait) {
            EXPECT_TRUE(route_note_reason(got.note)) << c.name;
        }
    }
}

// With overflow on, an accepted sheet on main makes main busy for auto jobs but not for jobs
// pinned to it, which matches the pinned-second case above being placed; with overflow off it
// counts as nothing.
TEST(RouteJob, ContextCountsAcceptedSheetsOnlyWhileOverflowIsActive) {
    MemoryState m;
    m.roles = {binding(Role::Main, "A"), binding(Role::Second, "B")};
    m.jobs = {working(Role::Main, JobState::SpoolerAccepted)};
    m.overflow = true;
    auto active = route_context(m);
    EXPECT_TRUE(active.overflow_active);
    EXPECT_TRUE(active.main_busy);
    EXPECT_FALSE(active.main_busy_pinned);
    m.overflow = false;
    auto off = route_context(m);
    EXPECT_FALSE(off.overflow_active);
    EXPECT_FALSE(off.main_busy);
}

// The note is the copy position, then the printer's label, then the routing note when there is
// one, joined by " · ".
TEST(RouteJob, OneSheetOfASplitGroupCarriesItsCopyNote) {
    Job sheet = waiting(JobTarget::Auto);
    sheet.copy_index = 1;
    sheet.copy_total = 3;
    EXPECT_EQ(copy_route_note(sheet, Role::Second, "Antrean dibagi ke printer kedua"),
              "Salinan 1 dari 3 · Printer kedua · Antrean dibagi ke printer kedua");
    EXPECT_EQ(copy_route_note(sheet, Role::Main, std::nullopt), "Salinan 1 dari 3 · Printer utama");
    // waiting() leaves copies at 1; once the job holds two copies it is not yet a single sheet of
    // the group, so no copy note is made.
    sheet.copies = 2;  // not yet one sheet: the note stays as it is
    EXPECT_EQ(copy_route_note(sheet, Role::Main, std::nullopt), std::nullopt);
}

// Only Queued and WaitingPrinter jobs are pending, so "printing" (Spooling) and "done" drop out.
// The rest sort by creation time, then by copy_index, with ties keeping list order: copy2 and
// twin-a both sit at 1000 with index 2 and stay in list order, copy3 at 1000 with index 3 follows
// them, and "newer" at 2000 comes last.
TEST(PendingJobs, OldestFirstThenByCopyIndexKeepingListOrder) {
    std::vector<Job> jobs;
    auto add = [&](const char* id, JobState s, std::int64_t created, int index) {
        Job j = make_job(id, s, created);
        j.copy_index = index;
        jobs.push_back(j);
    };
    add("newer", JobState::Queued, 2000, 0);
    add("copy3", JobState::WaitingPrinter, 1000, 3);
    add("printing", JobState::Spooling, 500, 0);
    add("copy2", JobState::Queued, 1000, 2);
    add("twin-a", JobState::Queued, 1000, 2);
    add("done", JobState::Completed, 100, 0);
    std::vector<std::string> order;
    // The function returns indices into the given list rather than copies, so the ids are looked
    // up through jobs.
    for (auto i : pending_jobs_in_order(jobs)) order.push_back(jobs[i].id);
    EXPECT_EQ(order, (std::vector<std::string>{"copy2", "twin-a", "copy3", "newer"}));
}
