// Readers of what CUPS says, without a scheduler: the completed-jobs
// listing, the printer's alerts, PPD text and the saved print settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "print/cups_backend.h"
#include "print/ppd.h"
#include "print/print_settings.h"
#include "print/spooler_status.h"

using namespace kestrova;

// Each case puts different alert text into job 42's block, between its Status line and the queue's
// next job. Jobs 41 and 43 around it carry their own alerts, so the outcome must come from job
// 42's block alone.
TEST(CompletedJobOutcome, AlertsOfTheJobsBlock) {
    // Builds a listing of three Photo jobs, newest first, with the tested alert text spliced in
    // after job 42's empty Status line.
    auto listing = [](const std::string& alerts) {
        return "Photo-43                root              1024   Mon Dec 14 15:03:17 2026\n"
               "\tAlerts: job-completed-successfully\n"
               "Photo-42                root              1024   Mon Dec 14 15:03:17 2026\n"
               "\tStatus: \n" +
               alerts +
               "\tqueued for Photo\n"
               "Photo-41                root              1024   Mon Dec 14 15:03:17 2026\n"
               "\tAlerts: job-canceled-by-user\n";
    };
    struct Case {
        std::string alerts;
        SpoolerStatus want;
    };
    // Both spellings of cancellation give canceled and a system abort gives failed. Any other
    // alert, or no alert, leaves the outcome completed.
    const Case cases[] = {
        {"\tAlerts: job-canceled-by-user\n", SpoolerStatus::canceled()},
        {"\tAlerts: job-cancelled-at-device\n", SpoolerStatus::canceled()},
        {"\tAlerts: job-aborted-by-system\n", SpoolerStatus::failed()},
        {"\tAlerts: processing-to-stop-point\n", SpoolerStatus::completed()},
        // No Alerts line before the next job of the queue: the next job's alert does not count.
        {"", SpoolerStatus::completed()},
    };
    for (const auto& c : cases) {
        // A listed job always yields a value; nullopt is kept for a job the listing does not
        // contain.
        auto got = completed_job_outcome("Photo", 42, listing(c.alerts));
        ASSERT_TRUE(got.has_value()) << c.alerts;
        EXPECT_EQ(*got, c.want) << c.alerts;
    }
    // The canceled and failed statuses carry fixed Indonesian messages, compared as exact strings,
    // so changing the wording means changing these lines too.
    EXPECT_EQ(SpoolerStatus::canceled().message, "Cetakan dibatalkan");
    EXPECT_EQ(SpoolerStatus::failed().message, "Printer membatalkan cetakan ini");

    // Job 420 is not job 42; a job at the very end still counts as listed.
    EXPECT_EQ(completed_job_outcome("Photo", 42, "Photo-420  root  1024\n\tAlerts: job-canceled\n"), std::nullopt);
    // A header line with nothing after it still counts as the job found and completed. The match
    // is on the whole number after the dash, so Photo-420 never answers for 42, and an empty
    // listing finds nothing.
    EXPECT_EQ(completed_job_outcome("Photo", 42, "Photo-42  root  1024\n"), SpoolerStatus::completed());
    EXPECT_EQ(completed_job_outcome("Photo", 42, ""), std::nullopt);
}

// Follows the IPP job-state numbers: 9 completed, 7 canceled and 8 aborted, which reads as failed.
TEST(IppJobState, TerminalAndOpenStates) {
    EXPECT_EQ(status_from_ipp_state(9), SpoolerStatus::completed());
    EXPECT_EQ(status_from_ipp_state(7), SpoolerStatus::canceled());
    EXPECT_EQ(status_from_ipp_state(8), SpoolerStatus::failed());
    // Pending, held, processing and processing-stopped (3 to 6) all read as pending, so a stopped
    // job is not treated as finished.
    for (int s : {3, 4, 5, 6}) EXPECT_EQ(status_from_ipp_state(s), SpoolerStatus::pending()) << s;
    // A number outside the enumeration gives nullopt, which keeps an unknown state apart from an
    // open one.
    EXPECT_EQ(status_from_ipp_state(0), std::nullopt);
}

