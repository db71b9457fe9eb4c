// Binding printers to roles against a private print scheduler: the print
// dialog's answer becomes the role's binding, refusals keep the old one, a
// vanished queue turns the binding missing, and the console's refresh reports it.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pipeline/printer_actions.h"
#include "print/cups_backend.h"
#include "print/cups_ipp.h"
#include "state/app_state.h"
#include "pipeline/readiness.h"
#include "pipeline/role_config.h"
#include "pipeline/routing.h"
#include "state/lanes.h"
#include "print/pdf_reader.h"
#include "print/ppd.h"
#include "json/json.h"
#include "server/status.h"
#include "support/cupsd.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::TempDir;

namespace {

// A print dialog that answers what the test queued.
class QueuedPanel : public PrintPanel {
public:
    std::deque<std::expected<std::optional<PanelChoice>, std::string>> answers;
    std::optional<std::string> default_printer() override { return std::nullopt; }
    std::expected<std::optional<PanelChoice>, std::string> run(const std::optional<PrintSettings>&,
                                                               const std::optional<std::string>&) override {
        if (answers.empty()) return std::optional<PanelChoice>();
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
};

PanelChoice choose(const std::string& queue) {
    PanelChoice c;
    c.settings.queue = queue;
    c.settings.printer_name = queue == "Nowhere" ? queue : "Studio Printer";
    c.settings.paper_name = "w288h432";
    c.settings.paper_label = "4x6 in";
    c.settings.paper_w_pt = 288;
    c.settings.paper_h_pt = 432;
    c.settings.imageable_x_pt = 8.5;
    c.settings.imageable_y_pt = 8.5;
    c.settings.imageable_w_pt = 271;
    c.settings.imageable_h_pt = 415;
    c.printer_id = queue;
    return c;
}

struct RolesFixture : ::testing::Test {
    kestrova::testing::Cupsd& cups = kestrova::testing::shared_cupsd();
    TempDir tmp;
    std::shared_ptr<QueuedPanel> panel = std::make_shared<QueuedPanel>();
    std::unique_ptr<AppState> state;
    std::string queue_a = cups.unique_name("Photo");
    std::string queue_b = cups.unique_name("Photo");

    void SetUp() override {
        ASSERT_TRUE(cups.add_queue({.name = queue_a, .description = "Studio A"}));
        ASSERT_TRUE(cups.add_queue({.name = queue_b, .description = "Studio B"}));
        auto st = open_app_state(tmp / "data", tmp / "photos", make_cups_backend(panel));
        ASSERT_TRUE(st) << st.error();
        state = std::move(*st);
    }
    MemoryState memory() { return **state->state.lock(); }
};

}  // namespace

TEST_F(RolesFixture, TheDialogsChoiceBecomesTheBindingAndRefusalsKeepIt) {
    panel->answers.push_back(std::optional<PanelChoice>(choose(queue_a)));
    auto snap = configure_role_blocking(*state, Role::Main);
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_EQ(snap->roles.size(), 1u);
    const RoleBinding& b = snap->roles[0];
    EXPECT_EQ(b.device_name, queue_a);
    EXPECT_EQ(b.display_name, "Studio Printer");
    EXPECT_EQ(b.health.kind, RoleHealth::Kind::Ok);
    EXPECT_NEAR(b.geometry.sheet_w_mm, 101.6, 0.01);
    EXPECT_NEAR(b.geometry.sheet_h_mm, 152.4, 0.01);
    EXPECT_EQ(snap->config_rev, 2u);
    {
        auto db = state->db.lock();
        auto st = (**db)->prepare("SELECT role, length(settings) FROM roles");
        ASSERT_TRUE(st && st->step().value_or(false));
        EXPECT_EQ(st->text(0), "\"main\"");
        EXPECT_GT(st->int64(1), 0);
    }

    // The same queue for the other role is refused.
    panel->answers.push_back(std::optional<PanelChoice>(choose(queue_a)));
    auto twice = configure_role_blocking(*state, Role::Second);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error(), "Printer ini sudah dipakai oleh peran lain. Pilih printer yang berbeda.");

