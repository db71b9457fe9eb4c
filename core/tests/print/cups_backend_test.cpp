// The CUPS backend against a private scheduler with file-backed queues.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/time.h"
#include "print/cups_backend.h"
#include "print/cups_connection.h"
#include "print/cups_ipp.h"
#include "support/cupsd.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::Cupsd;
using kestrova::testing::CupsQueueKind;
using kestrova::testing::SchedulerDown;
using kestrova::testing::SchedulerStopped;
using kestrova::testing::shared_cupsd;
using kestrova::testing::TempDir;
using ::testing::HasSubstr;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hands the backend a fixed document in place of a rendered photo.
class FixedRenderer : public SheetRenderer {
public:
    explicit FixedRenderer(std::string doc) : doc_(std::move(doc)) {}
    std::expected<RenderedSheet, PrintError> render_job(const RoleBinding& b, const Job&) override {
        seen_geometry = b.geometry;
        RenderedSheet s;
        s.document = doc_;
        s.format = "application/pdf";
        s.page_w_pt = 288;
        s.page_h_pt = 432;
        s.report = PrintReport{};
        s.report->raster_w_px = 1200;
        return s;
    }
    std::expected<RenderedSheet, PrintError> render_calibration(const RoleBinding&) override {
        RenderedSheet s;
        s.document = doc_;
        s.format = "application/pdf";
        return s;
    }
    Geometry seen_geometry;

private:
    std::string doc_;
};

const std::string kPdf = "%PDF-1.4\n1 0 obj <<>> endobj\n% sheet bytes \x01\x02\xff\n%%EOF\n";

class CupsBackendTest : public ::testing::Test {
protected:
    Cupsd& cups = shared_cupsd();
    CupsBackend backend;

    std::string add(CupsQueueKind kind = CupsQueueKind::PassThrough, std::string description = {},
                    std::optional<std::string> page_size = std::nullopt, bool with_ppd = true) {
        auto name = cups.unique_name("Photo");
        auto r = cups.add_queue({name, std::move(description), kind, std::move(page_size), with_ppd});
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return name;
    }

    RoleBinding bound(const std::string& queue, Role role = Role::Main) {
        auto b = backend.apply_paper_size(role, queue);
        EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
        return b.value_or(RoleBinding{});
    }

    // Asks until the job is no longer pending.
    SpoolerStatus settle(const std::string& queue, const std::string& ticket) {
        SpoolerStatus s;
        for (int i = 0; i < 200; ++i) {
            s = backend.spooler_job_status(queue, ticket).value();
            if (s.kind != SpoolerStatus::Kind::Pending) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return s;
    }

    Job job(std::string id = "8f1e2c3a-1b2c-4d5e-8f90-0123456789ab") {
        Job j;
        j.id = std::move(id);
        j.copies = 1;
        return j;
    }
};

}  // namespace

TEST_F(CupsBackendTest, ListsQueuesWithModelDeviceAndState) {
    auto photo = add(CupsQueueKind::PassThrough, "My Photo");
    auto raw = add(CupsQueueKind::PassThrough, {}, std::nullopt, /*with_ppd=*/false);
    auto paused = add();
    ASSERT_TRUE(cups.pause(paused));

    auto queues = backend.list_queues();
    ASSERT_TRUE(queues.has_value()) << queues.error().text();
    auto find = [&](const std::string& name) -> QueueInfo {
        for (auto& q : *queues)
            if (q.name == name) return q;
        ADD_FAILURE() << name << " not listed";
        return {};
    };
    EXPECT_EQ(find(photo), (QueueInfo{photo, "file://" + cups.output_path(photo).string(), "Kestrova Photo Test 300dpi",
                                      true}));
    EXPECT_EQ(find(raw).model, raw);  // no PPD: the queue's own name
    EXPECT_FALSE(find(paused).enabled);
}

TEST_F(CupsBackendTest, NoDestinationsIsAnEmptyList) {
    TempDir dir;
    kestrova::testing::write_text(dir / "lpstat", "#!/bin/sh\necho 'lpstat: No destinations added.' >&2\nexit 1\n");
    std::filesystem::permissions(dir / "lpstat", std::filesystem::perms::owner_all);
    CupsBackend empty(CupsToolPaths{(dir / "lpstat").string(), "/usr/bin/lpq", "/usr/bin/lpoptions"});
    auto queues = empty.list_queues();
    ASSERT_TRUE(queues.has_value()) << queues.error().text();
    EXPECT_TRUE(queues->empty());

    // Any other failure of lpstat -p is passed on.
    CupsBackend broken(CupsToolPaths{"/nonexistent/lpstat", "/usr/bin/lpq", "/usr/bin/lpoptions"});
    auto failed = broken.list_queues();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "EXEC_FAILED");
}

