/*
 * Writes and reads the report CSV text. The writer turns each CsvRow into one record and puts the
 * header before the first. The reader walks the string_view with a byte cursor: it skips what
 * stands before a record, splits fields, and maps them to columns through the header, which it
 * reads on the first call to next. A failure is sticky, and after it the reader only answers the
 * end. The reader checks field count, UTF-8, integer syntax and the column set. The free functions
 * at the end judge a parsed row by the identity rules and by the rules of its kind.
 */
#include "reports/report_csv.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/utf8.h"

namespace kestrova {

namespace {

// Column indices in the order of kReportCsvColumns; kColumnCount is their number and sizes the
// seen arrays.
enum Column : int {
    kVersion,
    kKind,
    kId,
    kSessionId,
    kStartedAt,
    kEndedAt,
    kLastSeen,
    kStatus,
    kDay,
    kCopies,
    kUpdatedAt,
    kColumnCount,
};

// Upper bound for every millisecond time the validity checks below accept; a larger value fails
// them.
constexpr std::int64_t kLastMillisecondOf9999 = 253402300799999;

// Quotes only when the field holds a comma, quote, CR or LF, doubling inner quotes: a"b becomes
// "a""b". Leading or trailing spaces alone do not cause quoting.
void append_field(std::string& out, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

// 24 bytes hold the longest int64 text (a sign and 19 digits), so to_chars always has room and its
// error code is left unread.
void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Where the bytes stop being well-formed UTF-8; the size when they never do.
std::size_t utf8_valid_up_to(std::string_view s) {
    // ASCII bytes step by one. Any other byte steps by the length utf8_sequence gives, and a zero
    // from it stops the scan at that byte's index, which the errors quote as the byte index.
    std::size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = utf8_sequence(s, i);
        if (n == 0) return i;
        i += n;
    }
    return i;
}

// Integers read as the field stands: an optional sign ("-" only for signed
// types), then decimal digits; nothing trimmed.
template <class T>
std::expected<T, std::string_view> parse_integer(std::string_view s) {
    if (s.empty()) return std::unexpected("cannot parse integer from empty string");
    bool negative = false;
    std::string_view digits = s;
    // A sign with no digits after it is refused; an empty digit run after a sign cannot reach the
    // loop.
    if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return std::unexpected("invalid digit found in string");
    if (s[0] == '+') {
        digits.remove_prefix(1);
    } else if (s[0] == '-' && std::numeric_limits<T>::is_signed) {
        negative = true;
        digits.remove_prefix(1);
    }
    T value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        T d = static_cast<T>(c - '0');
        if (negative) {
            // Negative numbers are built by subtracting, so the type's minimum, which has no
            // positive counterpart, still parses. The bound is checked before multiplying, so the
            // step itself never overflows.
            if (value < (std::numeric_limits<T>::min() + d) / 10) return std::unexpected("number too small to fit in target type");
            value = static_cast<T>(value * 10 - d);
        } else {
            // For uint8_t, "255" passes, but "256" fails at its last digit: value is 25 and (255 -
            // 6) / 10 is 24.
            if (value > (std::numeric_limits<T>::max() - d) / 10) return std::unexpected("number too large to fit in target type");
            value = static_cast<T>(value * 10 + d);
        }
    }
    return value;
}

// The list quoted by the unknown-field error, in writing order: "one of `version`, `kind`, ..."
// with each name in backticks.
std::string expected_columns() {
    std::string out = "one of ";
    for (std::size_t i = 0; i < kColumnCount; ++i) {
        if (i) out += ", ";
        out += '`';
        out += kReportCsvColumns[i];
        out += '`';
    }
    return out;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Accepts exactly YYYY-MM-DD, digits only, with a day inside its month. 2024-02-29 passes;
// 2100-02-29 fails because 2100 is divisible by 100 but not 400; 2023-04-31 fails.
bool day_valid(std::string_view d) {
    if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (d[i] < '0' || d[i] > '9') return false;
    int y = (d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0');
    int m = (d[5] - '0') * 10 + (d[6] - '0');
    int day = (d[8] - '0') * 10 + (d[9] - '0');
    if (m < 1 || m > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int last = kDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
    return day <= last;
}

}  // namespace

// The header names go out unquoted before the first row. Each row then has eleven fields in column
// order, times as plain integers, and an absent ended_at_ms as an empty field, which the reader
// reads back as none.
void ReportCsvWriter::write(const CsvRow& row) {
    if (!header_written_) {
        for (std::size_t i = 0; i < kColumnCount; ++i) {
            if (i) out_ += ',';
            out_ += kReportCsvColumns[i];
        }
        out_ += '\n';
        header_written_ = true;
    }
    append_int(out_, row.version);
    out_ += ',';
    append_field(out_, row.kind);
    out_ += ',';
    append_field(out_, row.id);
    out_ += ',';
    append_field(out_, row.session_id);
    out_ += ',';
    append_int(out_, row.started_at_ms);
    out_ += ',';
    if (row.ended_at_ms) append_int(out_, *row.ended_at_ms);
    out_ += ',';
    append_int(out_, row.last_seen_ms);
    out_ += ',';
    append_field(out_, row.status);
    out_ += ',';
    append_field(out_, row.day);
    out_ += ',';
    append_int(out_, row.copies);
    out_ += ',';
    append_int(out_, row.updated_at_ms);
    out_ += '\n';
}

ReportCsvReader::ReportCsvReader(std::string_view text) : text_(text) {}

bool ReportCsvReader::begin_record() {
    const std::size_t n = text_.size();
    // The byte-order mark is skipped only at the very start and only before the header; anywhere
    // else it is ordinary field text.
    if (!header_read_ && pos_ == 0 && text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    // Blank lines belong to the record that follows them.
    while (pos_ < n && (text_[pos_] == '\n' || text_[pos_] == '\r')) {
        if (text_[pos_] == '\r' && pos_ + 1 < n && text_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
    }
    // False when only blank lines remain, so a trailing newline does not produce an empty record.
    return pos_ < n;
}

bool ReportCsvReader::read_field(std::string* out) {
    const std::size_t n = text_.size();
    if (out) out->clear();
    // At the start of a field.
    if (pos_ < n && text_[pos_] == '"') {
        // Inside quotes, text up to each quote is appended. A doubled quote adds one quote and
        // goes on; any other quote closes the quoted part. Commas and line breaks inside quotes
        // stay in the field.
        ++pos_;
        for (;;) {
            if (pos_ >= n) break;  // an unclosed quote runs to the end of the text
            std::size_t q = text_.find('"', pos_);
            if (q == std::string_view::npos) {
                if (out) out->append(text_.substr(pos_));
                pos_ = n;
                break;
            }
            if (out) out->append(text_.substr(pos_, q - pos_));
            pos_ = q + 1;
            if (pos_ < n && text_[pos_] == '"') {
                if (out) *out += '"';
                ++pos_;
                continue;
            }
            break;
        }
    }
    // Unquoted text, or what follows a closing quote, up to the separator.
    std::size_t stop = pos_;
    while (stop < n && text_[stop] != ',' && text_[stop] != '\n' && text_[stop] != '\r') ++stop;
    // Text after a closing quote is appended too, so "ab"c reads as abc.
    if (out) out->append(text_.substr(pos_, stop - pos_));
    pos_ = stop;
    // Only a comma means the record goes on; LF, CR, CR LF or the end of the text close it.
    if (pos_ >= n) return false;
    char c = text_[pos_++];
    if (c == ',') return true;
    if (c == '\r' && pos_ < n && text_[pos_] == '\n') ++pos_;
    return false;
}

std::optional<ReportCsvReader::RawRecord> ReportCsvReader::read_raw(std::size_t keep) {
    RawRecord rec;
    // start is taken before blank lines are skipped, so errors point right after the previous
    // record's terminator.
    rec.start = pos_;
    if (!begin_record()) return std::nullopt;
    // fields_ only grows, so the string buffers of earlier records are reused.
    if (fields_.size() < keep) fields_.resize(keep);
    for (;;) {
        // Fields past keep are only stepped over and counted; none of their text is copied.
        const bool more = read_field(rec.fields < keep ? &fields_[rec.fields] : nullptr);
        ++rec.fields;
        if (!more) break;
    }
    return rec;
}

std::string ReportCsvReader::position(std::size_t start) const {
    // The line is 1 plus the LF bytes before start; a line ended by a lone CR is not counted.
    auto lines = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(start), '\n');
    return fmt::format("record {} (line: {}, byte: {})", record_, lines + 1, start);
}

std::expected<void, std::string> ReportCsvReader::read_header() {
    const std::size_t start = pos_;
    const bool any = begin_record();
    // Set before anything is read, so the byte-order mark check applies only to this call. A text
    // with no record at all leaves zero header fields, and next then finds the end at once.
    header_read_ = true;
    if (!any) return {};
    // One name at a time in one reused buffer: each is checked and matched,
    // and only the columns up to the first bad name are kept.
    std::string name;
    bool seen[kColumnCount] = {};
    for (std::size_t i = 0;; ++i) {
        const bool more = read_field(&name);
        ++header_fields_;
        // Invalid UTF-8 in a name fails at once, reported as record 0. Unknown or repeated names
        // are only noted here and fail when a record is read, so a header with bad names and no
        // records reads as empty.
        std::size_t valid = utf8_valid_up_to(name);
        if (valid != name.size()) {
            auto lines = std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(start), '\n');
            return std::unexpected(fmt::format(
                "CSV parse error: record 0 (line {}, field: {}, byte: {}): invalid utf-8: invalid UTF-8 in field {} near "
                "byte index {}",
                lines + 1, i, start, i, valid));
        }
        if (!bad_field_) {
            int col = -1;
            for (int c = 0; c < kColumnCount; ++c)
                if (name == kReportCsvColumns[c]) col = c;
            // From the first bad name on, names are still read, counted and UTF-8 checked but no
            // longer matched, so columns_ holds one entry per field before it.
            if (col < 0 || seen[col]) {
                bad_field_ = i;
                bad_is_repeat_ = col >= 0;
                bad_name_ = quoted_excerpt(name);
            } else {
                seen[col] = true;
                columns_.push_back(col);
            }
        }
        if (!more) break;
    }
    return {};
}

std::expected<std::optional<CsvRow>, std::string> ReportCsvReader::next() {
    CsvRow row;
    auto more = next(row);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::nullopt;
    return std::optional<CsvRow>(std::move(row));
}

std::expected<bool, std::string> ReportCsvReader::next(CsvRow& row) {
    // After a failure every call reports the end rather than repeating the error.
    if (failed_) return false;
    auto fail = [&](std::string text) -> std::expected<bool, std::string> {
        failed_ = true;
        return std::unexpected(std::move(text));
    };
    if (!header_read_) {
        if (auto r = read_header(); !r) return fail(r.error());
    }
    // The fields up to the header's first bad name: a record fails there at the latest.
    const std::size_t keep = bad_field_ ? *bad_field_ + 1 : header_fields_;
    auto raw = read_raw(keep);
    if (!raw) return false;
    ++record_;
    // Every record needs exactly as many fields as the header, fields beyond keep included. This
    // runs before any kept field is used, so stale text left in fields_ by an earlier record is
    // never read.
    if (raw->fields != header_fields_)
        return fail(fmt::format("CSV error: {}: found record with {} fields, but the previous record has {} fields",
                                position(raw->start), raw->fields, header_fields_));

    // Clearing keeps each string's capacity across records. ended_at_ms stays none when the header
    // has no such column or its field is empty.
    row.version = 1;
    row.kind.clear();
    row.id.clear();
    row.session_id.clear();
    row.started_at_ms = 0;
    row.ended_at_ms.reset();
    row.last_seen_ms = 0;
    row.status.clear();
    row.day.clear();
    row.copies = 0;
    row.updated_at_ms = 0;
    bool seen[kColumnCount] = {};
    auto value_error = [&](std::size_t i, std::string_view cause) {
        return fail(fmt::format("CSV deserialize error: {}: field {}: {}", position(raw->start), i, cause));
    };
    for (std::size_t i = 0; i < keep; ++i) {
        // Fields before the bad name are checked first, so their errors are reported before the
        // header's.
        if (bad_field_ == i) {
            if (bad_is_repeat_)
                return fail(
                    fmt::format("CSV deserialize error: {}: duplicate field `{}`", position(raw->start), bad_name_));
            return fail(fmt::format("CSV deserialize error: {}: unknown field `{}`, expected {}", position(raw->start),
                                    bad_name_, expected_columns()));
        }
        int col = columns_[i];
        seen[col] = true;
        const std::string& f = fields_[i];
        if (std::size_t valid = utf8_valid_up_to(f); valid != f.size())
            return value_error(i, fmt::format("invalid utf-8: invalid UTF-8 in field {} near byte index {}", i, valid));
        switch (col) {
            case kVersion: {
                // Read as an 8-bit unsigned value, so 256 or -1 fail here. Whether it equals 1 is
                // left to report_line_identity_valid.
                auto v = parse_integer<std::uint8_t>(f);
                if (!v) return value_error(i, v.error());
                row.version = *v;
                break;
            }
            case kKind: row.kind = f; break;
            case kId: row.id = f; break;
            case kSessionId: row.session_id = f; break;
            case kStatus: row.status = f; break;
            case kDay: row.day = f; break;
            case kEndedAt: {
                // Empty means no end time; any other text must be an integer.
                if (f.empty()) break;
                auto v = parse_integer<std::int64_t>(f);
                if (!v) return value_error(i, v.error());
                row.ended_at_ms = *v;
                break;
            }
            default: {
                // The four remaining columns: the required times and copies. An empty field here
                // fails as an empty string.
                std::int64_t* target = col == kStartedAt  ? &row.started_at_ms
                                       : col == kLastSeen ? &row.last_seen_ms
                                       : col == kCopies   ? &row.copies
                                                          : &row.updated_at_ms;
                auto v = parse_integer<std::int64_t>(f);
                if (!v) return value_error(i, v.error());
                *target = *v;
                break;
            }
        }
    }
    // Every column but ended_at_ms must appear in the header. This runs per record, so a header
    // lacking one fails on the first record rather than when the header is read.
    for (int c = 0; c < kColumnCount; ++c) {
        if (!seen[c] && c != kEndedAt)
            return fail(fmt::format("CSV deserialize error: {}: missing field `{}`", position(raw->start),
                                    kReportCsvColumns[c]));
    }
    return true;
}

// Checked byte by byte, so any non-ASCII byte fails.
bool report_id_valid(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool report_line_identity_valid(const CsvRow& row) {
    // Covers only identity; the kind, status and amount fields are left to report_line_kind_valid.
    return row.version == 1 && report_id_valid(row.id) && day_valid(row.day) && row.updated_at_ms >= 0 &&
           row.updated_at_ms <= kLastMillisecondOf9999;
}

bool report_line_kind_valid(const CsvRow& row) {
    if (row.kind == "session") {
        // A session line has no copies and no session id, and needs 0 <= started <= last_seen <=
        // the bound. An end, if present, must lie between the start and the bound, and the status
        // must be one of three.
        if (row.copies != 0 || !row.session_id.empty()) return false;
        if (row.started_at_ms < 0 || row.started_at_ms > row.last_seen_ms || row.last_seen_ms > kLastMillisecondOf9999)
            return false;
        if (row.ended_at_ms && (*row.ended_at_ms < row.started_at_ms || *row.ended_at_ms > kLastMillisecondOf9999))
            return false;
        return row.status == "open" || row.status == "closed" || row.status == "interrupted";
    }
    if (row.kind == "print") {
        // A print line needs a valid session id and 1 to 10000 copies; its time fields are not
        // checked here.
        if (!report_id_valid(row.session_id) || row.copies < 1 || row.copies > 10000) return false;
        for (std::string_view s : {"pending", "spooled", "completed", "failed", "unknown", "canceled", "stored"})
            if (row.status == s) return true;
        return false;
    }
    // Any other kind is refused.
    return false;
}

}  // namespace kestrova