    // Cancelled: nothing changes. Failed: the dialog's text after its code.
    panel->answers.push_back(std::optional<PanelChoice>());
    auto cancelled = configure_role_blocking(*state, Role::Second);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->roles.size(), 1u);
    panel->answers.push_back(std::unexpected(std::string("dialog rusak")));
    auto failed = configure_role_blocking(*state, Role::Second);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "PANEL_FAILED: dialog rusak");

    // The same printer and settings again: stored, revision unchanged.
    panel->answers.push_back(std::optional<PanelChoice>(choose(queue_a)));
    ASSERT_TRUE(configure_role_blocking(*state, Role::Main));
    EXPECT_EQ(memory().config_rev, 2u);

    // A printer no queue stands behind.
    PanelChoice nowhere = choose("Nowhere");
    nowhere.settings.printer_name = "Printer Hilang";
    panel->answers.push_back(std::optional<PanelChoice>(nowhere));
    auto missing = configure_role_blocking(*state, Role::Second);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("QUEUE_NOT_FOUND: \"Printer Hilang\" (antrean CUPS: Nowhere) tidak ditemukan"))
        << missing.error();
}

TEST_F(RolesFixture, AVanishedQueueTurnsTheBindingMissingAndTheRefreshSaysSo) {
    panel->answers.push_back(std::optional<PanelChoice>(choose(queue_b)));
    ASSERT_TRUE(configure_role_blocking(*state, Role::Second));

    auto ready = refresh_all_blocking(*state);
    ASSERT_TRUE(ready) << ready.error();
    ASSERT_EQ(ready->size(), 4u);
    EXPECT_EQ((*ready)[2].id, "roles");
    EXPECT_EQ((*ready)[2].detail, "Printer kedua: siap");
    EXPECT_EQ((*ready)[2].outcome, StepOutcome::Ok);
    EXPECT_EQ((*ready)[1].outcome, StepOutcome::Ok);
    EXPECT_EQ((*ready)[3].detail, "0 dari 0 membalas");
    EXPECT_EQ((*ready)[3].outcome, StepOutcome::Warn);

    ASSERT_TRUE(cups.remove_queue(queue_b));
    auto refreshed = refresh_role_bindings(*state);
    ASSERT_TRUE(refreshed) << refreshed.error();
    ASSERT_EQ(refreshed->lines.size(), 1u);
    auto binding = memory().roles.at(0);
    EXPECT_EQ(binding.health.kind, RoleHealth::Kind::Missing);
    EXPECT_EQ(refreshed->lines[0], "Printer kedua: " + health_block_reason(binding.health).value());
    EXPECT_EQ(refreshed->outcome, StepOutcome::Warn);
    EXPECT_TRUE(health_block_reason(binding.health)) << "routing skips a missing printer";
}