TEST_F(CupsBackendTest, PpdFetchedThroughTheScheduler) {
    auto q = add();
    auto ppd = read_ppd(q);
    ASSERT_TRUE(ppd.has_value()) << ppd.error().text();
    ASSERT_EQ(ppd->papers.size(), 4u);
    EXPECT_EQ(ppd->papers[1].name, "w288h432.Borderless");
    EXPECT_EQ(ppd->papers[1].borderless_scale, 1.02);
    EXPECT_EQ(ppd->papers[3].name, "A4");
    EXPECT_EQ(ppd->nick_name, "Kestrova Photo Test 300dpi");

    auto raw = add(CupsQueueKind::PassThrough, {}, std::nullopt, false);
    for (const std::string& name : {raw, std::string("-x"), cups.unique_name("Nope")}) {
        auto none = read_ppd(name);
        ASSERT_FALSE(none.has_value()) << name;
        EXPECT_EQ(none.error().code, "NO_PPD");
        EXPECT_THAT(none.error().message, HasSubstr("PPD untuk " + name + " tidak terbaca: "));
        EXPECT_THAT(none.error().message, HasSubstr(". Antrian driverless belum didukung."));
    }
}

TEST_F(CupsBackendTest, BindingFromQueueDefaultsAndItsGeometry) {
    auto q = add(CupsQueueKind::PassThrough, "Booth Printer", "A6");
    auto b = backend.apply_paper_size(Role::Second, q);
    ASSERT_TRUE(b.has_value()) << b.error().text();
    EXPECT_EQ(b->role, Role::Second);
    EXPECT_EQ(b->device_name, q);
    EXPECT_EQ(b->display_name, "Booth Printer");
    EXPECT_EQ(b->port, "file://" + cups.output_path(q).string());
    EXPECT_EQ(b->driver, "Kestrova Photo Test 300dpi");
    EXPECT_EQ(b->driver_version, "CUPS");
    EXPECT_EQ(b->paper_label, "A6");
    EXPECT_EQ(b->health, RoleHealth::ok());
    EXPECT_EQ(b->settings_bytes, b->settings.size());
    // A6 with 12 pt margins; the top margin is measured from the top of the sheet.
    EXPECT_NEAR(b->geometry.sheet_w_mm, 105.0, 0.01);
    EXPECT_NEAR(b->geometry.sheet_h_mm, 148.0, 0.01);
    EXPECT_NEAR(b->geometry.margin_x_mm, 12 / 72.0 * 25.4, 1e-9);
    EXPECT_NEAR(b->geometry.margin_y_mm, (419.53 - 407.53) / 72.0 * 25.4, 1e-9);
    EXPECT_NEAR(b->geometry.printable_w_mm, (285.64 - 12) / 72.0 * 25.4, 1e-9);
    EXPECT_EQ(b->geometry.dpi_x, 300);
    EXPECT_FALSE(b->geometry.borderless);

    // Without a PageSize option the PPD's default paper is taken.
    auto plain = add();
    EXPECT_EQ(bound(plain).paper_label, "4x6 in");

    // A queue without PPD has no paper to apply.
    auto raw = add(CupsQueueKind::PassThrough, {}, std::nullopt, false);
    auto none = backend.apply_paper_size(Role::Main, raw);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().code, "NO_PPD");
}