namespace {

// Expected text for a paused Photo queue. The queue name appears twice, in the CUPS page address
// on localhost port 631 and as the cupsenable argument.
const std::string kPausedPhotoText =
    "Antrean printer ini dijeda di komputer. Lanjutkan antreannya agar cetakan keluar, di halaman CUPS "
    "http://localhost:631/printers/Photo atau dengan perintah cupsenable Photo.";
// Expected text for a Photo queue that refuses jobs: the same shape as the paused text, with
// cupsaccept in place of cupsenable.
const std::string kRefusingPhotoText =
    "Antrean printer ini menolak cetakan baru di komputer. Izinkan antreannya menerima cetakan lagi agar foto bisa "
    "dicetak, di halaman CUPS http://localhost:631/printers/Photo atau dengan perintah cupsaccept Photo.";

// A minimal long-format lpstat block for a disabled queue with no alerts, used to build the paused
// message for a name other than Photo.
std::string lpstat_paused(const std::string& queue) {
    return "printer " + queue + " disabled since Mon -\n\tPaused\n\tDescription: Photo\n\tAlerts: none\n";
}

}  // namespace

// Each case pairs a queue state and one alert keyword with the attention code it should give. The
// refusing cases further down outrank every one of these.
TEST(PrinterAttentionReader, Rules) {
    // Builds a long-format lpstat block for Photo, either disabled and paused or idle and enabled.
    // The given text becomes the Alerts line, and a Location line follows so that Alerts is not
    // the last line.
    auto lpstat = [](bool disabled, const std::string& alerts) {
        return std::string("printer Photo ") + (disabled ? "disabled since Mon -\n\tPaused\n" : "is idle.  enabled\n") +
               "\tDescription: Photo\n\tAlerts: " + alerts + "\n\tLocation:\n";
    };
    struct Case {
        bool disabled;
        std::string alerts;
        std::optional<std::string> code;
    };
    // A disabled queue and a paused alert both read as paused. offline-report and
    // shutdown-requested read as offline. Media, cover, supply-empty and other-error alerts ask
    // for attention, while a low-supply warning and processing-to-stop-point give nothing.
    const Case cases[] = {
        {false, "none", std::nullopt},
        {true, "none", "paused"},
        {false, "paused", "paused"},
        {true, "offline-report", "offline"},  // offline wins over a paused queue
        {false, "shutdown-requested", "offline"},
        {false, "media-empty-error", "attention"},
        {false, "media-needed", "attention"},
        {false, "marker-supply-empty-warning", "attention"},
        {false, "marker-supply-low-warning", std::nullopt},
        {false, "cover-open", "attention"},
        {false, "other-error", "attention"},
        {false, "processing-to-stop-point", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = attention_from_lpstat(lpstat(c.disabled, c.alerts), "Photo");
        EXPECT_EQ(a ? std::optional(a->code) : std::nullopt, c.code) << c.alerts << " disabled=" << c.disabled;
    }
    // The paused message is built from the queue name passed in and must equal kPausedPhotoText
    // exactly.
    EXPECT_EQ(attention_from_lpstat(lpstat(true, "none"), "Photo")->message, kPausedPhotoText);
    // The generic text behind the attention code, with no queue name in it.
    EXPECT_EQ(attention_problem().message,
              "Printer ini melaporkan masalah. Periksa kertas, pita atau tinta, dan penutupnya.");
    // Empty lpstat output gives no attention at all rather than a default code.
    EXPECT_EQ(attention_from_lpstat("", "Photo"), std::nullopt);

    // The accept line that follows: a queue refusing jobs comes before
    // everything else it reports; one that accepts changes nothing.
    const std::string refusing = "Photo not accepting requests since Mon Dec 14 15:03:11 2026 -\n\tRejecting Jobs\n";
    const std::string accepting = "Photo accepting requests since Mon Dec 14 15:03:11 2026\n";
    // Whether the queue was idle with no alerts or disabled and offline, a following not-accepting
    // line turns the result into the attention code with the refusing text.
    for (const auto& [disabled, alerts] : {std::pair{false, "none"}, std::pair{true, "offline-report"}}) {
        auto a = attention_from_lpstat(lpstat(disabled, alerts) + refusing, "Photo");
        ASSERT_TRUE(a.has_value()) << alerts;
        EXPECT_EQ(a->code, "attention");
        EXPECT_EQ(a->message, kRefusingPhotoText);
        EXPECT_TRUE(attention_refuses_jobs(a));
    }
    EXPECT_EQ(attention_from_lpstat(lpstat(false, "none") + accepting, "Photo"), std::nullopt);
    // The accepting line leaves a disabled queue reported as paused, as it would be without that
    // line.
    EXPECT_EQ(attention_from_lpstat(lpstat(true, "none") + accepting, "Photo")->code, "paused");
}

// What the tablets and the console read for a printer that does not print,
// and how to set it going: the command and the CUPS page for the queue it
// names, and for a stopped job, where new sheets go meanwhile.
TEST(PrinterAttentionReader, TextsSayWhatHappensAndTheWayOut) {
    // Each case pairs a produced message with its exact expected wording, plus a label printed
    // when they differ.
    struct Case {
        const char* what;
        std::string text;
        std::string want;
    };
    // The stopped-job texts differ by route. Elsewhere counts the printer busy until a job in the
    // holding list, the third argument, is retried or cancelled. Here keeps sending new sheets
    // that CUPS prints past the stopped one. PinnedOnly sends automatic sheets only to the main
    // printer. Job numbers are listed with "dan" before the last, and each number gets its own
    // restart command, while all share one cancel command.
    const Case cases[] = {
        {"paused", attention_from_lpstat(lpstat_paused("Photo_B"), "Photo_B")->message,
         "Antrean printer ini dijeda di komputer. Lanjutkan antreannya agar cetakan keluar, di halaman CUPS "
         "http://localhost:631/printers/Photo_B atau dengan perintah cupsenable Photo_B."},
        {"refusing", attention_refusing_jobs("Photo_B").message,
         "Antrean printer ini menolak cetakan baru di komputer. Izinkan antreannya menerima cetakan lagi agar foto "
         "bisa dicetak, di halaman CUPS http://localhost:631/printers/Photo_B atau dengan perintah cupsaccept "
         "Photo_B."},
        {"a stopped sheet of ours while the queue is shared",
         attention_stopped_jobs({7}, StoppedJobRoute::Elsewhere, {7}).message,
         "Satu cetakan berhenti di antrean CUPS printer ini (nomor 7); selama antrean dibagi, printer ini dihitung "
         "sibuk: asisten mengirim cetakan otomatis ke printer lain sampai cetakan itu diulangi atau dibatalkan, tetapi "
         "cetakan yang dikirim khusus ke printer ini tetap masuk ke antreannya. Periksa printernya, lalu ulangi atau "
         "batalkan cetakan itu di halaman CUPS http://localhost:631/jobs, atau dengan perintah lp -i 7 -H restart "
         "atau cancel 7."},
        {"a stopped job, every new sheet still sent here", attention_stopped_jobs({7}, StoppedJobRoute::Here).message,
         "Satu cetakan berhenti di antrean CUPS printer ini (nomor 7); cetakan baru tetap dikirim ke antrean ini, "
         "dan CUPS mencetaknya melewati cetakan yang berhenti itu. Periksa printernya, lalu ulangi atau batalkan "
         "cetakan itu di halaman CUPS http://localhost:631/jobs, atau dengan perintah lp -i 7 -H restart atau "
         "cancel 7."},
        {"a stopped job on a second printer that takes no automatic sheets",
         attention_stopped_jobs({7}, StoppedJobRoute::PinnedOnly).message,
         "Satu cetakan berhenti di antrean CUPS printer ini (nomor 7); cetakan otomatis hanya dikirim ke printer "
         "utama; cetakan yang dikirim khusus ke printer ini tetap masuk ke antreannya, dan CUPS mencetaknya melewati "
         "cetakan yang berhenti itu. Periksa printernya, lalu ulangi atau batalkan cetakan itu di halaman CUPS "
         "http://localhost:631/jobs, atau dengan perintah lp -i 7 -H restart atau cancel 7."},
        {"three stopped, one of them ours, shared",
         attention_stopped_jobs({7, 8, 9}, StoppedJobRoute::Elsewhere, {9}).message,
         "3 cetakan berhenti di antrean CUPS printer ini (nomor 7, 8 dan 9); selama antrean dibagi, printer ini "
         "dihitung sibuk: asisten mengirim cetakan otomatis ke printer lain sampai cetakan nomor 9 diulangi atau "
         "dibatalkan, tetapi cetakan yang dikirim khusus ke printer ini tetap masuk ke antreannya. Periksa "
         "printernya, lalu ulangi atau batalkan cetakan-cetakan itu di halaman CUPS http://localhost:631/jobs, atau "
         "dengan perintah lp -i 7 -H restart, lp -i 8 -H restart dan lp -i 9 -H restart, atau cancel 7 8 9."},
        {"queue removed, for the tablets", health_block_reason(RoleHealth::missing()).value_or(""),
         "printer tidak ditemukan di komputer ini — pilih lagi lewat Setelan printer"},
        {"queue removed, in a job's note", job_block_reason(RoleHealth::missing()).value_or(""),
         "printer tidak ditemukan di komputer ini — pilih lagi dengan tombol “Pilih printer” di Setup"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.want) << c.what;
    // Stopped jobs get their own code, jobStopped, apart from paused, offline and attention.
    EXPECT_EQ(attention_stopped_jobs({7}, StoppedJobRoute::Here).code, "jobStopped");
    // Beside the text, the numbers the console words it from; a holding list only where it is told.
    EXPECT_EQ(attention_stopped_jobs({7, 8, 9}, StoppedJobRoute::Elsewhere, {9}).stopped,
              (StoppedJobs{StoppedJobRoute::Elsewhere, {7, 8, 9}, {9}}));
    // With PinnedOnly the holding list passed in is dropped, and an empty list is kept instead.
    EXPECT_EQ(attention_stopped_jobs({7}, StoppedJobRoute::PinnedOnly, {7}).stopped,
              (StoppedJobs{StoppedJobRoute::PinnedOnly, {7}, {}}));
    // The console reads them; the stored row keeps the code and the text alone.
    RoleBinding b;
    b.attention = attention_stopped_jobs({7, 8}, StoppedJobRoute::Elsewhere, {8});
    std::string output, stored;
    write_role_binding_json(b, output, json::JsonForm::Output);
    write_role_binding_json(b, stored, json::JsonForm::Stored);
    // The Output form writes the route as a lower-case word beside the jobs and holding arrays.
    EXPECT_NE(output.find(R"("stopped":{"route":"elsewhere","jobs":[7,8],"holding":[8]})"), std::string::npos) << output;
    EXPECT_EQ(stored.find("stopped"), std::string::npos) << stored;
    // Reading the Output form back restores the whole attention, stopped numbers included, so it
    // compares equal to what was written.
    auto back = role_binding_from_json(output);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->attention, b.attention);
    // Refusing is told by how the text begins, whatever queue it names.
    EXPECT_TRUE(attention_refuses_jobs(attention_refusing_jobs("Other")));
    EXPECT_FALSE(attention_refuses_jobs(attention_problem()));
}

namespace {

// A PPD sample for the parser's edge cases. It repeats NickName, and the last one wins. It has a
// borderless variant whose setpagedevice code holds a scaling factor, an Orphan paper with no
// ImageableArea, an indented A6 line without a translation, and a Broken area with only two
// numbers.
const char* kPpd = R"(*PPD-Adobe: "4.3"
*NickName: "Old Name"
*NickName: "Photo 300dpi"
*DefaultPageSize: w288h432
*PageSize w288h432/4x6 in: "<</PageSize[288 432]>>setpagedevice"
*PageSize w288h432.FB/4x6 in (Borderless): "<</PageSize[288 432]/cupsBorderlessScalingFactor 1.02>>setpagedevice"
*PaperDimension w288h432/4x6 in: "288 432"
*PaperDimension w288h432.FB/4x6 in (Borderless): "288 432"
*PaperDimension Orphan/No area: "100 100"
  *PaperDimension A6: "297.64 419.53"
*ImageableArea w288h432/4x6 in: "8.5 8.5 279.5 423.5"
*ImageableArea w288h432.FB/4x6 in (Borderless): "0 0 288 432"
*ImageableArea A6: "12 12 285.64 407.53"
*ImageableArea Broken: "1 2"
)";

// Builds a settings summary straight from millimetre figures, meaning paper size, imageable origin
// and size, and orientation, to feed the paper matcher.
PrintInfoSummary summary_mm(double w, double h, double ix, double iy, double iw, double ih, bool landscape = false) {
    PrintInfoSummary s;
    s.paper_w_mm = w;
    s.paper_h_mm = h;
    s.imageable_x_mm = ix;
    s.imageable_y_mm = iy;
    s.imageable_w_mm = iw;
    s.imageable_h_mm = ih;
    s.landscape = landscape;
    return s;
}

}  // namespace

