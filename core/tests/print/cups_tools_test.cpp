#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "print/cups_tools.h"

using namespace kestrova;
using ::testing::ElementsAre;

namespace {

// Runs a small shell script as if it were a CUPS tool.
std::expected<std::string, PrintError> sh(const std::string& script,
                                          std::chrono::milliseconds limit = kCupsToolTimeout) {
    return run_cups_tool("/bin/sh", {"-c", script}, limit);
}

}  // namespace

TEST(RunCupsTool, OutputAndFailureForms) {
    // A tool that fails but prints a listing is read like a successful one, untrimmed.
    auto listed = sh("echo '  printer Photo is idle.  '; exit 1");
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(*listed, "  printer Photo is idle.  \n");

    // One that fails silently on stdout gives its trimmed error output.
    auto failed = sh("echo '  lpstat: Scheduler is not running.  ' >&2; exit 1");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "EXEC_FAILED");
    EXPECT_EQ(failed.error().message, "lpstat: Scheduler is not running.");
    EXPECT_FALSE(failed.error().uncertain);

    // Invalid UTF-8 is replaced, not refused.
    auto bytes = sh("printf 'a\\377b'");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, "a\xEF\xBF\xBD" "b");
}

TEST(RunCupsTool, ProgramThatCannotStartNamesItsPath) {
    auto r = run_cups_tool("/nonexistent/bin/lpq", {"-P", "Photo", "-l"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "EXEC_FAILED");
    EXPECT_EQ(r.error().message, "/nonexistent/bin/lpq: No such file or directory (os error 2)");
}

TEST(RunCupsTool, ClosedStdinDrainedPipesLocaleAndTimeLimit) {
    // stdin is not ours: a tool that reads it sees the end at once.
    auto cat = sh("cat; echo done");
    ASSERT_TRUE(cat.has_value());
    EXPECT_EQ(*cat, "done\n");

    // Far more than a pipe buffer on both outputs does not block the tool.
    auto big = sh("head -c 400000 /dev/zero | tr '\\0' e >&2; head -c 300000 /dev/zero | tr '\\0' o");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->size(), 300000u);

    // The three variables the readers rely on are replaced.
    ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    auto env = sh("echo \"$SOFTWARE|$LC_ALL|$LANG\"");
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(*env, "Kestrova-Assistant|en_US.UTF-8|en_US.UTF-8\n");

    // A tool that hangs is ended.
    auto start = std::chrono::steady_clock::now();
    auto slow = sh("sleep 30", std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(slow.has_value());
    EXPECT_EQ(slow.error().message, "/bin/sh: tidak selesai dalam 300 ms");

    // So is one that closes its outputs and keeps running.
    start = std::chrono::steady_clock::now();
    auto quiet = sh("exec >/dev/null 2>&1; sleep 30", std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(quiet.has_value());
}

TEST(QueueName, Checks) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {"Photo", true},
        {"DNP_DS620-2", true},
        {"Foto@booth.local", true},
        {std::string(127, 'q'), true},
        {std::string(128, 'q'), false},
        {"", false},
        {"-h", false},
        {"--", false},
        {"Photo Printer", false},
        {"Photo/../x", false},
        {"Photo\\x", false},
        {"Photo?", false},
        {"Photo'", false},
        {"Photo\"", false},
        {"Photo#1", false},
        {"Photo\t1", false},
        {"Photo\n1", false},
        {std::string("Pho\x7f", 4), false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_queue_name(c.name), c.ok) << c.name;
    EXPECT_EQ(invalid_queue_error("-x\n").message, "Nama antrean tidak sah: \"-x\\x0a\"");
}

TEST(ParseU32, Table) {
    EXPECT_EQ(parse_u32("42"), 42u);
    EXPECT_EQ(parse_u32("+7"), 7u);
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    for (const char* bad : {"", "+", "-", "-1", "4294967296", "9999999999", "12a", " 1", "1 ", "0x10"})
        EXPECT_EQ(parse_u32(bad), std::nullopt) << bad;
}

TEST(LpstatReaders, QueueStates) {
    const char* out =
        "printer Photo disabled since Mon Dec 14 15:03:11 2026 -\n"
        "\tPaused\n"
        "printer Strip is idle.  enabled since Mon Dec 14 15:03:11 2026\n"
        "\tprinter is warming up\n"
        "printer Empty disabled since Mon Dec 14 15:03:11 2026 -\n"
        "printer Last disabled since Mon Dec 14 15:03:11 2026 -\n"
        "\tKertas habis\n"
        "\tsecond line\n"
        "printer Blank disabled since Mon Dec 14 15:03:11 2026 -\n"
        "\treason unknown\n";  // lpstat's placeholder for an empty reason
    EXPECT_THAT(parse_queue_states(out), ElementsAre(QueueState{"Photo", false, "Paused"}, QueueState{"Strip", true, ""},
                                                     QueueState{"Empty", false, ""},
                                                     QueueState{"Last", false, "Kertas habis"},
                                                     QueueState{"Blank", false, ""}));

    // With -a: whether each queue accepts jobs, and why not. A queue whose
    // name starts like a keyword is still read by its first word.
    const char* with_accept =
        "printer printer is idle.  enabled since Mon Dec 14 19:17:24 2026\n"
        "printer Selphy is idle.  enabled since Mon Dec 14 19:17:21 2026\n"
        "\tSedang diganti kertas\n"
        "printer Off disabled since Mon Dec 14 19:17:21 2026 -\n"
        "\tPaused\n"
        "printer accepting is idle.  enabled since Mon Dec 14 19:17:24 2026\n"
        "printer accepting requests since Mon Dec 14 19:17:24 2026\n"
        "Selphy not accepting requests since Mon Dec 14 19:17:21 2026 -\n"
        "\tSedang diganti kertas\n"
        "Off not accepting requests since Mon Dec 14 19:17:21 2026 -\n"
        "\tRejecting Jobs\n"
        "accepting accepting requests since Mon Dec 14 19:17:24 2026\n"
        "printer Cleared is idle.  enabled since Mon Dec 14 19:17:25 2026\n"
        "Cleared not accepting requests since Mon Dec 14 19:17:25 2026 -\n"
        "\treason unknown\n";  // the placeholder once the refusal's reason is cleared
    EXPECT_THAT(parse_queue_states(with_accept),
                ElementsAre(QueueState{"printer", true, "", true, ""},
                            QueueState{"Selphy", true, "", false, "Sedang diganti kertas"},
                            QueueState{"Off", false, "Paused", false, "Rejecting Jobs"},
                            QueueState{"accepting", true, "", true, ""},
                            QueueState{"Cleared", true, "", false, ""}));
}

TEST(LpstatReaders, LongListing) {
    const char* out =
        "printer Photo is idle.  enabled since Mon\n"
        "\tForm mounted:\n"
        "\tDescription: My Photo Printer  \n"
        "\tDescription: Second one\n"
        "printer Bare is idle.  enabled since Mon\n"
        "\tAlerts: none\n";
    EXPECT_THAT(parse_lpstat_long(out),
                ElementsAre(QueueListing{"Photo", "My Photo Printer"}, QueueListing{"Bare", "Bare"}));
    EXPECT_TRUE(parse_lpstat_long("lpstat: garbage\n").empty());
}

TEST(LpstatReaders, JobIdsOfOneQueueOnly) {
    const char* out =
        "Photo-12                root    1024   Mon Dec 14 15:03:12 2026\n"
        "Photo-Strip-3           root    1024   Mon Dec 14 15:03:12 2026\n"
        "Photo-+7                root    1024   Mon Dec 14 15:03:12 2026\n"
        "Photo-                  root\n"
        "Photo--1                root\n"
        "Photo-99999999999       root\n"
        "Photo-12                again\n";
    EXPECT_THAT(parse_job_ids("Photo", out), ElementsAre(12u, 7u, 12u));
}

TEST(LpoptionsReader, Values) {
    const char* out =
        "copies=1 device-uri='file:///tmp/out/Photo.out' finishings=3 printer-info='My Printer' "
        "printer-make-and-model='Kestrova Photo Test 300dpi'";
    EXPECT_EQ(parse_lpoptions_value(out, "device-uri"), "file:///tmp/out/Photo.out");
    EXPECT_EQ(parse_lpoptions_value(out, "copies"), "1");
    // CUPS quotes values with blanks; the value is cut at the first blank.
    EXPECT_EQ(parse_lpoptions_value(out, "printer-info"), "My");
    EXPECT_EQ(parse_lpoptions_value(out, "PageSize"), std::nullopt);
}

TEST(LpqReader, FindsJobByTitle) {
    const std::string id = "8f1e2c3a-1b2c-4d5e-8f90-0123456789ab";  // 36 characters, as job titles are
    const std::string lpq =
        "Photo is ready and printing\n"
        "\n"
        "root: active                             [job 40 localhost]\n"
        "        other-title                              1024 bytes\n"
        "\n"
        "root: 1st                                [job 41 localhost]\n"
        "        " + id + "     1024 bytes\n"
        "\n"
        "root: 2nd                                [job 42 localhost]\n"
        "        2 copies of " + id.substr(0, 27) + "     2048 bytes\n";
    EXPECT_EQ(find_lpq_job_by_title(lpq, id), 41u);

    // Only the copies line shows the title: matched by its first 8 characters.
    const std::string copies_only =
        "root: 2nd                                [job 42 localhost]\n"
        "        2 copies of " + id.substr(0, 27) + "     2048 bytes\n";
    EXPECT_EQ(find_lpq_job_by_title(copies_only, id), 42u);

    // A title line cut at 39 characters still matches a longer title.
    const std::string long_title = "Kestrova calibration 100 mm for the second printer";
    const std::string cut =
        "root: 1st                                [job 7 localhost]\n"
        "        " + long_title.substr(0, 39) + "  1024 bytes\n";
    EXPECT_EQ(find_lpq_job_by_title(cut, long_title), 7u);

    // A different title, a header without a number, and no entries give none.
    EXPECT_EQ(find_lpq_job_by_title(lpq, "ffffffff-0000-0000-0000-000000000000"), std::nullopt);
    EXPECT_EQ(find_lpq_job_by_title("root: 1st [job x localhost]\n  " + id + "\n", id), std::nullopt);
    EXPECT_EQ(find_lpq_job_by_title("Photo is ready\nno entries\n", id), std::nullopt);
}