TEST_F(CupsBackendTest, RefreshGivesHealthOfTheQueueAndSettings) {
    auto q = add();
    RoleBinding b = bound(q);

    auto same = backend.resolve_binding(b);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->binding.health, RoleHealth::ok());
    EXPECT_EQ(same->match, (PaperMatch{"w288h432", "name", std::nullopt}));

    struct Case {
        std::string what;
        std::function<void(RoleBinding&)> change;
        RoleHealth want;
    };
    auto gone = add();
    auto paused = add();
    auto paused_reason = add();
    ASSERT_TRUE(cups.pause(paused));
    ASSERT_TRUE(cups.pause(paused_reason, "Kertas habis"));
    auto paused_blank = add();
    ASSERT_TRUE(cups.tool("/usr/sbin/cupsdisable", {"-r", "", paused_blank}));
    ASSERT_TRUE(cups.remove_queue(gone));
    const Case cases[] = {
        {"queue removed", [&](RoleBinding& x) { x.device_name = gone; }, RoleHealth::missing()},
        {"never saved", [](RoleBinding& x) { x.settings.clear(); },
         RoleHealth::devmode_stale("Setelan printer belum pernah disimpan — buka setelan sekali")},
        {"foreign settings", [](RoleBinding& x) { x.settings = "bplist00 archived by another program"; },
         RoleHealth::devmode_stale(
             "Setelan printer tersimpan tidak terbaca: expected value at line 1 column 1")},
        // cupsdisable without a reason still gives CUPS' own "Paused" line.
        {"paused", [&](RoleBinding& x) { x.device_name = paused; }, RoleHealth::offline("Paused")},
        {"paused with reason", [&](RoleBinding& x) { x.device_name = paused_reason; },
         RoleHealth::offline("Kertas habis")},
        // An empty reason: lpstat shows its "reason unknown" placeholder.
        {"paused with an empty reason", [&](RoleBinding& x) { x.device_name = paused_blank; },
         RoleHealth::offline("Antrian dijeda di CUPS")},
    };
    for (const auto& c : cases) {
        RoleBinding x = b;
        x.updated_at_ms = 1;
        c.change(x);
        const auto asked = static_cast<std::int64_t>(now_ms());
        auto r = backend.refresh_binding(x);
        ASSERT_TRUE(r.has_value()) << c.what;
        EXPECT_EQ(r->health, c.want) << c.what;
        // Every answered check moves the binding's time, whatever it found.
        EXPECT_GE(r->updated_at_ms, asked) << c.what;
        if (c.want.kind == RoleHealth::Kind::Missing || c.want.kind == RoleHealth::Kind::DevmodeStale) {
            // Only the health and the time change; the rest of the binding is kept as it was.
            RoleBinding kept = x;
            kept.health = c.want;
            kept.updated_at_ms = r->updated_at_ms;
            EXPECT_EQ(*r, kept) << c.what;
        }
    }
}

TEST_F(CupsBackendTest, DisabledQueueWithoutReasonLine) {
    // CUPS always writes a reason line; a queue listed disabled without one
    // still reads as paused.
    TempDir dir;
    kestrova::testing::write_text(dir / "lpstat",
                                  "#!/bin/sh\n"
                                  "case \"$*\" in\n"
                                  "  '-p -a') echo 'printer Quiet disabled since Mon Dec 14 15:03:11 2026 -' ;;\n"
                                  "  '-l -p') printf 'printer Quiet disabled since Mon -\\n\\tDescription: Quiet\\n' ;;\n"
                                  "  *) exit 1 ;;\n"
                                  "esac\n");
    std::filesystem::permissions(dir / "lpstat", std::filesystem::perms::owner_all);
    CupsBackend fake(CupsToolPaths{(dir / "lpstat").string(), "/usr/bin/lpq", "/usr/bin/lpoptions"});
    RoleBinding b = bound(add());
    b.device_name = "Quiet";
    auto r = fake.refresh_binding(b);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->health, RoleHealth::offline("Antrian dijeda di CUPS"));
    EXPECT_EQ(r->driver, "Quiet");  // no PPD for it: the queue name
}

TEST_F(CupsBackendTest, PrintedBytesArriveAndTheJobCompletes) {
    auto q = add();
    RoleBinding b = bound(q);
    auto renderer = std::make_shared<FixedRenderer>(kPdf);
    backend.set_sheet_renderer(renderer);

    auto out = backend.print_job(b, job());
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_THAT(out->spooler_ticket, ::testing::MatchesRegex("[0-9]+"));
    EXPECT_EQ(out->printed_device_name, q);
    EXPECT_EQ(out->printed_geometry, b.geometry);
    ASSERT_TRUE(out->print_report.has_value());
    EXPECT_EQ(out->print_report->raster_w_px, 1200u);
    EXPECT_EQ(out->print_report->page_h_pt, 432.0);
    EXPECT_EQ(out->print_report->ppd_paper, "w288h432");
    EXPECT_EQ(out->print_report->ppd_matched_by, "name");

    EXPECT_EQ(settle(q, out->spooler_ticket), SpoolerStatus::completed());
    EXPECT_EQ(slurp(cups.output_path(q)), kPdf);

    // The calibration sheet goes the same way, without a report.
    auto cal = backend.print_calibration_sheet(b);
    ASSERT_TRUE(cal.has_value()) << cal.error().text();
    EXPECT_FALSE(cal->print_report.has_value());
    EXPECT_EQ(settle(q, cal->spooler_ticket), SpoolerStatus::completed());
}

