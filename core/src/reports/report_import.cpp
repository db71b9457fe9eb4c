#include "reports/report_import.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/files.h"
#include "json/json.h"
#include "reports/report_csv.h"
#include "reports/report_export.h"
#include "reports/report_store.h"

namespace kestrova {

namespace {

constexpr const char* kParentMissing = "Sesi induk pada CSV tidak ditemukan";
constexpr const char* kFileTooLarge = "CSV melebihi batas 16 MB";

// The connection's statement journals are kept in memory for the length of
// one import, put back as they were afterwards: the update of a line already
// stored keeps one, written to a temporary file otherwise. It is set outside
// the transaction, as the temporary store can only be changed there.
//
// The page cache keeps its usual size: a larger one for the import was
// measured slower, as every page of it is memory touched for the first time,
// while the pages it would have kept are, for the most part, full and not
// changed again once written to the write-ahead log.
class ImportSettings {
public:
    explicit ImportSettings(Database& db) : db_(db) {
        auto temp = read_setting("temp_store");
        if (temp && db.exec("PRAGMA temp_store=MEMORY")) temp_store_ = temp;
    }
    ~ImportSettings() {
        if (temp_store_) (void)db_.exec("PRAGMA temp_store=" + std::to_string(*temp_store_));
    }
    ImportSettings(const ImportSettings&) = delete;
    ImportSettings& operator=(const ImportSettings&) = delete;

private:
    std::optional<std::int64_t> read_setting(const std::string& name) {
        auto st = db_.prepare("PRAGMA " + name);
        if (!st) return std::nullopt;
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        return st->int64(0);
    }

    Database& db_;
    std::optional<std::int64_t> temp_store_;
};

// A checked line kept until it is written: its texts live in one buffer
// shared by all lines, so that holding 100,000 lines touches little memory.
struct ImportLine {
    struct Text {
        std::uint32_t at = 0;
        std::uint32_t size = 0;
    };
    bool session = false;  // a session line; a print line otherwise
    Text id, session_id, status, day;
    std::int64_t started_at_ms = 0;
    std::optional<std::int64_t> ended_at_ms;
    std::int64_t last_seen_ms = 0;
    std::int64_t copies = 0;
    std::int64_t updated_at_ms = 0;
};

class ImportLines {
public:
    // `text_bytes` bounds the texts of all lines: no field is longer than its bytes in the file.
    explicit ImportLines(std::size_t text_bytes) { texts_.reserve(text_bytes); }

    void add(const CsvRow& row) {
        ImportLine& line = lines_.emplace_back();
        line.session = row.kind == "session";
        line.id = keep(row.id);
        line.session_id = keep(row.session_id);
        line.status = keep(row.status);
        line.day = keep(row.day);
        line.started_at_ms = row.started_at_ms;
        line.ended_at_ms = row.ended_at_ms;
        line.last_seen_ms = row.last_seen_ms;
        line.copies = row.copies;
        line.updated_at_ms = row.updated_at_ms;
    }
    std::string_view text(ImportLine::Text t) const { return std::string_view(texts_).substr(t.at, t.size); }
    void reserve(std::size_t n) { lines_.reserve(n); }
    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }
    const ImportLine& operator[](std::size_t i) const { return lines_[i]; }
    const std::vector<ImportLine>& all() const { return lines_; }

private:
    ImportLine::Text keep(std::string_view s) {
        ImportLine::Text t{static_cast<std::uint32_t>(texts_.size()), static_cast<std::uint32_t>(s.size())};
        texts_.append(s);
        return t;
    }

    std::vector<ImportLine> lines_;
    std::string texts_;
};

// The (kind, id) pairs of the lines read so far, held as their places in the
// list of lines (so that no id is copied for the check) in one open-addressed
// table sized for the lines at once (so that no node is allocated per line).
class LineIdentities {
public:
    LineIdentities(const ImportLines& lines, std::size_t expected) : lines_(lines) {
        std::size_t size = 16;
        while (size < expected * 2) size *= 2;
        slots_.assign(size, kEmpty);
    }

    // Adds the line at `i`; false when a line of the same kind and id was added before.
    bool insert(std::size_t i) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const ImportLine& line = lines_[i];
        std::string_view id = lines_.text(line.id);
        for (std::size_t s = hash(line) & (slots_.size() - 1);; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s] == kEmpty) {
                slots_[s] = static_cast<std::uint32_t>(i);
                ++count_;
                return true;
            }
            const ImportLine& other = lines_[slots_[s]];
            if (other.session == line.session && lines_.text(other.id) == id) return false;
        }
    }

private:
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;

    std::size_t hash(const ImportLine& line) const {
        return std::hash<std::string_view>{}(lines_.text(line.id)) ^ static_cast<std::size_t>(line.session);
    }
    void grow() {
        std::vector<std::uint32_t> old(slots_.size() * 2, kEmpty);
        old.swap(slots_);
        for (std::uint32_t i : old) {
            if (i == kEmpty) continue;
            std::size_t s = hash(lines_[i]) & (slots_.size() - 1);
            while (slots_[s] != kEmpty) s = (s + 1) & (slots_.size() - 1);
            slots_[s] = i;
        }
    }

    const ImportLines& lines_;
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;
};

}  // namespace