TEST_F(RolesFixture, TheCalibrationSheetReachesThePrinterWithA100mmBar) {
    auto unbound = print_calibration_blocking(*state, Role::Main);
    ASSERT_TRUE(unbound) << unbound.error();
    EXPECT_EQ(*unbound, (CalibrationAnswer{CalibrationOutcome::NoRoleBound, "", "",
                                           "Peran ini belum terhubung ke printer mana pun"}));

    // A landscape 4x6 sheet is wide enough for the whole 100 mm (a portrait one gets 98.2 mm).
    PanelChoice landscape = choose(queue_a);
    landscape.settings.landscape = true;
    std::swap(landscape.settings.paper_w_pt, landscape.settings.paper_h_pt);
    std::swap(landscape.settings.imageable_w_pt, landscape.settings.imageable_h_pt);
    panel->answers.push_back(std::optional<PanelChoice>(landscape));
    ASSERT_TRUE(configure_role_blocking(*state, Role::Main));
    auto sent = print_calibration_blocking(*state, Role::Main);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->outcome, CalibrationOutcome::Sent) << sent->message;
    EXPECT_EQ(sent->printer, queue_a);
    EXPECT_FALSE(sent->spooler_ticket.empty());
    EXPECT_EQ(sent->message,
              "Lembar kalibrasi dikirim ke " + queue_a + " (tiket spooler " + sent->spooler_ticket + ")");

    // The file-backed queue writes the document as it arrived.
    std::optional<kestrova::testing::PdfSheet> sheet;
    for (int i = 0; i < 100 && !sheet; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(cups.output_path(queue_a), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        if (!bytes.str().empty()) sheet = kestrova::testing::read_pdf_sheet(bytes.str());
    }
    ASSERT_TRUE(sheet) << "no sheet arrived";
    EXPECT_NEAR(sheet->page_w_pt, 432, 0.01);
    EXPECT_NEAR(sheet->page_h_pt, 288, 0.01);
    ASSERT_FALSE(sheet->pixels.empty());
    // The bar lies on the middle row: count its black run and convert at the page's resolution.
    double dpi = sheet->width / (sheet->page_w_pt / 72.0);
    std::uint32_t row = sheet->height / 2, run = 0, longest = 0;
    for (std::uint32_t x = 0; x < sheet->width; ++x) {
        bool dark = sheet->pixel(x, row)[0] < 64;
        run = dark ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    EXPECT_NEAR(longest / dpi * 25.4, 100.0, 25.4 / dpi) << longest << " pixels at " << dpi << " dpi";
}

namespace {

// What a tablet reads from GET /v1/status: the readiness and its note.
std::pair<std::string, std::string> tablet_status(AppState& state) {
    auto answer = get_status(state, http::Request{});
    auto v = json::parse(answer.body);
    if (!v) return {"<unreadable>", answer.body};
    const json::Value* note = v->find("readinessNote");
    return {v->find("readiness")->string, note ? note->string : std::string()};
}

}  // namespace

TEST_F(RolesFixture, AStoppedOrRefusingQueueIsTheBindingsAttentionAndTheTabletsWait) {
    {
        auto mem = state->state.lock();
        (*mem)->server.serving = true;
        (*mem)->auto_print = true;
    }
    panel->answers.push_back(std::optional<PanelChoice>(choose(queue_a)));
    ASSERT_TRUE(configure_role_blocking(*state, Role::Main));
    // Each names the command, for this queue, that sets it going again.
    const std::string paused_text =
        "Antrean printer ini dijeda di komputer. Lanjutkan antreannya agar cetakan keluar, di halaman CUPS "
        "http://localhost:631/printers/" + queue_a + " atau dengan perintah cupsenable " + queue_a + ".";
    const std::string refusing_text =
        "Antrean printer ini menolak cetakan baru di komputer. Izinkan antreannya menerima cetakan lagi agar foto "
        "bisa dicetak, di halaman CUPS http://localhost:631/printers/" + queue_a + " atau dengan perintah cupsaccept " +
        queue_a + ".";
    auto attention = [&] {
        attention_pass(*state);
        auto a = memory().roles.at(0).attention;
        return a ? a->code + ": " + a->message : std::string("none");
    };

    // The queue's own state reaches the binding's health in the same pass (the
    // lane and routing follow the print system within 2 s), and the pace
    // hears of the stop.
    const RoleHealth refusing_health = RoleHealth::offline("Antrian tidak menerima cetakan baru di CUPS");
    struct Step {
        std::string what;
        std::vector<std::pair<std::string, std::vector<std::string>>> tools;  // run before the pass
        std::string attention;
        RoleHealth health;
        std::pair<std::string, std::string> status;
    };
    const Step steps[] = {
        {"ready", {}, "none", RoleHealth::ok(), {"ready", ""}},
        {"paused (cupsdisable)", {{"/usr/sbin/cupsdisable", {queue_a}}}, "paused: " + paused_text,
         RoleHealth::offline("Paused"), {"waitingPrinter", "Studio Printer: " + paused_text}},
        {"resumed", {{"/usr/sbin/cupsenable", {queue_a}}}, "none", RoleHealth::ok(), {"ready", ""}},
        // Refusing jobs is what the tablets must hear: every print would fail.
        {"refusing (cupsreject)", {{"/usr/sbin/cupsreject", {queue_a}}}, "attention: " + refusing_text,
         refusing_health, {"waitingPrinter", "Studio Printer: " + refusing_text}},
        {"refusing and paused", {{"/usr/sbin/cupsdisable", {queue_a}}}, "attention: " + refusing_text,
         RoleHealth::offline("Paused"), {"waitingPrinter", "Studio Printer: " + refusing_text}},
        // cupsaccept clears the queue's message: lpstat shows its placeholder.
        {"paused, accepting again", {{"/usr/sbin/cupsaccept", {queue_a}}}, "paused: " + paused_text,
         RoleHealth::offline("Antrian dijeda di CUPS"), {"waitingPrinter", "Studio Printer: " + paused_text}},
        {"accepting and resumed", {{"/usr/sbin/cupsenable", {queue_a}}}, "none", RoleHealth::ok(), {"ready", ""}},
        {"refusing with a reason", {{"/usr/sbin/cupsreject", {"-r", "Ganti pita", queue_a}}},
         "attention: " + refusing_text, RoleHealth::offline("Antrian tidak menerima cetakan baru di CUPS: Ganti pita"),
         {"waitingPrinter", "Studio Printer: " + refusing_text}},
        {"its reason cleared", {{"/usr/sbin/cupsreject", {"-r", "", queue_a}}}, "attention: " + refusing_text,
         refusing_health, {"waitingPrinter", "Studio Printer: " + refusing_text}},
        {"accepting", {{"/usr/sbin/cupsaccept", {queue_a}}}, "none", RoleHealth::ok(), {"ready", ""}},
    };
    for (const auto& step : steps) {
        for (const auto& [tool, args] : step.tools) ASSERT_TRUE(cups.tool(tool, args)) << step.what;
        EXPECT_EQ(attention(), step.attention) << step.what;
        EXPECT_EQ(memory().roles.at(0).health, step.health) << step.what;
        EXPECT_EQ(tablet_status(*state), step.status) << step.what;
        EXPECT_EQ((*state->lanes.lock())->queue_stops[queue_a].stopped, step.health.kind == RoleHealth::Kind::Offline)
            << step.what;
    }

    // The refresh keeps the attention of the same queue, and says why.
    ASSERT_TRUE(cups.tool("/usr/sbin/cupsreject", {queue_a}));
    EXPECT_EQ(attention(), "attention: " + refusing_text);
    auto refreshed = refresh_role_bindings(*state);
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->outcome, StepOutcome::Warn);
    EXPECT_EQ(refreshed->lines, std::vector<std::string>{"Printer utama: Antrian tidak menerima cetakan baru di CUPS — "
                                                         "cetakan menunggu sampai antrian menerima cetakan lagi"});
    EXPECT_EQ(memory().roles.at(0).attention->message, refusing_text);
    EXPECT_EQ(tablet_status(*state).first, "waitingPrinter");
    ASSERT_TRUE(cups.tool("/usr/sbin/cupsaccept", {queue_a}));
}