TEST(Ppd, PapersDefaultsAndNickName) {
    auto info = parse_ppd(kPpd);
    EXPECT_EQ(info.nick_name, "Photo 300dpi");
    EXPECT_EQ(info.default_page_size, "w288h432");
    // Papers keep the order of their PaperDimension lines. A6 has no translation, so its name
    // serves as the label.
    ASSERT_EQ(info.papers.size(), 3u);  // Orphan has no imageable area
    EXPECT_EQ(info.papers[0], (PpdPaper{"w288h432", "4x6 in", 288, 432, {8.5, 8.5, 279.5, 423.5}, std::nullopt}));
    EXPECT_EQ(info.papers[1].name, "w288h432.FB");
    EXPECT_EQ(info.papers[1].translation, "4x6 in (Borderless)");
    // The factor is read from the page size's setpagedevice code, 1.02 here; the bordered paper
    // has none.
    EXPECT_EQ(info.papers[1].borderless_scale, 1.02);
    EXPECT_EQ(info.papers[2].name, "A6");
    EXPECT_EQ(info.papers[2].translation, "A6");
}

TEST(Ppd, MatchingSavedPaper) {
    auto info = parse_ppd(kPpd);
    // The PPD's 288 by 432 pt, divided by 72 and multiplied by 25.4, gives 101.6 by 152.4 mm.
    const double w = 101.6, h = 152.4;  // 4x6 in

    // By name: the label equals a paper's translation, even with another size.
    auto by_label = summary_mm(210, 297, 5, 5, 200, 287);
    // The A4 figures here match no paper by size, so the result can only come from the label.
    by_label.localized_paper_name = "4x6 in (Borderless)";
    EXPECT_EQ(match_paper(info, by_label), (PaperMatch{"w288h432.FB", "name", std::nullopt}));

    // Borderless settings choose the paper without margins and keep its factor.
    auto borderless = summary_mm(w, h, 0, 0, w, h);
    // A zero origin with a full-page imageable area matches the FB paper, whose area is 0 0 288
    // 432. Its 1.02 factor is carried in the match.
    EXPECT_EQ(match_paper(info, borderless), (PaperMatch{"w288h432.FB", "dimensions", 1.02}));

    // Bordered settings choose the paper with margins.
    auto bordered = summary_mm(w, h, 3, 3, w - 6, h - 6);
    // 3 mm margins sit near the bordered paper's 8.5 pt inset (8.5 / 72 × 25.4 ≈ 3.0 mm), and the
    // non-zero origin keeps the borderless variant out.
    EXPECT_EQ(match_paper(info, bordered), (PaperMatch{"w288h432", "dimensions", std::nullopt}));

    // Landscape settings compare the paper's height with their width.
    auto landscape = summary_mm(h, w, 3, 3, h - 6, w - 6, true);
    // With landscape set, the summary's 152.4 by 101.6 mm is compared against the 4x6 paper turned
    // sideways.
    EXPECT_EQ(match_paper(info, landscape), (PaperMatch{"w288h432", "dimensions", std::nullopt}));

    // Nothing within 1 mm.
    EXPECT_EQ(match_paper(info, summary_mm(210, 297, 0, 0, 210, 297)), std::nullopt);
}

