// Export and import of the report CSV file between two computers' databases.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>

#include "base/files.h"
#include "base/time.h"
#include "report_db.h"
#include "reports/report_csv.h"
#include "reports/report_export.h"
#include "reports/report_import.h"
#include "support/bounds.h"
#include "support/temp_dir.h"

using namespace kestrova;
using kestrova::testing::ReportDb;
using kestrova::testing::TempDir;
using kestrova::testing::write_text;

namespace {

// Answers what the test queued; records what was asked.
class QueuedDialogs final : public FileDialogs {
public:
    // Answers are taken front first, one per dialog shown; an empty queue answers with no path.
    std::deque<DialogChoice> answers;
    // One string per dialog, "save:title:name:filters" or "open:"/"folder:" with title and
    // filters, so tests compare titles, proposed names and filters in order.
    std::vector<std::string> asked;

    DialogChoice save(const SaveDialogRequest& r) override {
        asked.push_back("save:" + r.title + ":" + r.proposed_name + ":" + filters(r.filters));
        return take();
    }
    DialogChoice open(const OpenDialogRequest& r) override {
        asked.push_back(std::string(r.folder ? "folder:" : "open:") + r.title + ":" + filters(r.filters));
        return take();
    }
    void choose(const std::filesystem::path& p) { answers.push_back(std::optional<std::filesystem::path>(p)); }

private:
    // Joins name and extensions with no separator between filters; one CSV filter with extension
    // "csv" gives "CSV=csv".
    static std::string filters(const std::vector<FileFilter>& fs) {
        std::string out;
        for (const auto& f : fs) {
            out += f.name + "=";
            for (const auto& e : f.extensions) out += e;
        }
        return out;
    }
    // An empty optional path is a dialog closed without a choice;
    // ACancelledOrFailedDialogTouchesNothing relies on it.
    DialogChoice take() {
        if (answers.empty()) return std::optional<std::filesystem::path>();
        auto a = answers.front();
        answers.pop_front();
        return a;
    }
};

// Returns "(unreadable)" rather than failing, so a missing file shows up as a mismatch in the
// comparison.
std::string file_text(const std::filesystem::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("(unreadable)");
}

// getline strips each '\n', and a final newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Plain comma split with no quoting, enough for the lines these tests write; empty fields are
// kept, so "a,,b" gives three fields and each header-shaped line gives 11.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        auto comma = line.find(',', start);
        f.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return f;
        start = comma + 1;
    }
}

// Inverse of fields_of: commas between fields, none at either end.
std::string join(const std::vector<std::string>& f) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "," : "") + f[i];
    return out;
}

// One booth: its own database under root and a dialog queue; export_to and import_from queue the
// path before calling, so the dialog answers with it.
class Computer {
public:
    explicit Computer(const std::filesystem::path& root) : book(root / "data") {}
    void sql(const std::string& text) { book.exec(text); }
    std::string one(const std::string& text) { return book.one(text); }
    // Every row of both tables, as text, to compare a database before and after.
    std::string dump() {
        std::string out;
        auto db = book.db.lock();
        // Both queries select exactly seven columns to match the fixed loop below, and ORDER BY id
        // keeps the dump stable.
        for (const char* q : {"SELECT id,started_at_ms,ended_at_ms,last_seen_ms,status,day,imported FROM report_sessions "
                              "ORDER BY id",
                              "SELECT id,session_id,status,copies,day,updated_at_ms,role FROM report_entries ORDER BY id"}) {
            auto st = (**db)->prepare(q);
            for (;;) {
                auto row = st->step();
                if (!row || !*row) break;
                // NULL is written as "NULL" to tell it from empty text; every field ends with '|'.
                for (int c = 0; c < 7; ++c) out += (st->is_null(c) ? "NULL" : st->text(c)) + "|";
                out += "\n";
            }
        }
        return out;
    }
    std::expected<ReportExport, std::string> export_to(const std::filesystem::path& p) {
        dialogs.choose(p);
        // Indonesian, so dialog titles and errors compare against the Indonesian strings used
        // throughout.
        return export_print_reports(book.db, &dialogs, ConsoleLanguage::Indonesian);
    }
    std::expected<std::optional<ReportImport>, std::string> import_from(const std::filesystem::path& p) {
        dialogs.choose(p);
        // The import is also given reports_rev; the refused and cancelled cases check it does not
        // move.
        return import_print_reports(book.db, book.reports_rev, &dialogs, ConsoleLanguage::Indonesian);
    }

