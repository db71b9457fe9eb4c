/*
 * Tests the Job's JSON reader and writer against exact texts. Stored output must be byte-identical
 * to a fixed full-job text and must read back equal, and the minimal text must take defaults.
 * Unknown keys must be skipped, and each malformed input must give a reader error text ending in a
 * line and column. The file also checks how non-finite floats differ between the stored and output
 * forms, and each job state's text and terminality. `full_job` and `kFullJobJson` describe the
 * same job. `replaced` builds a malformed text by one substitution in the minimal text, and
 * `after` computes the position such an error must report.
 */
#include "proto/job.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace kestrova;

namespace {

// A job with every member present.
Job full_job() {
    // Every optional member is present, but some optional members inside nested records are left
    // empty. This shows that nested absence is written as null or omitted.
    Job j;
    j.id = "5f0c7b2e-3a41-4c9d-8e6f-0a1b2c3d4e5f";
    j.client_job_id = "tab-0007";
    j.device_name = "Foto_Kedua";
    j.target = JobTarget::Main;
    j.role = Role::Second;
    j.route_note = "Printer utama sibuk";
    j.state = JobState::SpoolerAccepted;
    j.copies = 3;
    j.copy_group_id = "grp-1";
    j.copy_index = 2;
    j.copy_total = 3;
    j.source_w = 4000;
    j.source_h = 6000;
    j.bytes = 5242880;
    j.mime = "image/jpeg";
    j.sha256 = "ab12";
    j.frame_w_mm = 100;
    j.frame_h_mm = 148.5;
    j.output_intent = "print";
    j.event_id = "evt-9";
    j.event_name = "Nikah \"Rina\" & Adi";
    j.reprint_of = "orig-1";
    j.spooler_ticket = "42";
    j.printed_geometry = Geometry{101.6, 152.4, 99, 150, 1.3, 1.2, 300, 300, true};
    j.printed_device_name = "Foto_Kedua";
    // The second warning holds raw UTF-8 bytes, which the expected text carries through unescaped.
    j.warnings = {"kertas hampir habis", "r\xc3\xa9solusi rendah"};
    j.error = "Tidak pasti";
    j.created_at_ms = 1765700000123;
    j.finished_at_ms = 1765700009999;
    // The y offset is absent, so the text shows "offsetYMm":null.
    j.sender = SenderSheet{"full", 2.0, -0.5, std::nullopt};
    // A height of 1800.5 checks that a fractional rectangle value survives. The absent driver
    // borderless scale is written as null.
    j.print_report = PrintReport{1,     288,  432,      1200,        1800,    300, {0, 0, 1200, 1800.5}, 1.02,
                                 true,  0.015, "w288h432", "size", std::nullopt};
    // The middle two timeline members are absent, and the expected text omits them entirely:
    // "timeline":{"uploadMs":120,"handoffMs":35}. Absent timeline members are left out, unlike job
    // members, which are written as null.
    j.timeline = JobTimeline{120, std::nullopt, std::nullopt, 35};
    return j;
}

// Keys appear in the writer's fixed order. Whole floats gain ".0" (100 becomes 100.0), and quotes
// in the event name are escaped. There is no key for file_path.
const std::string kFullJobJson =
    R"({"id":"5f0c7b2e-3a41-4c9d-8e6f-0a1b2c3d4e5f","clientJobId":"tab-0007","deviceName":"Foto_Kedua",)"
    R"("target":"main","role":"second","routeNote":"Printer utama sibuk","state":"spoolerAccepted","copies":3,)"
    R"("copyGroupId":"grp-1","copyIndex":2,"copyTotal":3,"sourceW":4000,"sourceH":6000,"bytes":5242880,)"
    R"("mime":"image/jpeg","sha256":"ab12","frameWMm":100.0,"frameHMm":148.5,"outputIntent":"print",)"
    R"("eventId":"evt-9","eventName":"Nikah \"Rina\" & Adi","reprintOf":"orig-1","spoolerTicket":"42",)"
    R"("printedGeometry":{"sheetWMm":101.6,"sheetHMm":152.4,"printableWMm":99.0,"printableHMm":150.0,)"
    R"("marginXMm":1.3,"marginYMm":1.2,"dpiX":300,"dpiY":300,"borderless":true},"printedDeviceName":"Foto_Kedua",)"
    "\"warnings\":[\"kertas hampir habis\",\"r\xc3\xa9solusi rendah\"],"
    R"("error":"Tidak pasti","createdAtMs":1765700000123,"finishedAtMs":1765700009999,)"
    R"("sender":{"layout":"full","bleedMm":2.0,"offsetXMm":-0.5,"offsetYMm":null},)"
    R"("printReport":{"pages":1,"pageWPt":288.0,"pageHPt":432.0,"rasterWPx":1200,"rasterHPx":1800,"rasterDpi":300,)"
    R"("photoRectPx":[0.0,0.0,1200.0,1800.5],"scale":1.02,"filled":true,"fillTrim":0.015,"ppdPaper":"w288h432",)"
    R"("ppdMatchedBy":"size","driverBorderlessScale":null},"timeline":{"uploadMs":120,"handoffMs":35}})";