// Round-trips a full settings record through the archive, then checks the millimetre summary
// derived from it.
TEST(PrintSettingsRecord, RoundTripAndSummary) {
    PrintSettings s;
    s.queue = "Photo";
    s.printer_name = "My Photo";
    s.paper_name = "w288h432";
    s.paper_label = "4x6 in";
    s.paper_w_pt = 288;
    s.paper_h_pt = 432;
    s.imageable_x_pt = 8.5;
    s.imageable_y_pt = 8.5;
    s.imageable_w_pt = 271;
    s.imageable_h_pt = 415;
    s.landscape = true;
    s.scale_percent = 97;
    s.copies = 2;
    auto bytes = archive_print_settings(s);
    // The archive is JSON that opens with its format name and version 1, the header the reader
    // checks before any field.
    EXPECT_EQ(bytes.rfind("{\"format\":\"kestrova.print-settings\",\"version\":1,", 0), 0u) << bytes;
    auto back = unarchive_print_settings(bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, s);

    // The summary converts points to millimetres (288 / 72 × 25.4 = 101.6) and keeps the archived
    // bytes in its settings field.
    auto sum = summarize_print_settings(s);
    EXPECT_NEAR(sum.paper_w_mm, 101.6, 1e-9);
    EXPECT_NEAR(sum.imageable_y_mm, 8.5 / 72 * 25.4, 1e-9);
    EXPECT_EQ(sum.settings, bytes);
    // An 8.5 pt inset on every side keeps the summary bordered.
    EXPECT_FALSE(is_borderless(sum));

    // A non-finite length is stored as 0 so the record always reads back.
    s.imageable_w_pt = std::nan("");
    // JSON has no number for NaN, so the written 0 is what the read-back sees.
    auto stored = unarchive_print_settings(archive_print_settings(s));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->imageable_w_pt, 0.0);
}