    ReportDb book;
    QueuedDialogs dialogs;
};

// A small history of another booth: a closed session with entries, one
// session still open there, and a session without entries.
void fill_history(Computer& c) {
    // The expected export lists sessions by started_at_ms (500, 1000, 6000, then this run's), not
    // in insert order.
    c.sql("INSERT INTO report_sessions(id,started_at_ms,ended_at_ms,last_seen_ms,status,day) VALUES"
          "('s-closed',1000,5000,4000,'closed','2024-03-01'),"
          "('s-open',6000,NULL,7000,'open','2024-03-02'),"
          "('s-empty',500,NULL,600,'interrupted','2024-02-29')");
    // job-3 has no role, and job-4's day differs from its session's, so an entry keeps its own
    // day.
    c.sql("INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms,role) VALUES"
          "('job-1','s-closed','completed',2,'2024-03-01',1500,'main'),"
          "('job-2','s-closed','failed',1,'2024-03-01',1600,'second'),"
          "('job-3','s-open','stored',3,'2024-03-02',6500,NULL),"
          "('job-4','s-open','pending',1,'2024-03-03',6600,'main')");
}

// Eleven columns shared by session and print lines; a column that does not apply is empty or 0, as
// the expected export shows.
const std::string kHeader =
    "version,kind,id,session_id,started_at_ms,ended_at_ms,last_seen_ms,status,day,copies,updated_at_ms\n";

}  // namespace

class ReportExchange : public ::testing::Test {
protected:
    TempDir tmp_;
};