TEST_F(CupsBackendTest, PrintRefusals) {
    auto q = add();
    RoleBinding b = bound(q);
    backend.set_sheet_renderer(std::make_shared<FixedRenderer>(kPdf));

    // A role whose settings are refused does not print.
    RoleBinding stale = b;
    stale.display_name = "Booth";
    stale.settings.clear();
    auto blocked = backend.print_job(stale, job());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error().code, "ROLE_UNAVAILABLE");
    EXPECT_EQ(blocked.error().message,
              "Booth: setelan printer ditolak driver (Setelan printer belum pernah disimpan — buka setelan sekali) — "
              "buka Setelan printer sekali lagi");

    // A queue that is enabled but refuses jobs is a stopped queue for the
    // re-check, and the sheet it refuses is surely not sent: its own code,
    // told in the operator's words, CUPS's own text kept as the detail.
    ASSERT_TRUE(cups.reject(q));
    auto rechecked = backend.refresh_binding(b);
    ASSERT_TRUE(rechecked.has_value());
    EXPECT_EQ(rechecked->health, RoleHealth::offline("Antrian tidak menerima cetakan baru di CUPS"));
    EXPECT_TRUE(queue_refuses_jobs(rechecked->health));
    auto refused = backend.print_job(b, job());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "QUEUE_NOT_ACCEPTING");
    EXPECT_EQ(refused.error().message,
              "Antrian \"" + q + "\" tidak menerima cetakan baru di CUPS. Terima lagi cetakan di antrian itu (cupsaccept " +
                  q + "). Rincian dari CUPS: Destination \"" + q + "\" is not accepting jobs.");
    EXPECT_FALSE(refused.error().uncertain);

    // With a reason of its own, the reason is the detail's tail; accepted again, it is ready.
    ASSERT_TRUE(cups.tool("/usr/sbin/cupsreject", {"-r", "Ganti pita", q}));
    auto with_reason = backend.refresh_binding(b);
    ASSERT_TRUE(with_reason.has_value());
    EXPECT_EQ(with_reason->health, RoleHealth::offline("Antrian tidak menerima cetakan baru di CUPS: Ganti pita"));
    // The reason cleared: lpstat's "reason unknown" placeholder is no reason.
    ASSERT_TRUE(cups.tool("/usr/sbin/cupsreject", {"-r", "", q}));
    auto cleared = backend.refresh_binding(b);
    ASSERT_TRUE(cleared.has_value());
    EXPECT_EQ(cleared->health, RoleHealth::offline("Antrian tidak menerima cetakan baru di CUPS"));
    ASSERT_TRUE(cups.tool("/usr/sbin/cupsaccept", {q}));
    auto accepted = backend.refresh_binding(b);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(accepted->health, RoleHealth::ok());

    // A document CUPS refuses for what it is fails the sheet, not cut and not
    // sent again; its CUPS job, whose number was told before the document
    // went out, is cancelled.
    SubmitRequest odd;
    odd.queue = q;
    odd.title = "odd-format";
    odd.format = "application/x-kestrova-unknown";
    odd.document = kPdf;
    std::optional<std::uint32_t> told;
    odd.created = [&](std::uint32_t number) {
        told = number;
        return true;
    };
    auto odd_format = submit_document(odd);
    ASSERT_FALSE(odd_format.has_value());
    EXPECT_EQ(odd_format.error().code, "PRINT_OPERATION_FAILED");
    EXPECT_THAT(odd_format.error().message, HasSubstr("CUPS tidak menerima cetakan ke antrian \"" + q + "\""));
    EXPECT_FALSE(odd_format.error().cut);
    EXPECT_FALSE(odd_format.error().uncertain);
    ASSERT_TRUE(told);
    auto odd_job = ipp_job_info(*told);
    ASSERT_TRUE(odd_job && *odd_job);
    EXPECT_GE((*odd_job)->state, 7) << "CUPS job " << *told;
}