// Each refusal starts with a fixed Indonesian prefix. Text that cannot be parsed also carries the
// JSON reader's own message after it.
TEST(PrintSettingsRecord, UnreadableOrForeignBytesAreRefusedWithText) {
    // Returns the literal ok on success, so a single string comparison covers both outcomes.
    auto err = [](std::string_view bytes) {
        auto r = unarchive_print_settings(bytes);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(err("null"), "Setelan printer tersimpan kosong");
    // Bytes that are not JSON at all are refused with the parser's line and column.
    EXPECT_EQ(err("bplist00\x01\x02"), "Setelan printer tersimpan tidak terbaca: expected value at line 1 column 1");
    // An array, an unknown format and a version other than 1 all get the same not-print-settings
    // text.
    EXPECT_EQ(err("[1,2]"), "Setelan printer tersimpan bukan setelan cetak");
    EXPECT_EQ(err("{\"format\":\"other\",\"version\":1}"), "Setelan printer tersimpan bukan setelan cetak");
    EXPECT_EQ(err("{\"format\":\"kestrova.print-settings\",\"version\":2}"),
              "Setelan printer tersimpan bukan setelan cetak");
    std::string missing = "{\"format\":\"kestrova.print-settings\",\"version\":1,\"queue\":\"Photo\"}";
    // With the header right, a missing field is named in its JSON spelling, printerName.
    // StartsWith leaves the rest of the parser's message free.
    EXPECT_THAT(err(missing), ::testing::StartsWith("Setelan printer tersimpan tidak terbaca: missing field `printerName`"));
}