// Eight rows are the three filled sessions, this run's session and four entries; the header is not
// counted, and roles are not exported.
TEST_F(ReportExchange, ExportWritesSessionsThenEntriesAndAsksWithItsNameAndFilter) {
    Computer a(tmp_ / "a");
    fill_history(a);
    auto out = a.export_to(tmp_ / "out.csv");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->rows, 8u);
    EXPECT_EQ(out->path, (tmp_ / "out.csv").string());
    ASSERT_EQ(a.dialogs.asked.size(), 1u);
    EXPECT_EQ(a.dialogs.asked[0],
              "save:Ekspor laporan cetak:" + report_export_file_name(now_ms()) + ":CSV=csv");
    // The expected line repeats this value as last_seen_ms and updated_at_ms, so all three must
    // match in the file.
    auto own = a.one("SELECT started_at_ms FROM report_sessions WHERE id='" + a.book.session_id + "'");
    std::string text = file_text(tmp_ / "out.csv");
    EXPECT_EQ(text, kHeader +
                        "1,session,s-empty,,500,,600,interrupted,2024-02-29,0,600\n"
                        "1,session,s-closed,,1000,5000,4000,closed,2024-03-01,0,4000\n"
                        "1,session,s-open,,6000,,7000,open,2024-03-02,0,7000\n"
                        "1,session," + a.book.session_id + ",," + own + ",," + own + ",open," +
                        a.one("SELECT day FROM report_sessions WHERE id='" + a.book.session_id + "'") + ",0," +
                        own + "\n"
                        "1,print,job-1,s-closed,0,,0,completed,2024-03-01,2,1500\n"
                        "1,print,job-2,s-closed,0,,0,failed,2024-03-01,1,1600\n"
                        "1,print,job-3,s-open,0,,0,stored,2024-03-02,3,6500\n"
                        "1,print,job-4,s-open,0,,0,pending,2024-03-03,1,6600\n");
    EXPECT_EQ(write_report_export_json(*out), "{\"path\":\"" + (tmp_ / "out.csv").string() + "\",\"rows\":8}");
    // Nothing but the file itself is left in the folder.
    int files = 0;
    // The databases sit in subfolders, so counting regular files finds only out.csv and no
    // leftover temporary file.
    for (auto& e : std::filesystem::directory_iterator(tmp_.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

TEST_F(ReportExchange, AnExportImportedElsewhereExportsAgainByteForByte) {
    Computer a(tmp_ / "a");
    fill_history(a);
    ASSERT_TRUE(a.export_to(tmp_ / "a.csv"));
    Computer b(tmp_ / "b");
    auto in = b.import_from(tmp_ / "a.csv");
    ASSERT_TRUE(in) << in.error();
    ASSERT_TRUE(in->has_value());
    // Imported 8, skipped 0: every session and entry of A was new to B.
    EXPECT_EQ(**in, (ReportImport{8, 0}));
    EXPECT_EQ(b.dialogs.asked, std::vector<std::string>{"open:Impor laporan Kestrova:CSV=csv"});
    EXPECT_EQ(write_report_import_json(*in), "{\"imported\":8,\"skipped\":0}");
    ASSERT_TRUE(b.export_to(tmp_ / "b.csv"));

    // The same lines, except B's own running session, and A's sessions that
    // were open there: they arrive interrupted, ending at their last heartbeat.
    std::vector<std::string> expected;
    // Fields by kHeader: 5 ended_at_ms, 6 last_seen_ms, 7 status; A's open sessions should come
    // back ended at their last heartbeat and interrupted.
    for (const auto& l : lines_of(file_text(tmp_ / "a.csv"))) {
        auto f = fields_of(l);
        if (f[1] == "session" && f[5].empty()) f[5] = f[6];
        if (f[1] == "session" && f[7] == "open") f[7] = "interrupted";
        expected.push_back(join(f));
    }
    std::vector<std::string> again;
    for (auto& l : lines_of(file_text(tmp_ / "b.csv")))
        if (!l.starts_with("1,session," + b.book.session_id + ",")) again.push_back(l);
    EXPECT_EQ(again, expected);
    // A's four sessions, s-empty included, are marked imported in B.
    EXPECT_EQ(b.one("SELECT COUNT(*) FROM report_sessions WHERE imported=1"), "4");
    // The CSV carries no role, so job-1's 'main' in A arrives as NULL in B.
    EXPECT_EQ(b.one("SELECT COALESCE(role,'none') FROM report_entries WHERE id='job-1'"), "none");

    // The same file again changes nothing; so does B's own export.
    std::string before = b.dump();
    auto twice = b.import_from(tmp_ / "a.csv");
    ASSERT_TRUE(twice) << twice.error();
    // Nothing newer: all eight lines are skipped.
    EXPECT_EQ(**twice, (ReportImport{0, 8}));
    auto own = b.import_from(tmp_ / "b.csv");
    ASSERT_TRUE(own) << own.error();
    // B's own export has nine lines, A's eight plus B's session, and all nine are skipped.
    EXPECT_EQ(**own, (ReportImport{0, 9}));
    EXPECT_EQ(b.dump(), before);
}

TEST_F(ReportExchange, ANewerFileBringsImportedRowsUpToDateButNeverLocalOnes) {
    Computer b(tmp_ / "b");
    const std::string local = b.book.session_id;
    // An entry under B's own session, which no import may change.
    b.sql("INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms,role) VALUES"
          "('mine','" + local + "','completed',1,'2024-03-01',100,'main')");
    write_text(tmp_ / "v1.csv", kHeader +
                                    "1,session,other,,1000,,2000,open,2024-03-01,0,2000\n"
                                    "1,print,p1,other,0,,0,pending,2024-03-01,1,1500\n"
                                    "1,print,p2,other,0,,0,pending,2024-03-01,1,1500\n");
    auto v1 = b.import_from(tmp_ / "v1.csv");
    ASSERT_TRUE(v1) << v1.error();
    // Two entries and their session are new; the open session arrives interrupted, ended at its
    // last_seen 2000.
    EXPECT_EQ(**v1, (ReportImport{3, 0}));
    EXPECT_EQ(b.one("SELECT status||','||ended_at_ms FROM report_sessions WHERE id='other'"), "interrupted,2000");

    // Later: the session ran longer, p1 completed; p2 did not move. A line
    // naming this computer's own session (or its entry) writes nothing.
    write_text(tmp_ / "v2.csv", kHeader +
                                    "1,print,p1,other,0,,0,completed,2024-03-01,1,2500\n"
                                    "1,print,p2,other,0,,0,completed,2024-03-01,1,1500\n"
                                    "1,session,other,,1000,3000,2900,closed,2024-03-01,0,2900\n"
                                    "1,print,mine,other,0,,0,failed,2024-03-01,1,9999\n"
                                    "1,print,new-local," + local + ",0,,0,failed,2024-03-01,1,9999\n"
                                    "1,session," + local + ",,1,,99999999999999,closed,2024-03-01,0,99999999999999\n");
    auto v2 = b.import_from(tmp_ / "v2.csv");
    ASSERT_TRUE(v2) << v2.error();
    // Imported: p1 (2500 over 1500) and session 'other' (last_seen 2900 over 2000). Skipped: p2
    // (same 1500), mine (local entry), new-local (local parent) and the local session line. The
    // session line following its prints does no harm.
    EXPECT_EQ(**v2, (ReportImport{2, 4}));
    EXPECT_EQ(b.one("SELECT status||','||ended_at_ms||','||last_seen_ms FROM report_sessions WHERE id='other'"),
              "closed,3000,2900");
    EXPECT_EQ(b.one("SELECT status FROM report_entries WHERE id='p1'"), "completed");
    // An equal updated_at_ms is not enough to replace the stored row.
    EXPECT_EQ(b.one("SELECT status FROM report_entries WHERE id='p2'"), "pending");
    EXPECT_EQ(b.one("SELECT session_id||','||status||','||role FROM report_entries WHERE id='mine'"),
              local + ",completed,main");
    EXPECT_EQ(b.one("SELECT COUNT(*) FROM report_entries WHERE id='new-local'"), "0");
    EXPECT_EQ(b.one("SELECT status FROM report_sessions WHERE id='" + local + "'"), "open");
}

// s-closed is marked imported, so the last good line could update job-1; every refused case must
// leave even that undone.
TEST_F(ReportExchange, ARefusedFileLeavesTheDatabaseAsItWas) {
    Computer b(tmp_ / "b");
    fill_history(b);
    b.sql("UPDATE report_sessions SET imported=1 WHERE id='s-closed'");
    const std::string good = "1,session,x1,,1000,,2000,closed,2024-03-01,0,2000\n"
                             "1,print,px,x1,0,,0,completed,2024-03-01,1,1500\n"
                             "1,print,job-1,s-closed,0,,0,failed,2024-03-01,9,999999\n";
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    // Lines ended by CR alone: more lines than LF bytes, the duplicate found among many.
    std::string cr_lines = "1,session,x1,,1000,,2000,closed,2024-03-01,0,2000\r";
    for (int i = 0; i < 40; ++i) cr_lines += "1,print,p" + std::to_string(i) + ",x1,0,,0,completed,2024-03-01,1,1500\r";
    // p7 appears twice among 42 CR-ended lines.
    cr_lines += "1,print,p7,x1,0,,0,completed,2024-03-01,1,1600\r";
    const Case cases[] = {
        {"a repeated id among many CR-ended lines", kHeader + cr_lines, "CSV mengandung ID duplikat"},
        {"a parent in neither the file nor the database, on the last line",
         kHeader + good + "1,print,orphan,nowhere,0,,0,completed,2024-03-01,1,1500\n",
         "Sesi induk pada CSV tidak ditemukan"},
        {"a reader error", kHeader + good + "1,print,p9\n",
         "CSV laporan tidak valid: CSV error: record 4 (line: 5, byte: 250): found record with 3 fields, but the "
         "previous record has 11 fields"},
        {"the identity group", kHeader + good + "1,print,p9,x1,0,,0,completed,2024-02-30,1,1500\n",
         "Versi, ID, atau tanggal CSV tidak valid"},
        {"the kind group", kHeader + good + "1,print,p9,x1,0,,0,completed,2024-03-01,10001,1500\n",
         "Jenis, status, atau jumlah pada CSV tidak valid"},
        {"a repeated print id", kHeader + good + "1,print,px,x1,0,,0,failed,2024-03-01,1,1600\n",
         "CSV mengandung ID duplikat"},
        {"a header alone, whatever its names", "what,ever\n", "CSV laporan kosong"},
        {"an empty file", "", "CSV laporan kosong"},
    };
    std::string before = b.dump();
    // Every case is compared with the same before, so no refused case leaves anything for the
    // next.
    for (const auto& c : cases) {
        write_text(tmp_ / "in.csv", c.text);
        auto r = b.import_from(tmp_ / "in.csv");
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(b.dump(), before) << c.what;
    }
    // A session line and a print line may share an id.
    write_text(tmp_ / "in.csv", kHeader + "1,session,same,,1,,2,closed,2024-03-01,0,2\n"
                                          "1,print,same,same,0,,0,completed,2024-03-01,1,2\n");
    // Session and print ids are checked apart, and the print's parent resolves to the session line
    // in the same file.
    auto shared = b.import_from(tmp_ / "in.csv");
    ASSERT_TRUE(shared) << shared.error();
    EXPECT_EQ(**shared, (ReportImport{2, 0}));

    auto missing = b.import_from(tmp_ / "no-such.csv");
    ASSERT_FALSE(missing);
    // The error carries the system's message for the missing file.
    EXPECT_EQ(missing.error(), "CSV tidak dapat dibuka: No such file or directory (os error 2)");
}

TEST_F(ReportExchange, TheSizeAndLineLimitsHoldExactly) {
    Computer b(tmp_ / "b");
    // A large import widens the connection's page cache and keeps its
    // statement journals in memory for its own length only.
    auto settings = [&] { return b.one("PRAGMA cache_size") + "," + b.one("PRAGMA temp_store"); };
    // Read before any import, to check a large import restores the connection's settings
    // afterwards.
    const std::string usual = settings();
    std::string lines = "1,session,big,,1,,2,closed,2024-03-01,0,2\n";
    std::string text = kHeader + lines;
    // Blank lines are skipped, so they pad a valid file to any size.
    text.resize(kReportCsvMaxBytes, '\n');
    write_text(tmp_ / "exact.csv", text);
    auto exact = b.import_from(tmp_ / "exact.csv");
    ASSERT_TRUE(exact) << exact.error();
    EXPECT_EQ(**exact, (ReportImport{1, 0}));
    EXPECT_EQ(settings(), usual);
    write_text(tmp_ / "over.csv", text + "\n");
    auto over = b.import_from(tmp_ / "over.csv");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "CSV melebihi batas 16 MB");

    // many(n) makes n+1 records: one session and n prints; the header is not counted.
    auto many = [&](int prints) {
        std::string t = kHeader + "1,session,many,,1,,2,closed,2024-03-01,0,2\n";
        for (int i = 0; i < prints; ++i) t += "1,print,m" + std::to_string(i) + ",many,0,,0,completed,2024-03-01,1,2\n";
        return t;
    };
    std::string before = b.dump();
    write_text(tmp_ / "lines.csv", many(100000));
    // 100,000 prints plus the session are 100,001 records: refused, nothing written.
    auto refused = b.import_from(tmp_ / "lines.csv");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "CSV melebihi 100.000 baris");
    EXPECT_EQ(b.dump(), before);
    write_text(tmp_ / "lines.csv", many(99999));
    auto taken = b.import_from(tmp_ / "lines.csv");
    ASSERT_TRUE(taken) << taken.error();
    // 99,999 prints plus the session are exactly 100,000 records, all imported.
    EXPECT_EQ(**taken, (ReportImport{100000, 0}));
    EXPECT_EQ(settings(), usual);
}

