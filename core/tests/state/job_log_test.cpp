// The job log: record form, rotation at 1 MiB, escaping of tablet texts,
// failures that only lose records, and whole records under concurrent writers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "state/job_log.h"
#include "support/temp_dir.h"

using namespace kestrova;
using namespace kestrova::testing;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

namespace {

// Header of every record: "── ", a local time to the second, then a newline; the text follows and
// a blank line closes the record.
const char* kRecordRegex = "── [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n";

}  // namespace

TEST(JobLog, FirstRecordCreatesTheFolderAndTheFile) {
    TempDir tmp;
    // The temp dir has no logs folder yet; the first append creates logs/print-jobs.log.
    append_job_log(tmp.path(), "[PRINT RESULT] a · b");
    auto text = read_file(tmp / "logs/print-jobs.log");
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, MatchesRegex(std::string(kRecordRegex) + "\\[PRINT RESULT\\] a · b\n\n"));
    // job_log_record takes the timestamp as given and keeps a newline in the text as it is;
    // escaping is a separate step.
    EXPECT_EQ(job_log_record("2026-12-14 10:00:00", "x\ny"), "── 2026-12-14 10:00:00\nx\ny\n\n");
}

TEST(JobLog, RotatesOnlyAboveOneMebibyte) {
    struct Case {
        std::size_t size;
        bool rotated;
    };
    // 1'048'576 is exactly 1 MiB and does not rotate; one byte more does, so rotation needs the
    // current file to be strictly larger.
    for (auto c : {Case{1'048'577, true}, Case{1'048'576, false}}) {
        SCOPED_TRACE(c.size);
        TempDir tmp;
        const std::string big(c.size, 'a');
        write_text(tmp / "logs/print-jobs.log", big);
        // A pre-existing older generation shows whether rotation replaced it, since only one older
        // file is kept.
        write_text(tmp / "logs/print-jobs.1.log", "older generation");
        append_job_log(tmp.path(), "next");
        auto log = read_file(tmp / "logs/print-jobs.log").value_or("");
        auto older = read_file(tmp / "logs/print-jobs.1.log").value_or("");
        if (c.rotated) {
            // The full old file became print-jobs.1.log, overwriting "older generation", and the
            // new log starts with just this record.
            EXPECT_EQ(older, big);
            EXPECT_THAT(log, MatchesRegex(std::string(kRecordRegex) + "next\n\n"));
        } else {
            EXPECT_EQ(older, "older generation");
            EXPECT_TRUE(log.starts_with(big));
            EXPECT_TRUE(log.ends_with("\nnext\n\n"));
        }
    }
}

TEST(JobLog, UnwritableFolderOnlyLosesTheRecord) {
    TempDir tmp;
    // A file named logs blocks creating the folder; the append must give up quietly and leave that
    // file as it was.
    write_text(tmp / "logs", "a file, not a folder");
    append_job_log(tmp.path(), "lost");  // no crash, no exception
    EXPECT_EQ(read_file(tmp / "logs").value_or(""), "a file, not a folder");
}

TEST(JobLog, ReceivedRecordAndStateNames) {
    Job j;
    j.id = "0b7c";
    j.client_job_id = "tab-42";
    j.bytes = 2'345'678;
    j.state = JobState::Queued;
    // Receive 812 ms and verify 95 ms appear in the record; the two empty timeline fields are not
    // printed.
    j.timeline = JobTimeline{812, 95, std::nullopt, std::nullopt};
    EXPECT_EQ(print_received_record(j),
              "[PRINT RECEIVED] job 0b7c · client tab-42 · 2345678 bytes · receive 812 ms · verify 95 ms · Queued");
    j.state = JobState::Canceled;
    // Without a timeline both durations are printed as 0 ms.
    j.timeline.reset();
    EXPECT_EQ(print_received_record(j),
              "[PRINT RECEIVED] job 0b7c · client tab-42 · 2345678 bytes · receive 0 ms · verify 0 ms · Canceled");
    EXPECT_EQ(job_state_log_name(JobState::SpoolerAccepted), "SpoolerAccepted");
    EXPECT_EQ(job_state_log_name(JobState::UnknownAfterSend), "UnknownAfterSend");
    EXPECT_EQ(job_state_log_name(JobState::WaitingPrinter), "WaitingPrinter");
}

TEST(JobLog, TabletTextsAreEscaped) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain Pesta — ü", "plain Pesta — ü"},
        {"a\nb", "a\\nb"},
        {"a\r\n── 2026", "a\\r\\n── 2026"},
        {"tab\there", "tab\\there"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0esc\x1b" "del\x7f", 12), "nul\\x00esc\\x1bdel\\x7f"},
        {"next line\xC2\x85", "next line\\u{0085}"},
        {"line\xE2\x80\xA8sep", "line\\u{2028}sep"},
        {"bad\xFF" "byte\xC3", "bad\\xffbyte\\xc3"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_log_field(in), out);
}

TEST(JobLog, ConcurrentWritersNeverInterleaveRecords) {
    TempDir tmp;
    // Each record is 27 header bytes plus 1005 body bytes, so 1032 bytes. 1200 records make
    // 1,238,400 bytes, which crosses 1 MiB once and leaves about 189 KB in the new file.
    constexpr int kThreads = 8, kEach = 150;
    const std::string payload(1000, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) append_job_log(tmp.path(), "w" + std::to_string(t) + " " + payload);
        });
    for (auto& th : threads) th.join();
    // About 1.2 MiB in all: exactly one rotation happened on the way.
    std::string all = read_file(tmp / "logs/print-jobs.1.log").value_or("") + read_file(tmp / "logs/print-jobs.log").value_or("");
    int records = 0;
    // The payload never holds "\n\n", so each split at a blank line must be one whole record. A
    // torn or interleaved write would fail the regex.
    for (std::size_t at = 0; at < all.size();) {
        auto end = all.find("\n\n", at);
        ASSERT_NE(end, std::string::npos);
        std::string rec = all.substr(at, end + 2 - at);
        ASSERT_THAT(rec, MatchesRegex(std::string(kRecordRegex) + "w[0-7] p{1000}\n\n"));
        ++records;
        at = end + 2;
    }
    // Every write shows up once, so the rotation under contention lost no record.
    EXPECT_EQ(records, kThreads * kEach);
}