// The required keys only.
const std::string kMinimalJson =
    R"({"id":"j1","clientJobId":"c1","deviceName":"d","target":"auto","role":"main","state":"queued",)"
    R"("copies":1,"sourceW":10,"sourceH":20,"bytes":30,"mime":"image/png","sha256":"s","frameWMm":100,)"
    R"("frameHMm":150,"outputIntent":"print","warnings":[],"createdAtMs":5})";

// Defaults to the Stored form; tests pass Output explicitly where the forms differ.
std::string write(const Job& j, json::JsonForm form = json::JsonForm::Stored) {
    std::string out;
    write_job_json(j, out, form);
    return out;
}

// The EXPECT only marks the test failed if `from` is absent; the first occurrence is the one
// replaced.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

// " at line 1 column N" for the position just after `needle` in `text`.
std::string after(const std::string& text, const std::string& needle) {
    // For a one-line text this is the 1-based column of the needle's last character, at its first
    // occurrence. A needle of length 4 starting at index 10 gives column 14.
    return " at line 1 column " + std::to_string(text.find(needle) + needle.size());
}

}  // namespace

TEST(JobJson, FullJobWritesItsExactFormAndReadsBackEqual) {
    Job j = full_job();
    j.file_path = "/photos/evt/a.jpg";
    EXPECT_EQ(write(j), kFullJobJson);
    // The two forms differ only for non-finite floats, so a job with finite values writes the same
    // text in both.
    EXPECT_EQ(write(j, json::JsonForm::Output), kFullJobJson) << "finite values: both forms agree";

    auto back = job_from_json(kFullJobJson);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(back->file_path.empty()) << "the path is never part of the JSON";
    // The path is copied in after reading so that the equality check covers every other member.
    back->file_path = j.file_path;
    EXPECT_EQ(*back, j);
    // clone_job must also reproduce the path, which the JSON does not carry.
    EXPECT_EQ(clone_job(j), j);
}

TEST(JobJson, MinimalTextTakesDefaultsAndWritesEveryKeyButTimeline) {
    auto j = job_from_json(kMinimalJson);
    ASSERT_TRUE(j) << j.error();
    // Absent integer members take 0 and absent optional members are empty.
    EXPECT_EQ(j->copy_index, 0);
    EXPECT_EQ(j->copy_total, 0);
    EXPECT_EQ(j->route_note, std::nullopt);
    EXPECT_EQ(j->frame_w_mm, 100.0) << "an integer reads into a float member";
    EXPECT_EQ(j->timeline, std::nullopt);
    // When written, every absent optional job member appears as null except the timeline, which is
    // omitted altogether, so the text ends at printReport.
    EXPECT_EQ(write(*j),
              R"({"id":"j1","clientJobId":"c1","deviceName":"d","target":"auto","role":"main","routeNote":null,)"
              R"("state":"queued","copies":1,"copyGroupId":null,"copyIndex":0,"copyTotal":0,"sourceW":10,"sourceH":20,)"
              R"("bytes":30,"mime":"image/png","sha256":"s","frameWMm":100.0,"frameHMm":150.0,"outputIntent":"print",)"
              R"("eventId":null,"eventName":null,"reprintOf":null,"spoolerTicket":null,"printedGeometry":null,)"
              R"("printedDeviceName":null,"warnings":[],"error":null,"createdAtMs":5,"finishedAtMs":null,)"
              R"("sender":null,"printReport":null})");

    // An empty timeline is kept and written as an empty object; `null` reads as none.
    j->timeline = JobTimeline{};
    // A present but empty timeline is written as {} and reads back as present, while an explicit
    // null reads back as absent.
    std::string text = write(*j);
    EXPECT_TRUE(text.ends_with(R"("printReport":null,"timeline":{}})")) << text;
    EXPECT_EQ(job_from_json(text)->timeline, JobTimeline{});
    EXPECT_EQ(job_from_json(replaced(text, R"("timeline":{})", R"("timeline":null)"))->timeline, std::nullopt);
}