TEST_F(ReportExchange, ExportLimitsAndFailuresLeaveNoFileBehind) {
    Computer a(tmp_ / "a");
    // With this run's session: 100,000 records in all.
    a.sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<99999) "
          "INSERT INTO report_entries(id,session_id,status,copies,day,updated_at_ms) "
          "SELECT 'e'||i,'" + a.book.session_id + "','completed',1,'2024-03-01',i FROM n");
    // 99,999 entries plus this run's session are exactly 100,000 records, and the file holds one
    // newline for the header and one per record.
    auto full = a.export_to(tmp_ / "full.csv");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->rows, 100000u);
    auto read = read_file(tmp_ / "full.csv");
    ASSERT_TRUE(read);
    EXPECT_EQ(std::count(read->begin(), read->end(), '\n'), 100001);

    a.sql("INSERT INTO report_sessions(id,started_at_ms,last_seen_ms,status,day) VALUES('one-more',1,1,'closed','x')");
    // One session more is 100,001 records: refused before any file is made.
    auto refused = a.export_to(tmp_ / "refused.csv");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Riwayat melebihi batas ekspor CSV 100.000 baris. Data tetap tersimpan di database lokal.");
    EXPECT_FALSE(std::filesystem::exists(tmp_ / "refused.csv"));

    // Putting the file in place fails: the target is a folder, the folder is missing, or there is none.
    std::filesystem::create_directory(tmp_ / "taken");
    write_text(tmp_ / "taken" / "keep.txt", "kept");
    // A folder in the target's place is refused and its contents are kept.
    EXPECT_EQ(put_report_file(tmp_ / "taken", "x").error(), "Ekspor gagal: Is a directory (os error 21)");
    EXPECT_EQ(file_text(tmp_ / "taken" / "keep.txt"), "kept");
    EXPECT_EQ(put_report_file(tmp_ / "missing" / "r.csv", "x").error(),
              "Ekspor gagal: No such file or directory (os error 2)");
    // A bare file name with no folder is refused as an invalid location.
    EXPECT_EQ(put_report_file("r.csv", "x").error(), "Ekspor gagal: Lokasi ekspor tidak valid");
    // None of the failures above leaves a ".kestrova-report-" temporary file behind.
    for (auto& e : std::filesystem::directory_iterator(tmp_.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".kestrova-report-")) << e.path();

    // An existing file is replaced whole.
    write_text(tmp_ / "old.csv", std::string(1000, 'z'));
    // A 1000-byte file becomes exactly "new", not "new" followed by the old tail.
    ASSERT_TRUE(put_report_file(tmp_ / "old.csv", "new"));
    EXPECT_EQ(file_text(tmp_ / "old.csv"), "new");
}