TEST_F(RolesFixture, AJobStoppedByThePrinterIsTheBindingsAttention) {
    // A print the printer cannot finish is held as processing-stopped while
    // the queue itself stays idle, enabled and accepting: the binding says so.
    auto stopping = cups.unique_name("Photo");
    ASSERT_TRUE(cups.add_queue({.name = stopping, .kind = kestrova::testing::CupsQueueKind::FailingFilter}));
    panel->answers.push_back(std::optional<PanelChoice>(choose(stopping)));
    ASSERT_TRUE(configure_role_blocking(*state, Role::Main));
    attention_pass(*state);
    EXPECT_FALSE(memory().roles.at(0).attention.has_value());

    kestrova::testing::write_text(tmp / "sheet.pdf", "%PDF-1.4\n%%EOF\n");
    auto job = cups.submit(stopping, tmp / "sheet.pdf", "stopped-job");
    ASSERT_TRUE(job) << job.error();
    std::optional<PrinterAttention> seen;
    for (int i = 0; i < 100 && !seen; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        attention_pass(*state);
        seen = memory().roles.at(0).attention;
    }
    ASSERT_TRUE(seen) << cups.error_log();
    // One job is stopped, not the queue: the lane keeps its health and the
    // text names the job and where to restart or cancel it. With no printer
    // to share with, new sheets still go to this queue.
    const std::string n = std::to_string(*job);
    const std::string way_out = ". Periksa printernya, lalu ulangi atau batalkan cetakan itu di halaman CUPS "
                                "http://localhost:631/jobs, atau dengan perintah lp -i " + n + " -H restart atau "
                                "cancel " + n + ".";
    const std::string lead = "Satu cetakan berhenti di antrean CUPS printer ini (nomor " + n + "); ";
    const std::string unshared =
        lead + "cetakan baru tetap dikirim ke antrean ini, dan CUPS mencetaknya melewati cetakan yang berhenti itu" +
        way_out;
    EXPECT_EQ(seen->code, "jobStopped");
    EXPECT_EQ(seen->message, unshared);
    EXPECT_EQ(memory().roles.at(0).health, RoleHealth::ok());
    // For the pace, though, the time the queue holds it is a stop.
    EXPECT_TRUE((*state->lanes.lock())->queue_stops[stopping].stopped);

    // The job is not a sheet of the assistant's, so it holds the printer
    // neither while the queue is shared with a second printer nor without.
    panel->answers.push_back(std::optional<PanelChoice>(choose(queue_b)));
    ASSERT_TRUE(configure_role_blocking(*state, Role::Second));
    struct Step {
        const char* what;
        bool overflow;
        std::string text;
    };
    for (const auto& step : {Step{"shared", true, unshared}, Step{"not shared", false, unshared}}) {
        (*state->state.lock())->overflow = step.overflow;
        attention_pass(*state);
        auto a = find_binding(memory().roles, Role::Main)->attention;
        ASSERT_TRUE(a) << step.what;
        EXPECT_EQ(a->message, step.text) << step.what;
        EXPECT_EQ(route_context(memory()).overflow_active, step.overflow) << step.what;
    }
    ASSERT_TRUE(unbind_role(*state, Role::Second));
    EXPECT_TRUE((*state->lanes.lock())->queue_stops[stopping].stopped);
    {
        auto mem = state->state.lock();
        (*mem)->server.serving = true;
        (*mem)->auto_print = true;
    }
    const std::pair<std::string, std::string> waiting{"waitingPrinter", "Studio Printer: " + seen->message};
    EXPECT_EQ(tablet_status(*state), waiting);
    auto info = ipp_job_info(*job);
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->state, 6) << "processing-stopped";
    // The commands the text gives work as written: the restart runs the job
    // again (this filter stops it again), the cancel ends it.
    ASSERT_TRUE(cups.tool("/usr/bin/lp", {"-i", n, "-H", "restart"}));
    ASSERT_TRUE(cups.tool("/usr/bin/cancel", {n}));
    int state_after = 0;
    for (int i = 0; i < 50 && state_after != 7; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        info = ipp_job_info(*job);
        ASSERT_TRUE(info && *info);
        state_after = (*info)->state;
    }
    EXPECT_EQ(state_after, 7) << "canceled";
    attention_pass(*state);
    EXPECT_FALSE(memory().roles.at(0).attention.has_value());
}