// A scheduler that is stopped takes connections and answers nothing: the
// tools wait and libcups' own queue lookup waits for minutes. Every call
// ends within its limit and says the print system did not answer; only a
// queue CUPS says it does not have is a missing printer.
TEST_F(CupsBackendTest, ASchedulerThatDoesNotAnswerIsNotAMissingPrinter) {
    using namespace std::chrono_literals;
    struct Limits {
        CupsTimeouts saved = cups_timeouts();
        Limits() { set_cups_timeouts({1000ms, 1500ms}); }
        ~Limits() { set_cups_timeouts(saved); }
    } limits;
    CupsBackend quick(CupsToolPaths{.limit = 1500ms});
    quick.set_sheet_renderer(std::make_shared<FixedRenderer>(kPdf));
    auto q = add();
    RoleBinding b = bound(q);
    b.display_name = "Booth";
    auto sheet = [](const std::string& queue) {
        SubmitRequest r;
        r.queue = queue;
        r.title = "silent-scheduler";
        r.format = "application/pdf";
        r.document = kPdf;
        return r;
    };

    // A queue CUPS does not have: missing, told with the console's button.
    auto gone = add();
    RoleBinding gone_b = b;
    gone_b.device_name = gone;
    ASSERT_TRUE(cups.remove_queue(gone));
    auto refreshed = quick.refresh_binding(gone_b);
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text();
    EXPECT_EQ(refreshed->health, RoleHealth::missing());
    auto not_there = quick.print_job(gone_b, job());
    ASSERT_FALSE(not_there.has_value());
    EXPECT_EQ(not_there.error().text(), std::string("ROLE_UNAVAILABLE: Booth: ") + kPrinterGoneJobReason);
    auto unknown = submit_document(sheet(gone));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().text(), "PRINT_OPERATION_FAILED: CUPS tidak mengenal antrian \"" + gone +
                                          "\". Pilih lagi printer untuk peran ini. Rincian dari CUPS: The printer or "
                                          "class does not exist.");

    // The same printer while the scheduler is stopped: no answer, in time.
    struct Case {
        const char* what;
        std::function<std::optional<PrintError>()> call;
        const char* code;
    };
    const Case cases[] = {
        {"re-check of the binding",
         [&] { auto r = quick.refresh_binding(b); return r ? std::nullopt : std::optional(r.error()); }, "EXEC_FAILED"},
        {"hand-over", [&] { auto r = quick.print_job(b, job()); return r ? std::nullopt : std::optional(r.error()); },
         "EXEC_FAILED"},
        {"creating the CUPS job",
         [&] { auto r = submit_document(sheet(q)); return r ? std::nullopt : std::optional(r.error()); },
         "PRINT_OPERATION_FAILED"},
    };
    {
        SchedulerStopped stopped(cups);
        for (const auto& c : cases) {
            const auto start = std::chrono::steady_clock::now();
            auto error = c.call();
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_TRUE(error.has_value()) << c.what;
            EXPECT_EQ(error->code, c.code) << c.what;
            EXPECT_THAT(error->message, ::testing::StartsWith(std::string(kSpoolerNoAnswerMessage) + ". Rincian: "))
                << c.what;
            EXPECT_FALSE(error->uncertain) << c.what;
            EXPECT_LT(took, 6s) << c.what;
        }
    }
    // Going again, the printer prints as before.
    auto printed = quick.print_job(b, job());
    ASSERT_TRUE(printed.has_value()) << printed.error().text();
    EXPECT_EQ(settle(q, printed->spooler_ticket), SpoolerStatus::completed());
}

// A scheduler frozen past the probe's limit, or not running at all, is one
// condition: every probe tells it within the limit, for a queue that is there
// and for one that was removed alike, and a re-check fails as unanswered
// instead of calling the printer missing. Once CUPS answers, the next probe
// reads the queue as before.
TEST_F(CupsBackendTest, ASilentOrStoppedSchedulerIsNotAMissingQueue) {
    using namespace std::chrono_literals;
    CupsBackend quick(CupsToolPaths{.limit = 1500ms, .probe_limit = 1000ms});
    auto q = add();
    RoleBinding b = bound(q);
    auto gone = add();
    RoleBinding gone_b = b;
    gone_b.device_name = gone;
    ASSERT_TRUE(cups.remove_queue(gone));
    ASSERT_EQ(quick.probe_queue(gone_b).queue_health, RoleHealth::missing()) << "CUPS answers: the queue is gone";

    struct Case {
        const char* what;
        std::function<std::shared_ptr<void>()> down;
    };
    const Case cases[] = {
        {"frozen", [&] { return std::make_shared<SchedulerStopped>(cups); }},
        {"not running", [&] { return std::make_shared<SchedulerDown>(cups); }},
    };
    const QueueProbe silent{attention_spooler_silent(), std::nullopt, {}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto down = c.down();
            for (const RoleBinding& x : {b, gone_b}) {
                const auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(quick.probe_queue(x), silent) << x.device_name;
                EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << x.device_name;
            }
            auto refreshed = quick.refresh_binding(b);
            ASSERT_FALSE(refreshed.has_value()) << "health " << static_cast<int>(refreshed->health.kind);
            EXPECT_TRUE(refreshed.error().unanswered);
            EXPECT_THAT(refreshed.error().message, ::testing::StartsWith(kSpoolerNoAnswerMessage));
        }
        EXPECT_EQ(quick.probe_queue(b), (QueueProbe{std::nullopt, RoleHealth::ok(), {}}));
    }
}

