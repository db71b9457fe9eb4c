// The print thread: its "[PRINT JOB]" block, the stored result of each kind of
// hand-over, and result storage that waits out a failing database.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/time.h"
#include "pipeline/print_thread.h"
#include "pipeline/print_road_fixture.h"
#include "state/warnings.h"

using namespace kestrova;
using namespace kestrova::testing;

namespace {

// Reads the whole print-jobs log under the data directory; the tests only search it with find, so
// a log with no block for a job counts as not logged.
std::string read_log(const std::filesystem::path& data_dir) {
    std::ifstream in(data_dir / "logs" / "print-jobs.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Builds a Spooling job "j" with a frame in millimetres and a source size in pixels; the default
// 1200 × 1800 px is 4 × 6 inches at 300 px per inch, the same 2:3 portrait shape as a 101.6 ×
// 152.4 mm frame.
Job framed(double fw, double fh, int sw = 1200, int sh = 1800) {
    Job j = make_job("j", JobState::Spooling);
    j.frame_w_mm = fw;
    j.frame_h_mm = fh;
    j.source_w = sw;
    j.source_h = sh;
    return j;
}

// A 4 × 6 inch sheet (101.6 × 152.4 mm) upright, and the same sheet turned; the bordered case
// below copies kPortrait and only clears borderless.
const Geometry kPortrait{101.6, 152.4, 101.6, 152.4, 0, 0, 300, 300, true};
const Geometry kLandscape{152.4, 101.6, 152.4, 101.6, 0, 0, 300, 300, true};

}  // namespace

// Worked case: a 4000 × 3000 px photo (4:3) on a 2:3 portrait sheet keeps only (2/3)/(4/3) = 50%
// of its width when filled, hence "trim 50%"; on a bordered sheet no such line is expected. A
// 101.6 × 152.4 frame on the turned 152.4 × 101.6 sheet gives no line, while a 50.8 mm strip on it
// is warned about.
TEST(PrintWarningLines, StripFrameShapeAndPagination) {
    PrintReport two_pages;
    two_pages.pages = 2;
    Geometry bordered = kPortrait;
    bordered.borderless = false;
    struct Case {
        const char* name;
        Job job;
        Geometry sheet;
        std::optional<PrintReport> report;
        std::vector<std::string> lines;
    } cases[] = {
        {"strip on its sheet", framed(50.8, 152.4, 4000, 3000), kPortrait, {},
         {"Strip layout: a 50.8 × 152.4 mm strip centred on the 101.6 × 152.4 mm sheet"}},
        {"strip frame on a turned sheet", framed(50.8, 152.4, 1800, 1200), kLandscape, {},
         {"[PRINT WARNING] Frame 50.8 × 152.4 mm is not the loaded paper 152.4 × 101.6 mm"}},
        {"frame turned against the sheet", framed(101.6, 152.4, 1800, 1200), kLandscape, {}, {}},
        {"photo of another shape, borderless", framed(101.6, 152.4, 4000, 3000), kPortrait, {},
         {"[PRINT WARNING] Image 4000 × 3000 px is not the paper's shape (a fill would trim 50%); fitted whole"}},
        {"photo of another shape, bordered", framed(101.6, 152.4, 4000, 3000), bordered, {}, {}},
        {"two pages", framed(101.6, 152.4), kPortrait, two_pages,
         {"[PRINT WARNING] Unexpected pagination detected: 2 pages for one sheet"}},
    };
    // The whole vector is compared, so an empty expectation means no line at all, not merely no
    // warning line.
    for (const auto& c : cases) EXPECT_EQ(print_warning_lines(c.job, c.sheet, c.report), c.lines) << c.name;
}

// The expected block shows the conversions: 288 × 432 pt is 4 × 6 in at 72 pt per inch, so 101.6 ×
// 152.4 mm; a fill trim of 0.0217 prints as 2.2%; the y offset of -20.25 prints to one decimal.
TEST(PrintJobBlock, ExplainsWhatWasAskedResolvedAndDone) {
    Job job = framed(101.6, 152.4, 1200, 1800);
    job.id = "5a1c";
    job.client_job_id = "tab\nlet";  // tablet text never starts a line of its own
    job.device_name = "Photo_1";  // placed: the queue's name
    job.sender_name = "Booth\tB";
    job.output_intent = "print";
    // The 2.0 in the sender sheet is what the block reports as a 2.0 mm bleed baked in by the
    // tablet.
    job.sender = SenderSheet{"NATIVE_SINGLE_STRIP", 2.0, std::nullopt, std::nullopt};
    RoleBinding b = binding(Role::Second, "Photo_1");
    b.paper_label = "4x6 in";

    PrintOutcome out;
    out.spooler_ticket = "42";
    PrintReport r;
    r.pages = 1;
    r.page_w_pt = 288;
    r.page_h_pt = 432;
    r.raster_w_px = 1200;
    r.raster_h_px = 1800;
    r.raster_dpi = 300;
    // The photo is 40.5 px taller than the 1800 px raster, overhanging 20.25 px above and below;
    // 40.5 / 1840.5 is the 2.2% trimmed to fill.
    r.photo_rect_px = {0, -20.25, 1200, 1840.5};
    r.scale = 1.0;
    r.filled = true;
    r.fill_trim = 0.0217;
    r.ppd_paper = "w288h432";
    r.ppd_matched_by = "name";
    // A driver scale of 1.04 enlarges the page by 4%, which the block reports as (1.04 − 1) / 2 =
    // 2.0% cropped at each edge.
    r.driver_borderless_scale = 1.04;
    out.print_report = r;

    EXPECT_EQ(print_job_block(job, b, out),
              "[PRINT JOB] job 5a1c · client tab\\nlet · from Booth\\tB\n"
              "Layout: NATIVE_SINGLE_STRIP\n"
              "Duplicate: no — one 2×6 strip\n"
              "Source pixel size: 1200 × 1800 px\n"
              "Render scale: 300 px per inch across the requested frame; raster 300 dpi\n"
              "Expected paper: 101.6 × 152.4 mm, print\n"
              "Expected physical size: 101.6 × 152.4 mm\n"
              "Resolved printer paper: 4x6 in on Photo_1 Printer\n"
              "Resolved physical size: 101.6 × 152.4 mm\n"
              "Printable area: 101.6 × 152.4 mm, margins 0.0 / 0.0 mm, borderless\n"
              "PDF page count: 1\n"
              "PDF MediaBox: 0 0 288.00 432.00 pt (101.6 × 152.4 mm)\n"
              "Final scale factor: 1.0000 raster px per source px\n"
              "Final render rect: x 0.0 y -20.2 w 1200.0 h 1840.5 px in a 1200 × 1800 px raster (filled, trims 2.2% to fill)\n"
              "Bleed: 2.0 mm, offset 0.0 / 0.0 mm — baked into the pixels by the tablet\n"
              "Orientation: image portrait, paper portrait\n"
              "Printer: Photo_1 (Printer kedua)\n"
              "Paper matching source: measured by the operating system; driver entry w288h432 (matched by name)\n"
              "Driver borderless scale: 1.04 (the printer enlarges and crops about 2.0% an edge by itself)\n"
              "Result: spoolerAccepted (spooler job 42)");

    // A failure: nothing was measured, and the code shows in the result line.
    std::expected<PrintOutcome, PrintError> failed = std::unexpected(PrintError::make(kDecodeFailed, "rusak"));
    // With the sender sheet gone, the layout, duplicate and bleed lines fall back to their
    // not-reported wording.
    job.sender.reset();
    job.sender_name.clear();  // no name kept and no tablet paired
    const std::string block = print_job_block(job, b, failed);
    // Each fragment but two begins with a newline, so it must start its own line rather than match
    // inside another.
    for (const char* line : {"· from Tablet\n", "\nLayout: not reported by the sender\n", "\nDuplicate: unknown\n",
                             "\nPDF page count: not measured on this platform\n",
                             "\nFinal render rect: not measured on this platform\n",
                             "\nBleed: not reported by the sender\n", "driver entry none\n",
                             "\nResult: DECODE_FAILED: rusak"})
        EXPECT_NE(block.find(line), std::string::npos) << line;
}

class PrintThread : public PrintRoadTest {
protected:
    // Stores and holds in memory a Spooling main-role job created 5 s ago with a timeline of 812
    // and 95 ms; those 5 s are why the waited time below is at least 5000 ms. Without a binding
    // the task carries no printer at all.
    PrintTask task(bool with_binding = true, std::string id = "job-1") {
        Job j = make_job(std::move(id), JobState::Spooling, static_cast<std::int64_t>(now_ms()) - 5000);
        j.role = Role::Main;
        j.timeline = JobTimeline{812, 95, std::nullopt, std::nullopt};
        add_job(j);
        return PrintTask{j, with_binding ? std::optional(binding(Role::Main, "Photo")) : std::nullopt, state};
    }
};

TEST_F(PrintThread, EachKindOfHandOverIsStoredWithItsState) {
    struct Case {
        const char* name;
        // A null result leaves the backend's scripted acceptance, which hands back spooler ticket
        // "101".
        std::optional<std::expected<PrintOutcome, PrintError>> result;  // none: the scripted acceptance
        bool with_binding;
        JobState state;
        std::optional<std::string> error;
        bool logged;
    } cases[] = {
        {"accepted", std::nullopt, true, JobState::SpoolerAccepted, std::nullopt, true},
        {"refused", std::unexpected(PrintError::make(kPrintOperationFailed, "ditolak")), true, JobState::Failed,
         "ditolak", true},
        {"uncertain", std::unexpected(PrintError::make(kSpoolerUncertain, "tidak pasti")), true,
         JobState::UnknownAfterSend, "tidak pasti", true},
        {"no binding", std::nullopt, false, JobState::Failed, "Printer tidak lagi tersedia", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own job id, so the rows of earlier cases in the same fixture cannot
        // be confused with this one.
        const std::string id = "job-" + std::to_string(++n);
        // The backend result must be set before the thread runs, since print_thread reads it
        // during the hand-over.
        backend->print_result = c.result;
        PrintTask t = task(c.with_binding, id);
        print_thread(t);

        Job stored = stored_job(*state, id);
        EXPECT_EQ(stored.state, c.state);
        EXPECT_EQ(stored.error, c.error);
        ASSERT_TRUE(stored.finished_at_ms);
        ASSERT_TRUE(stored.timeline);
        EXPECT_EQ(stored.timeline->upload_ms, 812);
        EXPECT_EQ(stored.timeline->verify_ms, 95);
        EXPECT_GE(*stored.timeline->waited_ms, 5000);
        EXPECT_EQ(memory_job(id)->state, c.state);
        EXPECT_EQ(read_log(state->data_dir).find("[PRINT JOB] job " + id + " ") != std::string::npos, c.logged);

        // Only an accepted hand-over records its acceptance time in the lanes, and that time
        // equals the stored finish time.
        auto lanes = state->lanes.lock();
        EXPECT_EQ((*lanes)->accepted_at.contains(id), c.state == JobState::SpoolerAccepted);
        if (c.state == JobState::SpoolerAccepted) {
            EXPECT_EQ(stored.spooler_ticket, "101");
            EXPECT_EQ(stored.printed_device_name, "Photo");
            EXPECT_EQ((*lanes)->accepted_at.at(id), *stored.finished_at_ms);
            EXPECT_EQ(query_text(*state, "SELECT status FROM report_entries WHERE id='" + id + "'"), "spooled");
        }
    }
}

// store_print_result retries every 20 ms while the trigger aborts each update; the test waits up
// to 500 × 5 ms for the warning, then 100 ms more (about five retries), and checks that neither
// memory nor the row has moved on before storage succeeds.
TEST_F(PrintThread, AResultWaitsOutAFailingDatabaseWithItsWarning) {
    PrintTask t = task();
    exec(*state, "CREATE TEMP TRIGGER full BEFORE UPDATE ON jobs BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    std::thread worker([&] {
        Job done = t.job;
        done.state = JobState::SpoolerAccepted;
        done.spooler_ticket = "7";
        store_print_result(*state, done, JobState::Spooling, std::chrono::milliseconds(20));
    });
    const std::string warning =
        "Penyimpanan hasil Printer utama: Hasil cetak belum bisa disimpan. Periksa ruang dan akses penyimpanan; "
        "periksa keluaran printer sebelum mencetak ulang.";
    for (int i = 0; i < 500 && warnings().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few retries
    EXPECT_EQ(warnings(), std::vector<std::string>{warning});
    EXPECT_EQ(memory_job("job-1")->state, JobState::Spooling);
    EXPECT_EQ(stored_job(*state, "job-1").state, JobState::Spooling);

    // Dropping the trigger lets the next retry succeed, so join returns and the warning is gone.
    exec(*state, "DROP TRIGGER full");
    worker.join();
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(memory_job("job-1")->state, JobState::SpoolerAccepted);
    EXPECT_EQ(stored_job(*state, "job-1").spooler_ticket, "7");
}

// The warning is set first so the test shows that dropping a stale result also removes it.
TEST_F(PrintThread, AResultForAJobThatMovedOnIsDroppedAndItsWarningRemoved) {
    PrintTask t = task();
    set_prefixed_warning(*state, result_warning_prefix(Role::Main), "lama");
    (*state->state.lock())->jobs.edit()[0].state = JobState::Canceled;  // the operator canceled it meanwhile
    Job done = t.job;
    done.state = JobState::Failed;
    // The memory job is Canceled, not the Spooling state the result expects to replace, so nothing
    // is stored and the row keeps Spooling.
    store_print_result(*state, done, JobState::Spooling);
    EXPECT_TRUE(warnings().empty());
    EXPECT_EQ(memory_job("job-1")->state, JobState::Canceled);
    EXPECT_EQ(stored_job(*state, "job-1").state, JobState::Spooling);

    // An accepted job is only replaced by a result for its own ticket.
    (*state->state.lock())->jobs.edit()[0].state = JobState::SpoolerAccepted;
    (*state->state.lock())->jobs.edit()[0].spooler_ticket = "8";
    done.spooler_ticket = "9";
    done.state = JobState::Completed;
    // The expected state matches this time, but the result carries ticket 9 against the job's 8,
    // so the accepted job stays as it is.
    store_print_result(*state, done, JobState::SpoolerAccepted);
    EXPECT_EQ(memory_job("job-1")->state, JobState::SpoolerAccepted);
}

TEST_F(PrintThread, AHandOverTheQueueRefusedWaitsAgainUnsentAndUncounted) {
    const std::string refusing =
        "Antrean printer ini menolak cetakan baru di komputer. Izinkan antreannya menerima cetakan lagi agar foto "
        "bisa dicetak, di halaman CUPS http://localhost:631/printers/Photo atau dengan perintah cupsaccept Photo.";
    // A second role is bound so the test can show that only the refusing role is marked for
    // attention.
    set_roles({binding(Role::Main, "Photo"), binding(Role::Second, "Other")});
    // A refusing queue means nothing reached the print system, so the result is not treated as a
    // failure: the job goes back to WaitingPrinter with the explanation in its route note,
    // prefixed by the role's label.
    backend->print_result =
        std::unexpected(PrintError::make("QUEUE_NOT_ACCEPTING", "Antrian \"Photo\" tidak menerima cetakan baru"));
    PrintTask t = task();
    print_thread(t);

    // Nothing reached the print system: the job waits again, with why, and
    // is neither finished nor counted as a failure.
    Job stored = stored_job(*state, "job-1");
    EXPECT_EQ(stored.state, JobState::WaitingPrinter);
    EXPECT_EQ(stored.route_note, "Printer utama: " + refusing);
    EXPECT_EQ(stored.error, std::nullopt);
    EXPECT_EQ(stored.finished_at_ms, std::nullopt);
    // The timeline stays as handed over, with no waited time added, because the job did not
    // finish.
    EXPECT_EQ(stored.timeline, t.job.timeline);
    EXPECT_EQ(memory_job("job-1")->state, JobState::WaitingPrinter);
    EXPECT_EQ(query_text(*state, "SELECT status FROM report_entries WHERE id='job-1'"), "pending");
    EXPECT_FALSE((*state->lanes.lock())->accepted_at.contains("job-1"));
    EXPECT_NE(read_log(state->data_dir).find("Result: QUEUE_NOT_ACCEPTING: "), std::string::npos);

    // Its role takes no job until the probe finds the queue accepting again.
    auto roles = (*state->state.lock())->roles;
    // The refusing text becomes the main role's attention, which keeps that role from taking a job
    // until a probe finds the queue accepting.
    EXPECT_EQ(roles.at(0).attention, (PrinterAttention{"attention", refusing}));
    EXPECT_EQ(roles.at(1).attention, std::nullopt);
}