TEST_F(RolesFixture, AQueueRemovedWhileRefusingKeepsItsPinnedJobWaiting) {
    panel->answers.push_back(std::optional<PanelChoice>(choose(queue_a)));
    ASSERT_TRUE(configure_role_blocking(*state, Role::Main));
    Job pinned;
    pinned.id = "pinned";
    pinned.state = JobState::WaitingPrinter;
    pinned.target = JobTarget::Main;
    auto route = [&] {
        attention_pass(*state);
        MemoryState m = memory();
        return route_job(m.roles, route_context(m), std::nullopt, pinned);
    };

    ASSERT_TRUE(cups.reject(queue_a));
    EXPECT_EQ(route(), RouteDecision::wait(refusing_jobs_note(Role::Main, queue_a)));
    // Removed before the re-check: the probe finds no queue, and the job
    // waits for a missing printer instead of being sent to it.
    ASSERT_TRUE(cups.remove_queue(queue_a));
    EXPECT_EQ(route(), RouteDecision::wait("Printer utama: " + job_block_reason(RoleHealth::missing()).value()));
    EXPECT_EQ(memory().roles.at(0).health, RoleHealth::missing());
    // The re-check agrees.
    ASSERT_TRUE(refresh_role_bindings(*state));
    EXPECT_EQ(route(), RouteDecision::wait("Printer utama: " + job_block_reason(RoleHealth::missing()).value()));
}