TEST_F(ReportExchange, ACancelledOrFailedDialogTouchesNothing) {
    Computer a(tmp_ / "a");
    std::string before = a.dump();
    // The queue is empty, so the save dialog is closed without a choice: no path, 0 rows.
    auto ex = export_print_reports(a.book.db, &a.dialogs, ConsoleLanguage::Indonesian);
    ASSERT_TRUE(ex) << ex.error();
    EXPECT_FALSE(ex->path.has_value());
    EXPECT_EQ(write_report_export_json(*ex), "{\"path\":null,\"rows\":0}");
    auto im = import_print_reports(a.book.db, a.book.reports_rev, &a.dialogs, ConsoleLanguage::Indonesian);
    ASSERT_TRUE(im) << im.error();
    // A closed open dialog gives an empty optional, written as JSON null.
    EXPECT_FALSE(im->has_value());
    EXPECT_EQ(write_report_import_json(*im), "null");
    auto rev = a.book.reports_rev.load();
    // A dialog that fails passes its text through as the import's error.
    a.dialogs.answers.push_back(std::unexpected(std::string("not a local file")));
    EXPECT_EQ(import_print_reports(a.book.db, a.book.reports_rev, &a.dialogs, ConsoleLanguage::Indonesian).error(),
              "not a local file");
    // Without a dialog provider the export fails with kNoFileDialogs.
    EXPECT_EQ(export_print_reports(a.book.db, nullptr, ConsoleLanguage::English).error(), kNoFileDialogs);
    EXPECT_EQ(a.book.reports_rev.load(), rev);
    EXPECT_EQ(a.dump(), before);
}