std::expected<ReportImport, std::string> import_report_csv(GuardedDatabase& db, std::atomic<std::uint64_t>& reports_rev,
                                                           std::string_view bytes) {
    if (bytes.size() > kReportCsvMaxBytes) return std::unexpected(std::string(kFileTooLarge));

    // Read and check every line before anything is locked. A line usually
    // ends with LF: room for that many lines is made at once.
    const std::size_t expected_lines =
        std::min<std::size_t>(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')),
                              kReportImportMaxLines);
    ImportLines lines(bytes.size());
    lines.reserve(expected_lines);
    LineIdentities seen(lines, expected_lines);
    ReportCsvReader reader(bytes);
    CsvRow row;
    for (;;) {
        auto next = reader.next(row);
        if (!next) return std::unexpected("CSV laporan tidak valid: " + next.error());
        if (!*next) break;
        if (lines.size() >= kReportImportMaxLines) return std::unexpected(std::string("CSV melebihi 100.000 baris"));
        if (!report_line_identity_valid(row)) return std::unexpected(std::string("Versi, ID, atau tanggal CSV tidak valid"));
        if (!report_line_kind_valid(row))
            return std::unexpected(std::string("Jenis, status, atau jumlah pada CSV tidak valid"));
        lines.add(row);
        // A session and a print line may share an id; two of one kind may not.
        if (!seen.insert(lines.size() - 1)) return std::unexpected(std::string("CSV mengandung ID duplikat"));
    }
    if (lines.empty()) return std::unexpected(std::string("CSV laporan kosong"));

    ReportImport result;
    {
        auto held = db.lock();
        if (!held) return std::unexpected(held.error());
        Database& conn = ***held;
        ImportSettings settings(conn);
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        auto writer = ImportedReportWriter::prepare(conn);
        if (!writer) return std::unexpected(writer.error());

        // Sessions first, so that an entry may stand before its session in the file.
        StoredReportSession session;
        for (const ImportLine& line : lines.all()) {
            if (!line.session) continue;
            session.id = lines.text(line.id);
            session.started_at_ms = line.started_at_ms;
            // An imported session always has an end; one still open elsewhere stopped here.
            session.ended_at_ms = line.ended_at_ms.value_or(line.last_seen_ms);
            session.last_seen_ms = line.last_seen_ms;
            std::string_view status = lines.text(line.status);
            session.status = status == "open" ? "interrupted" : status;
            session.day = lines.text(line.day);
            auto changed = writer->store_session(session);
            if (!changed) return std::unexpected(changed.error());
            ++(*changed ? result.imported : result.skipped);
        }

        // Whether each parent session came in through a file, asked once per
        // session; the last one answered first, as lines of one session
        // usually follow each other.
        std::unordered_map<std::string_view, bool> parent_imported;
        std::optional<std::string_view> last_parent;
        bool last_parent_imported = false;
        StoredReportEntry entry;
        for (const ImportLine& line : lines.all()) {
            if (line.session) continue;
            std::string_view session_id = lines.text(line.session_id);
            if (!last_parent || *last_parent != session_id) {
                auto known = parent_imported.find(session_id);
                if (known == parent_imported.end()) {
                    auto imported = writer->session_imported(session_id);
                    if (!imported || !*imported) return std::unexpected(std::string(kParentMissing));
                    known = parent_imported.emplace(session_id, **imported).first;
                }
                last_parent = session_id;
                last_parent_imported = known->second;
            }
            if (!last_parent_imported) {
                ++result.skipped;  // this computer's own session: never changed by a file
                continue;
            }
            entry.id = lines.text(line.id);
            entry.session_id = session_id;
            entry.status = lines.text(line.status);
            entry.copies = line.copies;
            entry.day = lines.text(line.day);
            entry.updated_at_ms = line.updated_at_ms;
            auto changed = writer->store_entry(entry);
            if (!changed) return std::unexpected(changed.error());
            ++(*changed ? result.imported : result.skipped);
        }
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    }
    reports_rev.fetch_add(1);
    return result;
}

std::string_view import_dialog_title(ConsoleLanguage language) {
    return language == ConsoleLanguage::English ? "Import Kestrova reports" : "Impor laporan Kestrova";
}

std::expected<std::optional<ReportImport>, std::string> import_print_reports(GuardedDatabase& db,
                                                                             std::atomic<std::uint64_t>& reports_rev,
                                                                             FileDialogs* dialogs,
                                                                             ConsoleLanguage language) {
    if (!dialogs) return std::unexpected(std::string(kNoFileDialogs));
    auto chosen = dialogs->open({std::string(import_dialog_title(language)), {{"CSV", {"csv"}}}, false});
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return std::optional<ReportImport>();
    auto result = import_report_file(db, reports_rev, **chosen);
    if (!result) return std::unexpected(result.error());
    return std::optional<ReportImport>(*result);
}

std::expected<std::string, std::string> read_report_file(const std::filesystem::path& path) {
    auto bytes = read_regular_file(path, kReportCsvMaxBytes);
    if (bytes) return std::move(*bytes);
    switch (bytes.error().kind) {
        case FileError::Kind::TooLarge: return std::unexpected(std::string(kFileTooLarge));
        case FileError::Kind::Read: return std::unexpected(bytes.error().text());
        default: return std::unexpected("CSV tidak dapat dibuka: " + bytes.error().text());
    }
}

std::expected<ReportImport, std::string> import_report_file(GuardedDatabase& db, std::atomic<std::uint64_t>& reports_rev,
                                                            const std::filesystem::path& path) {
    auto bytes = read_report_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    return import_report_csv(db, reports_rev, *bytes);
}

std::string write_report_import_json(const std::optional<ReportImport>& result) {
    if (!result) return "null";
    std::string out;
    json::Writer w(out);
    write_report_import(w, *result);
    return out;
}

}  // namespace kestrova