TEST_F(CupsBackendTest, CompletedCanceledAndAbortedAreToldApart) {
    backend.set_sheet_renderer(std::make_shared<FixedRenderer>(kPdf));
    auto ok = add();
    auto held = add();
    auto failing = add(CupsQueueKind::FailingBackend);

    auto completed = backend.print_job(bound(ok), job());
    ASSERT_TRUE(completed.has_value()) << completed.error().text();

    // A paused queue keeps the job pending until it is cancelled.
    RoleBinding held_binding = bound(held);
    ASSERT_TRUE(cups.pause(held));
    auto cancelled = backend.print_job(held_binding, job());
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().text();
    EXPECT_EQ(backend.spooler_job_status(held, cancelled->spooler_ticket), SpoolerStatus::pending());
    ASSERT_TRUE(cups.cancel(static_cast<std::uint32_t>(std::stoul(cancelled->spooler_ticket))));

    auto aborted = backend.print_job(bound(failing), job());
    ASSERT_TRUE(aborted.has_value()) << aborted.error().text();

    EXPECT_EQ(settle(ok, completed->spooler_ticket), SpoolerStatus::completed());
    EXPECT_EQ(settle(held, cancelled->spooler_ticket), SpoolerStatus::canceled());
    EXPECT_EQ(settle(failing, aborted->spooler_ticket), SpoolerStatus::failed()) << cups.error_log();

    // All three share one alert in the completed listing: only the IPP state tells them apart.
    for (auto& [queue, ticket] : {std::pair{ok, completed->spooler_ticket}, std::pair{held, cancelled->spooler_ticket},
                                  std::pair{failing, aborted->spooler_ticket}}) {
        auto info = ipp_job_info(static_cast<std::uint32_t>(std::stoul(ticket)));
        ASSERT_TRUE(info.has_value() && info->has_value());
        EXPECT_EQ((*info)->queue, queue);
    }
}

TEST_F(CupsBackendTest, TicketsThatAreGoneOrUnreadable) {
    auto q = add();
    EXPECT_EQ(backend.spooler_job_status(q, "4000000"), SpoolerStatus::gone());
    EXPECT_EQ(backend.spooler_job_status(q, "title:never-seen-title"), SpoolerStatus::gone());
    for (const char* bad : {"", "+", "-", "42x", "4294967296", "title", "titl:x"})
        EXPECT_EQ(backend.spooler_job_status(q, bad), SpoolerStatus::no_answer()) << bad;

    // Tools that cannot run give no answer for either kind of ticket.
    CupsBackend no_tools(CupsToolPaths{"/nonexistent/lpstat", "/nonexistent/lpq", "/nonexistent/lpoptions"});
    EXPECT_EQ(no_tools.spooler_job_status(q, "42"), SpoolerStatus::no_answer());
    EXPECT_EQ(no_tools.spooler_job_status(q, "title:abc"), SpoolerStatus::no_answer());
}

TEST_F(CupsBackendTest, TitleTicketFollowsTheJobSeenInLpq) {
    auto q = add();
    ASSERT_TRUE(cups.pause(q));
    TempDir dir;
    kestrova::testing::write_text(dir / "doc.pdf", kPdf);
    const std::string title = "3c0ffee0-aaaa-4bbb-8ccc-0123456789ab";
    auto id = cups.submit(q, dir / "doc.pdf", title, {"copies=2"});
    ASSERT_TRUE(id.has_value()) << id.error();

    // Seen in lpq (as "2 copies of <title cut>"): pending, number remembered.
    EXPECT_EQ(backend.spooler_job_status(q, "title:" + title), SpoolerStatus::pending());
    ASSERT_TRUE(cups.resume(q));
    // Once it left the queue, the remembered number gives its outcome, once.
    SpoolerStatus s = settle(q, "title:" + title);
    EXPECT_EQ(s, SpoolerStatus::completed());
    EXPECT_EQ(backend.spooler_job_status(q, "title:" + title), SpoolerStatus::gone());
}

