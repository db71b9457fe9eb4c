/*
 * Checks the report CSV writer, reader and per-row line rules. The writer emits the header once
 * and quotes only fields that contain commas, quotes or line breaks. The reader maps columns by
 * header name and accepts CR, LF or CRLF, blank lines, a byte-order mark and a missing ended_at_ms
 * column. On failure it gives a message naming the record, line, byte offset and field. Every read
 * goes through read_all, which also reads into one reused row, and a final test bounds the time
 * and memory spent on a huge header.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "reports/report_csv.h"
#include "support/bounds.h"

using namespace kestrova;

namespace {

// The header in the column order the writer uses.
const std::string kHeader =
    "version,kind,id,session_id,started_at_ms,ended_at_ms,last_seen_ms,status,day,copies,updated_at_ms";
// kSession is 53 bytes, so with its line feed a record after it starts at byte 98 + 54 = 152, as
// in the short-record case.
const std::string kSession = "1,session,s1,,1000,2000,1500,closed,2024-02-29,0,1500";
const std::string kPrint = "1,print,p1,s1,0,,0,completed,2024-02-29,2,1600";

CsvRow session_row() {
    return {1, "session", "s1", "", 1000, 2000, 1500, "closed", "2024-02-29", 0, 1500};
}
// Brace order follows kHeader, and the empty ended_at_ms of kPrint reads as std::nullopt.
CsvRow print_row() { return {1, "print", "p1", "s1", 0, std::nullopt, 0, "completed", "2024-02-29", 2, 1600}; }

// Every record of a text, or the first error. A second reader reads the same
// text into one reused row, which must give the same records and the same
// error: nothing of an earlier record may stay behind in it.
std::expected<std::vector<CsvRow>, std::string> read_all(std::string_view text) {
    ReportCsvReader reader(text);
    ReportCsvReader reusing(text);
    CsvRow reused;
    std::vector<CsvRow> rows;
    for (;;) {
        // next() gives an error, or an optional that is empty at the end of input. next(row) fills
        // the given row and gives a bool instead.
        auto next = reader.next();
        auto again = reusing.next(reused);
        EXPECT_EQ(next.has_value(), again.has_value());
        // Both readers must fail at the same point with the same text. The message is compared
        // only when both failed, so a mismatch in success is reported once by the check above.
        if (!next) {
            if (!again) {
                EXPECT_EQ(again.error(), next.error());
            }
            return std::unexpected(next.error());
        }
        if (again) {
            EXPECT_EQ(next->has_value(), *again);
        }
        // End of input: the records read so far are the result.
        if (!*next) return rows;
        if (again && *again) {
            EXPECT_EQ(reused, **next);
        }
        rows.push_back(**next);
    }
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// A read that wrongly succeeds becomes a marker with its record count, so it shows as a readable
// mismatch against the expected error.
std::string read_error(std::string_view text) {
    auto r = read_all(text);
    return r ? std::string("(read ") + std::to_string(r->size()) + " records)" : r.error();
}

}  // namespace

TEST(ReportCsv, WritesTheHeaderOnceAndQuotesOnlyWhereNeeded) {
    std::string out;
    ReportCsvWriter w(out);
    CsvRow s = session_row();
    s.ended_at_ms.reset();
    w.write(s);
    CsvRow p = print_row();
    p.status = "a,b";
    p.day = "say \"hi\"";
    p.session_id = "line\nbreak";
    p.id = "cr\rhere";
    w.write(p);
    // A comma, a double quote, LF and CR each force quoting, and inner quotes are doubled. The
    // unset end time becomes an empty field, and no other field is quoted.
    EXPECT_EQ(out, kHeader + "\n" + "1,session,s1,,1000,,1500,closed,2024-02-29,0,1500\n" +
                       "1,print,\"cr\rhere\",\"line\nbreak\",0,,0,\"a,b\",\"say \"\"hi\"\"\",2,1600\n");
    auto back = read_all(out);
    ASSERT_TRUE(back) << back.error();
    // Reading the output gives back both rows, with the LF and CR inside quoted fields kept.
    EXPECT_EQ(*back, (std::vector<CsvRow>{s, p}));
}

TEST(ReportCsv, ReadsAnyColumnOrderTerminatorsABomAndNoEndColumn) {
    const std::vector<CsvRow> expected{session_row(), print_row()};
    const std::string lf = kHeader + "\n" + kSession + "\n" + kPrint + "\n";
    struct Case {
        const char* what;
        std::string text;
        std::vector<CsvRow> rows;
    };
    CsvRow open_session = session_row();
    open_session.ended_at_ms.reset();
    // Every text must yield the same rows. CR, LF and CRLF each end a record, empty lines between
    // records are skipped, a leading byte-order mark is dropped, and quoting a field does not
    // change its value. Without an ended_at_ms column, the session reads with its end unset.
    const Case cases[] = {
        {"line feeds", lf, expected},
        {"carriage returns, no final terminator", kHeader + "\r" + kSession + "\r" + kPrint, expected},
        {"CR LF with blank lines", kHeader + "\r\n\r\n" + kSession + "\r\n\n\r" + kPrint + "\r\n\r\n", expected},
        {"a byte-order mark", "\xEF\xBB\xBF" + lf, expected},
        {"reordered columns",
         "day,copies,updated_at_ms,version,kind,id,session_id,started_at_ms,ended_at_ms,last_seen_ms,status\n"
         "2024-02-29,0,1500,1,session,s1,,1000,2000,1500,closed\n"
         "2024-02-29,2,1600,1,print,p1,s1,0,,0,completed\n",
         expected},
        {"no ended_at_ms column",
         "version,kind,id,session_id,started_at_ms,last_seen_ms,status,day,copies,updated_at_ms\n"
         "1,session,s1,,1000,1500,closed,2024-02-29,0,1500\n",
         {open_session}},
        {"quoted fields everywhere",
         "\"version\",\"kind\",id,session_id,started_at_ms,ended_at_ms,last_seen_ms,status,day,copies,updated_at_ms\n"
         "\"1\",\"session\",\"s1\",\"\",1000,2000,1500,closed,2024-02-29,0,\"1500\"\n",
         {session_row()}},
        {"a header alone", kHeader + "\n", {}},
        {"nothing at all", "", {}},
    };
    for (const auto& c : cases) {
        auto rows = read_all(c.text);
        ASSERT_TRUE(rows) << c.what << ": " << rows.error();
        EXPECT_EQ(*rows, c.rows) << c.what;
    }
}

TEST(ReportCsv, RefusalsNameTheirRecordLineByteAndField) {
    const std::string h = kHeader + "\n";  // 98 bytes: the first record starts at byte 98 on line 2
    // Rewrites one field of a record and appends a line feed. It splits on every comma, so it only
    // suits records with no quoted commas.
    auto with = [](std::string line, std::size_t field, std::string value) {
        std::vector<std::string> f;
        std::size_t start = 0;
        for (;;) {
            auto comma = line.find(',', start);
            f.push_back(line.substr(start, comma - start));
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
        f[field] = std::move(value);
        std::string out;
        for (std::size_t i = 0; i < f.size(); ++i) out += (i ? "," : "") + f[i];
        return out + "\n";
    };
    // The list of expected names that every unknown-field message ends with, in header order.
    const std::string columns =
        "one of `version`, `kind`, `id`, `session_id`, `started_at_ms`, `ended_at_ms`, `last_seen_ms`, `status`, "
        "`day`, `copies`, `updated_at_ms`";
    const std::string r1 = "CSV deserialize error: record 1 (line: 2, byte: 98): ";
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"a short record", h + kSession + "\n1,print,p1\n",
         "CSV error: record 2 (line: 3, byte: 152): found record with 3 fields, but the previous record has 11 fields"},
        {"a long record", h + kSession + ",x\n",
         "CSV error: record 1 (line: 2, byte: 98): found record with 12 fields, but the previous record has 11 fields"},
        {"invalid UTF-8 in a text field", h + with(kSession, 2, "s\xFF" "1"),
         r1 + "field 2: invalid utf-8: invalid UTF-8 in field 2 near byte index 1"},
        {"invalid UTF-8 in a number field", h + with(kSession, 4, "10\xC3"),
         r1 + "field 4: invalid utf-8: invalid UTF-8 in field 4 near byte index 2"},
        {"invalid UTF-8 in the header", "version,ki\xC3nd\n1,x\n",
         "CSV parse error: record 0 (line 1, field: 1, byte: 0): invalid utf-8: invalid UTF-8 in field 1 near byte index 2"},
        {"an unknown column", kHeader + ",note\n" + kSession + ",x\n",
         "CSV deserialize error: record 1 (line: 2, byte: 103): unknown field `note`, expected " + columns},
        {"a repeated column", kHeader + ",day\n" + kSession + ",2024-01-01\n",
         "CSV deserialize error: record 1 (line: 2, byte: 102): duplicate field `day`"},
        {"the first of several unknown columns", kHeader + ",a,b,version\n" + kSession + ",x,y,1\n",
         "CSV deserialize error: record 1 (line: 2, byte: 110): unknown field `a`, expected " + columns},
        {"a value before the first bad column fails first", "version,note,kind\nx,y,z\n",
         "CSV deserialize error: record 1 (line: 2, byte: 18): field 0: invalid digit found in string"},
        {"a long column name is quoted to its first 200 characters", kHeader + "," + repeat("\u00e9", 300) + "\n" +
                                                                      kSession + ",x\n",
         "CSV deserialize error: record 1 (line: 2, byte: " + std::to_string(kHeader.size() + 602) +
             "): unknown field `" + repeat("\u00e9", 200) + "\u2026`, expected " + columns},
        {"a name of exactly 200 characters is quoted whole", repeat("n", 200) + "\nx\n",
         "CSV deserialize error: record 1 (line: 2, byte: 201): unknown field `" + repeat("n", 200) + "`, expected " +
             columns},
        {"a missing column",
         "version,kind,id,session_id,started_at_ms,ended_at_ms,last_seen_ms,status,copies,updated_at_ms\n"
         "1,session,s1,,1000,2000,1500,closed,0,1500\n",
         "CSV deserialize error: record 1 (line: 2, byte: 94): missing field `day`"},
        {"an empty number", h + with(kSession, 9, ""), r1 + "field 9: cannot parse integer from empty string"},
        {"a blank before a number", h + with(kSession, 4, " 1000"), r1 + "field 4: invalid digit found in string"},
        {"a decimal point", h + with(kSession, 10, "1500.0"), r1 + "field 10: invalid digit found in string"},
        {"a sign alone", h + with(kSession, 6, "-"), r1 + "field 6: invalid digit found in string"},
        {"a version above 255", h + with(kSession, 0, "256"), r1 + "field 0: number too large to fit in target type"},
        {"a negative version", h + with(kSession, 0, "-1"), r1 + "field 0: invalid digit found in string"},
        {"past the largest integer", h + with(kSession, 4, "9223372036854775808"),
         r1 + "field 4: number too large to fit in target type"},
        {"below the smallest integer", h + with(kSession, 4, "-9223372036854775809"),
         r1 + "field 4: number too small to fit in target type"},
        {"an unreadable end time", h + with(kSession, 5, "soon"), r1 + "field 5: invalid digit found in string"},
        {"the first bad field in file order wins", h + "1,session,s1,,y,2000,1500,closed,2024-02-29,x,1500\n",
         r1 + "field 4: invalid digit found in string"},
        {"blank lines count from the previous terminator", kHeader + "\r\n\r\n\n" + with(kSession, 9, "x"),
         "CSV deserialize error: record 1 (line: 2, byte: 99): field 9: invalid digit found in string"},
        {"a quoted line feed moves the line", h + "1,session,\"s\n1\",,1000,2000,1500,closed,2024-02-29,0,1500\n" +
                                                  with(kPrint, 9, "two"),
         "CSV deserialize error: record 2 (line: 4, byte: 155): field 9: invalid digit found in string"},
        {"a byte-order mark is counted in the byte", "\xEF\xBB\xBF" + h + with(kSession, 9, "x"),
         "CSV deserialize error: record 1 (line: 2, byte: 101): field 9: invalid digit found in string"},
    };
    // Number fields take only digits with an optional leading minus. Empty, blank-prefixed and
    // decimal values and a lone sign are refused. version must fit 0 to 255, so 256 is too large
    // and -1 is an invalid digit. Times are signed 64-bit, so 2^63 is too large and -2^63 - 1 too
    // small. When several fields are bad, the leftmost one in the file is reported. A value in a
    // column before an unknown name is parsed first and can fail first.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.what;
}

TEST(ReportCsv, LineRulesSplitIntoIdentityAndKindGroups) {
    struct Case {
        const char* what;
        CsvRow row;
        bool identity;
        bool kind;
    };
    auto s = [](auto edit) {
        CsvRow r = session_row();
        edit(r);
        return r;
    };
    auto p = [](auto edit) {
        CsvRow r = print_row();
        edit(r);
        return r;
    };
    // Identity rejects version 2. It also rejects an id that is empty, longer than 128 characters,
    // or holds anything but ASCII letters, digits, - and _. A day must be a real YYYY-MM-DD date,
    // so 1900 is not a leap year but 2000 is. updated_at_ms must run from 0 through
    // 253402300799999, the last millisecond of 9999. Kind rejects an unlisted or differently cased
    // kind. For a session it rejects copies, a parent, a start below zero, a heartbeat or end
    // before the start, an end past 9999 and the status daily.
    const Case cases[] = {
        {"a good session", session_row(), true, true},
        {"a good print", print_row(), true, true},
        {"version 2", s([](CsvRow& r) { r.version = 2; }), false, true},
        {"an empty id", s([](CsvRow& r) { r.id = ""; }), false, true},
        {"a 128-character id", s([](CsvRow& r) { r.id = std::string(128, 'a'); }), true, true},
        {"a 129-character id", s([](CsvRow& r) { r.id = std::string(129, 'a'); }), false, true},
        {"an id with a dot", s([](CsvRow& r) { r.id = "a.b"; }), false, true},
        {"an id with a blank", s([](CsvRow& r) { r.id = "a b"; }), false, true},
        {"an id with a non-ASCII letter", s([](CsvRow& r) { r.id = "caf\xC3\xA9"; }), false, true},
        {"an id of letters, digits, - and _", s([](CsvRow& r) { r.id = "Az09-_"; }), true, true},
        {"30 February", s([](CsvRow& r) { r.day = "2024-02-30"; }), false, true},
        {"29 February of a common year", s([](CsvRow& r) { r.day = "2023-02-29"; }), false, true},
        {"29 February 2000", s([](CsvRow& r) { r.day = "2000-02-29"; }), true, true},
        {"29 February 1900", s([](CsvRow& r) { r.day = "1900-02-29"; }), false, true},
        {"a short day", s([](CsvRow& r) { r.day = "2024-2-3"; }), false, true},
        {"month 13", s([](CsvRow& r) { r.day = "2024-13-01"; }), false, true},
        {"an update in the year 10000", s([](CsvRow& r) { r.updated_at_ms = 253402300800000; }), false, true},
        {"a negative update", p([](CsvRow& r) { r.updated_at_ms = -1; }), false, true},
        {"the last millisecond of 9999", p([](CsvRow& r) { r.updated_at_ms = 253402300799999; }), true, true},
        {"an unknown kind", s([](CsvRow& r) { r.kind = "Session"; }), true, false},
        {"a session with copies", s([](CsvRow& r) { r.copies = 1; }), true, false},
        {"a session with a parent", s([](CsvRow& r) { r.session_id = "x"; }), true, false},
        {"a heartbeat before the start", s([](CsvRow& r) { r.last_seen_ms = 999; }), true, false},
        {"a negative start", s([](CsvRow& r) { r.started_at_ms = -1; }), true, false},
        {"an end before the start", s([](CsvRow& r) { r.ended_at_ms = 999; }), true, false},
        {"an end before the heartbeat", s([](CsvRow& r) { r.ended_at_ms = 1200; }), true, true},
        {"an end past 9999", s([](CsvRow& r) { r.ended_at_ms = 253402300800000; }), true, false},
        {"an open session", s([](CsvRow& r) { r.status = "open"; }), true, true},
        {"an unknown session status", s([](CsvRow& r) { r.status = "daily"; }), true, false},
        {"no copies", p([](CsvRow& r) { r.copies = 0; }), true, false},
        {"10000 copies", p([](CsvRow& r) { r.copies = 10000; }), true, true},
        {"10001 copies", p([](CsvRow& r) { r.copies = 10001; }), true, false},
        {"a print without parent", p([](CsvRow& r) { r.session_id = ""; }), true, false},
        {"a parent with a dot", p([](CsvRow& r) { r.session_id = "s.1"; }), true, false},
        {"a stored print", p([](CsvRow& r) { r.status = "stored"; }), true, true},
        {"a print of a session status", p([](CsvRow& r) { r.status = "closed"; }), true, false},
        {"a print's unused times are ignored", p([](CsvRow& r) {
             r.started_at_ms = -5;
             r.last_seen_ms = -9;
             r.ended_at_ms = -1;
         }),
         true, true},
    };
    // For a print, kind requires a parent id that follows the id charset, 1 to 10000 copies, and
    // completed or stored rather than a session status. Its three time fields are not checked. An
    // end before the heartbeat is still accepted for a session.
    for (const auto& c : cases) {
        EXPECT_EQ(report_line_identity_valid(c.row), c.identity) << c.what;
        EXPECT_EQ(report_line_kind_valid(c.row), c.kind) << c.what;
    }
}

// A header of millions of names (16 MiB of commas, the most a file may hold)
// is read in one pass without a copy of each name: no records, or an error at
// the first unknown name, well under a second and with little memory.
TEST(ReportCsv, AHeaderOfMillionsOfNamesCostsOnePassAndLittleMemory) {
    constexpr std::size_t kBytes = 16u << 20;
    const std::string header_only(kBytes, ',');
    // Two lines of 8 MiB each. The header holds 2^22 empty names, so the record starts at byte
    // 8388608, and the first unknown name reported is the empty one.
    std::string with_record(kBytes / 2 - 1, ',');
    with_record += '\n';
    with_record.append(kBytes / 2 - 1, ',');
    with_record += '\n';
    // Peak resident memory is sampled after both inputs exist, so the 100 MiB limit on growth
    // covers only the two reads.
    const std::uint64_t peak_before = kestrova::testing::peak_rss_bytes();
    const auto start = std::chrono::steady_clock::now();

    ReportCsvReader empty(header_only);
    // A header with no record is end of input rather than an error, even though none of its names
    // is known.
    auto none = empty.next();
    ASSERT_TRUE(none) << none.error().substr(0, 300);
    EXPECT_FALSE(*none);

    ReportCsvReader one(with_record);
    auto refused = one.next();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("CSV deserialize error: record 1 (line: 2, byte: 8388608): unknown field ``"))
        << refused.error().substr(0, 300);

    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took.count(), 2.0 * kestrova::testing::kSlowdown);
    EXPECT_LT(kestrova::testing::peak_rss_bytes() - peak_before, 100u << 20);
}