// The chosen file is opened only when it is a regular file: a pipe (which
// would block the open for ever), a device or a folder answers at once, and
// nothing is written.
TEST_F(ReportExchange, APipeADeviceOrAFolderIsRefusedAtOnce) {
    Computer b(tmp_ / "b");
    const auto fifo = tmp_ / "pipe.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directories(tmp_ / "folder.csv");
    struct Case {
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {fifo, "CSV tidak dapat dibuka: bukan file biasa"},
        {"/dev/zero", "CSV tidak dapat dibuka: bukan file biasa"},
        {tmp_ / "folder.csv", "CSV tidak dapat dibuka: Is a directory (os error 21)"},
    };
    const std::string before = b.dump();
    kestrova::testing::Deadline deadline(10, "importing a pipe, a device or a folder");
    for (const auto& c : cases) {
        auto r = b.import_from(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
    }
    EXPECT_EQ(b.dump(), before);
    // Nothing was imported, so the revision is still at its initial 0.
    EXPECT_EQ(b.book.reports_rev.load(), 0u);
}

// The file is read at its size: a small file costs its own bytes, and one
// above the limit is refused before it is read.
TEST_F(ReportExchange, TheFileIsReadAtItsSize) {
    write_text(tmp_ / "small.csv", kHeader + "1,session,s,,1,,2,closed,2024-03-01,0,2\n");
    auto small = read_report_file(tmp_ / "small.csv");
    ASSERT_TRUE(small) << small.error();
    // The session line is 40 bytes with its newline.
    EXPECT_EQ(small->size(), kHeader.size() + 40);
    // A small capacity shows the buffer was sized to the file, not to a fixed large block.
    EXPECT_LT(small->capacity(), 4096u);

    // A sparse file far above the limit: refused from its size alone.
    {
        std::ofstream(tmp_ / "huge.csv").put('x');
    }
    // One byte of data stretched to 1 GiB; reading it would raise peak memory far above the 8 MiB
    // allowed below.
    std::filesystem::resize_file(tmp_ / "huge.csv", 1ull << 30);
    const std::uint64_t peak_before = kestrova::testing::peak_rss_bytes();
    auto huge = read_report_file(tmp_ / "huge.csv");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "CSV melebihi batas 16 MB");
    EXPECT_LT(kestrova::testing::peak_rss_bytes() - peak_before, 8u << 20);
}

