#pragma once
// The report CSV file: the exchange form of print reports between booth
// computers. One header record naming eleven columns, then one record per
// report session ("session") and per report entry ("print"), version 1.
//
// Writing: UTF-8 without a byte-order mark, comma separated, a field quoted
// only when it holds a comma, a double quote, CR or LF (quotes doubled
// inside), every record ended by one LF.
//
// Reading: one byte-order mark before the header is skipped; records end at
// LF, CR or CR LF; quoted fields may span lines; blank lines are skipped.
// Columns are matched by name in any order; `ended_at_ms` may be missing.
// Errors name the record (the header is record 0), the line (1 + the LF
// bytes before the record), the byte offset where reading the record began
// (right after the previous record's terminator) and, where there is one,
// the field (0-based, in file order). A field quoted in an error is cut to
// its first 200 characters.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

struct CsvRow {
    std::uint8_t version = 1;
    std::string kind;        // "session" or "print"
    std::string id;
    std::string session_id;  // empty on session lines
    std::int64_t started_at_ms = 0;
    std::optional<std::int64_t> ended_at_ms;
    std::int64_t last_seen_ms = 0;
    std::string status;
    std::string day;  // "%Y-%m-%d"
    std::int64_t copies = 0;
    std::int64_t updated_at_ms = 0;

    bool operator==(const CsvRow&) const = default;
};

// The eleven column names in writing order.
inline constexpr std::string_view kReportCsvColumns[] = {
    "version", "kind",   "id",  "session_id", "started_at_ms", "ended_at_ms",
    "last_seen_ms", "status", "day", "copies",    "updated_at_ms",
};

// Appends records to a text; the header goes before the first record.
class ReportCsvWriter {
public:
    explicit ReportCsvWriter(std::string& out) : out_(out) {}
    void write(const CsvRow& row);

private:
    std::string& out_;
    bool header_written_ = false;
};

// Reads the records of one text, one at a time. The text must outlive the reader.
class ReportCsvReader {
public:
    explicit ReportCsvReader(std::string_view text);

    // The next record, none at the end, or the reader's description of the
    // first problem (after which the reader answers none).
    std::expected<std::optional<CsvRow>, std::string> next();
    // The same into `row`, whose texts keep their room from one record to
    // the next: false at the end.
    std::expected<bool, std::string> next(CsvRow& row);

private:
    struct RawRecord {
        std::size_t fields = 0;  // how many fields it has
        std::size_t start = 0;   // byte offset where reading it began
    };
    // Skips what stands before the next record (the byte-order mark, blank
    // lines): false at the end of the text.
    bool begin_record();
    // Reads the field at the current position and the separator after it,
    // into `out` when given (only stepped over otherwise): whether the record
    // goes on.
    bool read_field(std::string* out);
    // The next non-blank record, its first `keep` fields into fields_; none at the end.
    std::optional<RawRecord> read_raw(std::size_t keep);
    std::expected<void, std::string> read_header();
    std::string position(std::size_t start) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    std::uint64_t record_ = 0;  // number of the record last read; the header is 0
    bool header_read_ = false;
    bool failed_ = false;
    // The header, held without a copy of each name: how many fields it has,
    // the column of each field up to the first unknown or repeated name, and
    // that name as the error quotes it. A header of millions of names costs
    // no more memory than one of eleven.
    std::size_t header_fields_ = 0;
    std::vector<int> columns_;  // per header field up to the first bad one: its column
    std::optional<std::size_t> bad_field_;  // the first unknown or repeated name's field
    bool bad_is_repeat_ = false;
    std::string bad_name_;
    // The fields of the record last read, kept from record to record so that
    // their buffers are reused rather than allocated for every record. Only
    // the fields the header maps (at most twelve) are kept.
    std::vector<std::string> fields_;
};

// The identity and date rules: version 1, a well-formed id, a real calendar
// day, and an update time within the years up to 9999.
bool report_line_identity_valid(const CsvRow& row);
// The kind, status and amount rules of the line's kind.
bool report_line_kind_valid(const CsvRow& row);
// An id (or session id): 1 to 128 ASCII letters, digits, "-" or "_".
bool report_id_valid(std::string_view id);

}  // namespace kestrova