TEST(JobJson, UnknownKeysAndBlanksAreSkipped) {
    // Whitespace around the text, a nested unknown value, a repeated unknown key and a differently
    // cased known key ("Copies") are all ignored. A repeated known key is an error instead.
    std::string noisy = "\n  " +
                        replaced(kMinimalJson, R"("copies":1,)",
                                 R"("copies":1,"extra":{"a":[1,{"b":null}],"c":"x"},"extra":5,"Copies":"no",)") +
                        " \n";
    auto j = job_from_json(noisy);
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ(*j, *job_from_json(kMinimalJson));
}

TEST(JobJson, MalformedJobsGiveTheReadersText) {
    const std::string& m = kMinimalJson;
    // The reader's list of accepted state texts, in the order it reports them.
    const std::string states =
        "one of `receiving`, `queued`, `rendering`, `spooling`, `spoolerAccepted`, `completed`, `rejected`, `failed`, "
        "`unknownAfterSend`, `canceled`, `waitingPrinter`";
    struct Case {
        std::string text;
        std::string error;
    };
    std::vector<Case> cases;
    // The expected position is computed on the final malformed text, after the substitution, so
    // edits before the needle shift it correctly.
    auto add = [&](std::string text, std::string message, const std::string& needle) {
        std::string at = after(text, needle);
        cases.push_back({std::move(text), std::move(message) + at});
    };
    {
        // A missing field is reported at the text's last character, the closing brace, so the
        // column equals the text's length.
        std::string t = replaced(m, R"("warnings":[],)", "");
        cases.push_back({t, "missing field `warnings` at line 1 column " + std::to_string(t.size())});
    }
    {
        std::string t = replaced(m, R"("createdAtMs":5)", R"("createdAtMs":5,"id":"again")");
        add(t, "duplicate field `id`", R"(5,"id")");
    }
    {
        std::string t = replaced(m, R"("state":"queued")", R"("state":"Queued")");
        add(t, "unknown variant `Queued`, expected " + states, R"("Queued")");
    }
    {
        std::string t = replaced(m, R"("target":"auto")", R"("target":"printer")");
        add(t, "unknown variant `printer`, expected one of `auto`, `main`, `second`", R"("printer")");
    }
    {
        // 2147483648 is 2^31, one past the largest i32.
        std::string t = replaced(m, R"("copies":1)", R"("copies":2147483648)");
        add(t, "invalid value: integer `2147483648`, expected i32", "2147483648");
    }
    {
        std::string t = replaced(m, R"("bytes":30)", R"("bytes":-1)");
        add(t, "invalid value: integer `-1`, expected u64", R"("bytes":-1)");
    }
    {
        std::string t = replaced(m, R"("sourceW":10)", R"("sourceW":10.0)");
        // A float literal is refused for an integer member even when its value is whole.
        add(t, "invalid type: floating point `10.0`, expected i32", "10.0");
    }
    {
        // copyIndex may be absent, defaulting to 0, but an explicit null is refused because the
        // member is a plain integer.
        std::string t = replaced(m, R"("copies":1)", R"("copies":1,"copyIndex":null)");
        add(t, "invalid type: null, expected i32", R"("copyIndex":null)");
    }
    {
        // routeNote accepts null, but id does not, and neither accepts a number.
        std::string t = replaced(m, R"("id":"j1")", R"("id":null)");
        add(t, "invalid type: null, expected a string", R"("id":null)");
    }
    {
        std::string t = replaced(m, R"("copies":1)", R"("copies":1,"routeNote":7)");
        add(t, "invalid type: integer `7`, expected a string", R"("routeNote":7)");
    }
    {
        std::string t = replaced(m, R"("warnings":[])", R"("warnings":"none")");
        add(t, "invalid type: string \"none\", expected a sequence", R"("none")");
    }
    {
        // photoRectPx must have exactly four numbers; three gives a length error positioned after
        // the array.
        std::string report = R"({"pages":1,"pageWPt":1,"pageHPt":1,"rasterWPx":1,"rasterHPx":1,"rasterDpi":1,)"
                             R"("photoRectPx":[1,2,3],"scale":1,"filled":true,"fillTrim":0})";
        std::string t = replaced(m, R"("createdAtMs":5)", R"("createdAtMs":5,"printReport":)" + report);
        add(t, "invalid length 3, expected an array of length 4", "[1,2,3]");
    }
    {
        std::string t = replaced(m, R"("createdAtMs":5)", R"("createdAtMs":5,"printReport":{"pages":1})");
        add(t, "missing field `pageWPt`", R"({"pages":1})");
    }
    {
        std::string t = replaced(m, R"("createdAtMs":5)", R"("createdAtMs":5,"timeline":{"uploadMs":1.5})");
        add(t, "invalid type: floating point `1.5`, expected i64", "1.5");
    }
    // Top-level errors are positioned at the value's last character: "job" with its quotes is 5
    // characters long, and null is 4.
    cases.push_back({"\"job\"", "invalid type: string \"job\", expected struct Job at line 1 column 5"});
    cases.push_back({"null", "invalid type: null, expected struct Job at line 1 column 4"});
    // The trailing x sits at column size + 2, after the one space.
    cases.push_back({m + " x", "trailing characters at line 1 column " + std::to_string(m.size() + 2)});
    // Lines are counted across newlines: the closing brace on the third line is where the missing
    // field is reported.
    cases.push_back({"{\n\"id\": \"a\"\n}", "missing field `clientJobId` at line 3 column 1"});

    for (const auto& c : cases) {
        auto j = job_from_json(c.text);
        ASSERT_FALSE(j) << c.text;
        EXPECT_EQ(j.error(), c.error) << c.text;
    }
}