// 16 MiB of commas is a header of 16.7 million empty names and nothing else.
TEST_F(ReportExchange, AHeaderOfMillionsOfNamesIsAnEmptyFileAnsweredQuickly) {
    Computer b(tmp_ / "b");
    write_text(tmp_ / "commas.csv", std::string(kReportCsvMaxBytes, ','));
    const std::uint64_t peak_before = kestrova::testing::peak_rss_bytes();
    const auto start = std::chrono::steady_clock::now();
    auto r = b.import_from(tmp_ / "commas.csv");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "CSV laporan kosong");
    // The time bound is scaled by kSlowdown, and memory may grow by at most 100 MiB.
    EXPECT_LT(took.count(), 2.0 * kestrova::testing::kSlowdown);
    EXPECT_LT(kestrova::testing::peak_rss_bytes() - peak_before, 100u << 20);
}

TEST_F(ReportExchange, TheDialogsAreTitledInTheConsolesLanguage) {
    Computer a(tmp_ / "a");
    for (auto language : {ConsoleLanguage::Indonesian, ConsoleLanguage::English}) {
        // No answers are queued, so both dialogs are closed without a choice and nothing is
        // written; only what was asked is recorded.
        ASSERT_TRUE(export_print_reports(a.book.db, &a.dialogs, language));
        ASSERT_TRUE(import_print_reports(a.book.db, a.book.reports_rev, &a.dialogs, language));
    }
    // The proposed name is the same in both.
    const std::string name = report_export_file_name(now_ms());
    EXPECT_EQ(a.dialogs.asked, (std::vector<std::string>{"save:Ekspor laporan cetak:" + name + ":CSV=csv",
                                                         "open:Impor laporan Kestrova:CSV=csv",
                                                         "save:Export print reports:" + name + ":CSV=csv",
                                                         "open:Import Kestrova reports:CSV=csv"}));
}