// A queue refusing jobs, with a job pinned to its printer, is removed while
// the print system is being read: between the re-check's queue list and its
// reading of the queue's state (while the probe finds the queue gone), or
// between the probe's two questions. Neither reading may make the printer
// ready: the pinned job goes on waiting, for a missing printer, and is never
// handed over to fail.
TEST_F(RolesFixture, AQueueRemovedWhileItIsBeingReadNeverMakesItsPrinterReady) {
    panel->answers.push_back(std::optional<PanelChoice>(choose(queue_a)));
    ASSERT_TRUE(configure_role_blocking(*state, Role::Main));
    Job pinned;
    pinned.id = "pinned";
    pinned.state = JobState::WaitingPrinter;
    pinned.target = JobTarget::Main;
    auto route = [&] {
        MemoryState m = memory();
        return route_job(m.roles, route_context(m), std::nullopt, pinned);
    };
    const auto gone = RouteDecision::wait("Printer utama: " + job_block_reason(RoleHealth::missing()).value());
    const auto flag = [&](const char* name) { return (tmp / name).string(); };

    // lpstat, removing the queue when it is called with `when` (and waiting
    // for the test's go-ahead then), or cutting the probe's call in two.
    struct Case {
        const char* what;
        std::string script;
        bool recheck;
    };
    const Case cases[] = {
        {"removed during the re-check",
         "if [ \"$*\" = \"-p -a\" ]; then /usr/sbin/lpadmin -x " + queue_a + "; : > " + flag("removed") +
             "; while [ ! -e " + flag("go") + " ]; do sleep 0.05; done; fi\nexec /usr/bin/lpstat \"$@\"\n",
         true},
        {"removed between the probe's two questions",
         "if [ \"$*\" = \"-l -p " + queue_a + " -a " + queue_a + "\" ]; then /usr/bin/lpstat -l -p " + queue_a +
             "; /usr/sbin/lpadmin -x " + queue_a + "; exec /usr/bin/lpstat -a " + queue_a +
             "; fi\nexec /usr/bin/lpstat \"$@\"\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(cups.add_queue({.name = queue_a, .description = "Studio A"}));
        ASSERT_TRUE(cups.reject(queue_a));
        state->print_backend = make_cups_backend(panel);
        attention_pass(*state);
        ASSERT_EQ(route(), RouteDecision::wait(refusing_jobs_note(Role::Main, queue_a)));

        const auto script = tmp / "lpstat";
        {
            std::ofstream out(script);
            out << "#!/bin/sh\n" << c.script;
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::filesystem::remove(flag("removed"));
        std::filesystem::remove(flag("go"));
        state->print_backend = std::make_shared<CupsBackend>(CupsToolPaths{.lpstat = script.string()});
        if (c.recheck) {
            std::thread recheck([&] { EXPECT_TRUE(refresh_role_bindings(*state)); });
            while (!std::filesystem::exists(flag("removed"))) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // The probe finds the queue gone meanwhile, then the re-check reads on.
            attention_pass(*state);
            EXPECT_EQ(route(), gone);
            std::ofstream(flag("go")).close();
            recheck.join();
        } else {
            attention_pass(*state);
        }
        EXPECT_EQ(memory().roles.at(0).health, RoleHealth::missing());
        EXPECT_EQ(route(), gone);
    }
}

// Both printers' threads fetch their drivers' papers at the same time when
// two sheets start together; the thread build reports any shared state the
// fetch leaves unguarded.
TEST_F(RolesFixture, TwoPrintersFetchTheirPaperListsAtOnce) {
    auto fetch = [](const std::string& queue) {
        for (int i = 0; i < 20; ++i) {
            auto ppd = read_ppd(queue);
            ASSERT_TRUE(ppd) << ppd.error().message;
            EXPECT_FALSE(ppd->papers.empty());
        }
    };
    std::thread a(fetch, queue_a), b(fetch, queue_b);
    a.join();
    b.join();
}