// Output writes a non-finite float as null, which the reader refuses for a required float. Stored
// writes it in a form that reads back as 0.
TEST(JobJson, NonFiniteMeasurementsAreStoredAsZeroAndShownAsNull) {
    Job j = *job_from_json(kMinimalJson);
    j.frame_w_mm = NAN;
    j.sender = SenderSheet{std::nullopt, INFINITY, std::nullopt, std::nullopt};
    j.printed_geometry = Geometry{NAN, 152.4, 99, 150, 1, 1, 300, 300, false};
    j.print_report = PrintReport{1, INFINITY, 432, 1, 1, 300, {0, NAN, 1, 1}, NAN, false, 0, {}, {}, NAN};

    std::string shown = write(j, json::JsonForm::Output);
    EXPECT_NE(shown.find(R"("frameWMm":null)"), std::string::npos);
    EXPECT_NE(shown.find(R"("photoRectPx":[0.0,null,1.0,1.0])"), std::string::npos);
    EXPECT_FALSE(job_from_json(shown)) << "output JSON is not for storage";

    auto stored = job_from_json(write(j, json::JsonForm::Stored));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->frame_w_mm, 0.0);
    EXPECT_EQ(stored->printed_geometry->sheet_w_mm, 0.0);
    EXPECT_EQ(stored->print_report->page_w_pt, 0.0);
    EXPECT_EQ(stored->print_report->photo_rect_px[1], 0.0);
    EXPECT_EQ(stored->print_report->scale, 0.0);
    // Optional floats stay optional: a non-finite one is simply not there.
    EXPECT_EQ(stored->print_report->driver_borderless_scale, std::nullopt);
    EXPECT_EQ(stored->sender->bleed_mm, std::nullopt);
}

TEST(JobState, TerminalStatesAndTexts) {
    // Each index of the name table is cast to a state, so each state's text must parse back to the
    // same state.
    for (std::size_t k = 0; k < std::size(kJobStateNames); ++k) {
        auto s = static_cast<JobState>(k);
        EXPECT_EQ(parse_job_state(to_text(s)).value(), s);
        // Exactly five states count as terminal; the other states in the table must report not
        // terminal.
        bool terminal = s == JobState::Completed || s == JobState::Rejected || s == JobState::Failed ||
                        s == JobState::UnknownAfterSend || s == JobState::Canceled;
        EXPECT_EQ(is_terminal(s), terminal) << to_text(s);
    }
}
