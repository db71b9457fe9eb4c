#include "reports/report_import.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "json/json.h"
#include "reports/report_csv.h"
#include "reports/report_export.h"
#include "reports/report_store.h"

namespace kestrova {

namespace {

constexpr const char* kParentMissing = "Sesi induk pada CSV tidak ditemukan";

// Reads at most one byte past the size limit, so that a longer file is noticed.
std::expected<std::string, std::string> read_limited(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("CSV tidak dapat dibuka: " + os_error_text(errno));
    std::string bytes;
    const std::size_t cap = kReportCsvMaxBytes + 1;
    bytes.resize(cap);
    std::size_t got = 0;
    while (got < cap) {
        ssize_t n = ::read(fd, bytes.data() + got, cap - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

}  // namespace

std::expected<ReportImport, std::string> import_report_csv(GuardedDatabase& db, std::atomic<std::uint64_t>& reports_rev,
                                                           std::string_view bytes) {
    if (bytes.size() > kReportCsvMaxBytes) return std::unexpected(std::string("CSV melebihi batas 16 MB"));

    // Read and check every line before anything is locked.
    std::vector<CsvRow> lines;
    std::unordered_set<std::string> seen;
    ReportCsvReader reader(bytes);
    for (;;) {
        auto next = reader.next();
        if (!next) return std::unexpected("CSV laporan tidak valid: " + next.error());
        if (!*next) break;
        if (lines.size() >= kReportImportMaxLines) return std::unexpected(std::string("CSV melebihi 100.000 baris"));
        CsvRow& row = **next;
        if (!report_line_identity_valid(row)) return std::unexpected(std::string("Versi, ID, atau tanggal CSV tidak valid"));
        if (!report_line_kind_valid(row))
            return std::unexpected(std::string("Jenis, status, atau jumlah pada CSV tidak valid"));
        // A session and a print line may share an id; two of one kind may not.
        if (!seen.insert(row.kind.front() + row.id).second)
            return std::unexpected(std::string("CSV mengandung ID duplikat"));
        lines.push_back(std::move(row));
    }
    if (lines.empty()) return std::unexpected(std::string("CSV laporan kosong"));

    ReportImport result;
    {
        auto held = db.lock();
        if (!held) return std::unexpected(held.error());
        Database& conn = ***held;
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        auto writer = ImportedReportWriter::prepare(conn);
        if (!writer) return std::unexpected(writer.error());

        // Sessions first, so that an entry may stand before its session in the file.
        StoredReportSession session;
        for (const CsvRow& line : lines) {
            if (line.kind != "session") continue;
            session.id = line.id;
            session.started_at_ms = line.started_at_ms;
            // An imported session always has an end; one still open elsewhere stopped here.
            session.ended_at_ms = line.ended_at_ms.value_or(line.last_seen_ms);
            session.last_seen_ms = line.last_seen_ms;
            session.status = line.status == "open" ? "interrupted" : line.status;
            session.day = line.day;
            auto changed = writer->store_session(session);
            if (!changed) return std::unexpected(changed.error());
            ++(*changed ? result.imported : result.skipped);
        }

        // Whether each parent session came in through a file, asked once per session.
        std::unordered_map<std::string, bool> parent_imported;
        StoredReportEntry entry;
        for (const CsvRow& line : lines) {
            if (line.kind != "print") continue;
            auto known = parent_imported.find(line.session_id);
            if (known == parent_imported.end()) {
                auto imported = writer->session_imported(line.session_id);
                if (!imported || !*imported) return std::unexpected(std::string(kParentMissing));
                known = parent_imported.emplace(line.session_id, **imported).first;
            }
            if (!known->second) {
                ++result.skipped;  // this computer's own session: never changed by a file
                continue;
            }
            entry.id = line.id;
            entry.session_id = line.session_id;
            entry.status = line.status;
            entry.copies = line.copies;
            entry.day = line.day;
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

std::expected<std::optional<ReportImport>, std::string> import_print_reports(GuardedDatabase& db,
                                                                             std::atomic<std::uint64_t>& reports_rev,
                                                                             FileDialogs* dialogs) {
    if (!dialogs) return std::unexpected(std::string(kNoFileDialogs));
    auto chosen = dialogs->open({"Impor laporan Kestrova", {{"CSV", {"csv"}}}, false});
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return std::optional<ReportImport>();
    auto bytes = read_limited(**chosen);
    if (!bytes) return std::unexpected(bytes.error());
    auto result = import_report_csv(db, reports_rev, *bytes);
    if (!result) return std::unexpected(result.error());
    return std::optional<ReportImport>(*result);
}

std::string write_report_import_json(const std::optional<ReportImport>& result) {
    if (!result) return "null";
    std::string out;
    json::Writer w(out);
    w.begin_object().member("imported", result->imported).member("skipped", result->skipped).end_object();
    return out;
}

}  // namespace kestrova