TEST_F(CupsBackendTest, PausedMediaEmptyAndOfflinePrintersNeedAttention) {
    backend.set_sheet_renderer(std::make_shared<FixedRenderer>(kPdf));
    auto ok = add();
    auto paused = add();
    auto empty = add(CupsQueueKind::MediaEmpty);
    auto offline = add(CupsQueueKind::Offline);
    auto refusing = add();
    ASSERT_TRUE(cups.pause(paused));
    ASSERT_TRUE(cups.reject(refusing));

    // The media-empty report stays on the printer after the job.
    auto printed = backend.print_job(bound(empty), job());
    ASSERT_TRUE(printed.has_value()) << printed.error().text();
    settle(empty, printed->spooler_ticket);
    // The offline report holds while the job waits for the printer.
    auto waiting = backend.print_job(bound(offline), job());
    ASSERT_TRUE(waiting.has_value()) << waiting.error().text();

    auto code = [&](const std::string& q) {
        RoleBinding b;
        b.device_name = q;
        auto a = backend.printer_attention(b);
        return a ? a->code : std::string("none");
    };
    EXPECT_EQ(code(ok), "none");
    EXPECT_EQ(code(paused), "paused");
    EXPECT_EQ(code(refusing), "attention");
    EXPECT_EQ(code(empty), "attention");
    std::string offline_code;
    for (int i = 0; i < 100 && offline_code != "offline"; ++i) {
        offline_code = code(offline);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(offline_code, "offline");
    ASSERT_TRUE(cups.cancel(static_cast<std::uint32_t>(std::stoul(waiting->spooler_ticket))));
    EXPECT_EQ(code(cups.unique_name("Nope")), "none");  // lpstat fails: nothing reported
}

TEST_F(CupsBackendTest, TheProbeReadsTheQueuesOwnStateAsTheRefreshDoes) {
    auto ok = add();
    auto paused = add();
    auto refusing = add();
    auto cleared = add();
    auto gone = add();
    ASSERT_TRUE(cups.pause(paused, "Kertas habis"));
    ASSERT_TRUE(cups.tool("/usr/sbin/cupsreject", {"-r", "Ganti pita", refusing}));
    // A reason given once, then cleared.
    ASSERT_TRUE(cups.tool("/usr/sbin/cupsreject", {"-r", "Ganti pita", cleared}));
    ASSERT_TRUE(cups.tool("/usr/sbin/cupsreject", {"-r", "", cleared}));
    ASSERT_TRUE(cups.remove_queue(gone));
    const std::pair<std::string, std::optional<RoleHealth>> cases[] = {
        {ok, RoleHealth::ok()},
        {paused, RoleHealth::offline("Kertas habis")},
        {refusing, RoleHealth::offline("Antrian tidak menerima cetakan baru di CUPS: Ganti pita")},
        {cleared, RoleHealth::offline("Antrian tidak menerima cetakan baru di CUPS")},
        {gone, RoleHealth::missing()},
    };
    for (const auto& [queue, health] : cases) {
        RoleBinding b;
        b.device_name = queue;
        auto probe = backend.probe_queue(b);
        EXPECT_EQ(probe.queue_health, health) << queue;
        EXPECT_EQ(probe.attention, backend.printer_attention(b)) << queue;
        if (health && health->kind != RoleHealth::Kind::Missing) {
            RoleBinding x = bound(ok);
            x.device_name = queue;
            EXPECT_EQ(backend.refresh_binding(x)->health, *health) << queue << ": the re-check agrees";
        }
    }
    // A tool that cannot run tells nothing about the queue.
    CupsBackend broken(CupsToolPaths{"/nonexistent/lpstat", "/usr/bin/lpq", "/usr/bin/lpoptions"});
    RoleBinding b;
    b.device_name = ok;
    EXPECT_EQ(broken.probe_queue(b), QueueProbe{});
}

TEST_F(CupsBackendTest, QueueNameStartingWithDashNeverReachesACommandLine) {
    // Every tool records its arguments: none may be called with a refused name.
    TempDir dir;
    auto log = dir / "calls.log";
    const std::string script = "#!/bin/sh\necho \"$0 $*\" >> '" + log.string() + "'\nexit 1\n";
    for (const char* tool : {"lpstat", "lpq", "lpoptions"}) {
        kestrova::testing::write_text(dir / tool, script);
        std::filesystem::permissions(dir / tool, std::filesystem::perms::owner_all);
    }
    CupsBackend spy(CupsToolPaths{(dir / "lpstat").string(), (dir / "lpq").string(), (dir / "lpoptions").string()});
    for (const std::string& name : {std::string("-h"), std::string("--help"), std::string("-W all")}) {
        RoleBinding b;
        b.device_name = name;
        EXPECT_EQ(spy.printer_attention(b), std::nullopt);
        EXPECT_EQ(spy.spooler_job_status(name, "42"), SpoolerStatus::no_answer());
        EXPECT_EQ(spy.spooler_job_status(name, "title:x"), SpoolerStatus::no_answer());
        EXPECT_EQ(lpoptions_value(spy.tools(), name, "device-uri"), std::nullopt);
        EXPECT_EQ(read_ppd(name).error().code, "NO_PPD");
        EXPECT_FALSE(spy.apply_paper_size(Role::Main, name).has_value());
    }
    EXPECT_FALSE(std::filesystem::exists(log)) << slurp(log);

    // A well-formed name does reach the tools (the spy works).
    RoleBinding b;
    b.device_name = "Photo";
    spy.printer_attention(b);
    EXPECT_EQ(slurp(log), (dir / "lpstat").string() + " -l -p Photo -a Photo\n");
}

namespace {

// A print panel that answers what the test scripted.
class ScriptedPanel : public PrintPanel {
public:
    std::optional<std::string> default_printer() override { return std::nullopt; }
    std::expected<std::optional<PanelChoice>, std::string> run(const std::optional<PrintSettings>& current,
                                                               const std::optional<std::string>&) override {
        shown = current;
        return answer;
    }
    std::expected<std::optional<PanelChoice>, std::string> answer;
    std::optional<PrintSettings> shown;
};

}  // namespace

TEST_F(CupsBackendTest, ChoosingAPrinterThroughThePanel) {
    auto q = add(CupsQueueKind::PassThrough, "Booth Printer");
    RoleBinding current = bound(q);
    auto panel = std::make_shared<ScriptedPanel>();
    backend.set_print_panel(panel);

    auto chosen = unarchive_print_settings(current.settings).value();
    chosen.copies = 2;
    panel->answer = std::optional<PanelChoice>{PanelChoice{chosen, q}};
    auto b = backend.choose_printer(Role::Main, current);
    ASSERT_TRUE(b.has_value()) << b.error().text();
    ASSERT_TRUE(b->has_value());
    EXPECT_EQ((*b)->device_name, q);
    EXPECT_EQ((*b)->copies_in_driver, 2);
    EXPECT_EQ(panel->shown, unarchive_print_settings(current.settings).value());  // opened with the saved settings

    // Cancelled: nothing changes.
    panel->answer = std::optional<PanelChoice>{};
    auto cancelled = backend.choose_printer(Role::Main, current);
    ASSERT_TRUE(cancelled.has_value());
    EXPECT_FALSE(cancelled->has_value());

    // A printer that is not a queue here.
    chosen.printer_name = "Ghost";
    panel->answer = std::optional<PanelChoice>{PanelChoice{chosen, std::string("Ghost_Queue")}};
    auto missing = backend.choose_printer(Role::Main, std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, "QUEUE_NOT_FOUND");
    EXPECT_THAT(missing.error().message, ::testing::StartsWith("\"Ghost\" (antrean CUPS: Ghost_Queue) tidak ditemukan"));
    EXPECT_THAT(missing.error().message, HasSubstr(" Printer yang terpasang: "));
    EXPECT_THAT(missing.error().message, HasSubstr("Booth Printer"));
    // On Linux the texts name what is really there: CUPS and this computer.
    for (std::string_view text : {std::string_view(missing.error().message), std::string_view(kQueuePausedDetail),
                                  std::string_view(kSpoolerUncertainMessage)}) {
        EXPECT_THAT(std::string(text), ::testing::Not(::testing::ContainsRegex("macOS|Mac |Mac\\.|NSPrint"))) << text;
    }
    EXPECT_THAT(missing.error().message, HasSubstr("tidak ditemukan di daftar printer komputer ini"));

    // Saved settings that cannot be read keep the panel closed.
    RoleBinding stale = current;
    stale.settings = "not a record";
    auto refused = backend.choose_printer(Role::Main, stale);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "PANEL_FAILED");
}
