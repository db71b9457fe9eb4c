/*
 * Exports the stored print reports to a CSV file chosen in a save dialog. export_print_reports
 * asks for the path, then builds the whole text with build_report_csv while holding the database
 * lock. It then writes the text through put_report_file, which stores it under a temporary name
 * and renames it into place. Errors come back as text for the user, and a canceled dialog yields
 * an empty ReportExport.
 */
#include "reports/report_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/crypto.h"
#include "base/files.h"
#include "base/time.h"
#include "base/utf8.h"
#include "json/json.h"
#include "reports/report_csv.h"
#include "reports/report_store.h"

namespace kestrova {

namespace {

// User-facing messages, in Indonesian, for the row and byte limits of the export.
constexpr const char* kTooManyRows =
    "Riwayat melebihi batas ekspor CSV 100.000 baris. Data tetap tersimpan di database lokal.";
constexpr const char* kTooLarge = "Riwayat melebihi batas CSV 16 MB. Data tetap tersimpan di database lokal.";

std::string export_failed(std::string_view why) { return "Ekspor gagal: " + std::string(why); }

}  // namespace

// A fixed prefix, the local date as YYYYMMDD, then .csv.
std::string report_export_file_name(std::uint64_t now) {
    return "Kestrova-laporan-" + local_time_text(now, "%Y%m%d") + ".csv";
}

std::expected<std::pair<std::string, std::uint64_t>, std::string> build_report_csv(Database& conn) {
    auto count = count_report_records(conn);
    if (!count) return std::unexpected(count.error());
    // The record count is checked before any text is built, so an oversized history fails without
    // building it. The byte limit can only be checked afterwards.
    if (*count > static_cast<std::int64_t>(kReportCsvMaxRecords)) return std::unexpected(std::string(kTooManyRows));

    std::string text;
    // About 130 bytes a line; one reservation instead of many regrowths.
    text.reserve(static_cast<std::size_t>(*count) * 130 + 160);
    ReportCsvWriter writer(text);
    std::uint64_t rows = 0;
    CsvRow line;
    line.version = 1;
    // All sessions are written before any entry, so session lines precede print lines in the file.
    // A session's updated_at_ms is its last_seen_ms.
    auto sessions = each_report_session(conn, [&](const StoredReportSession& s) {
        line.kind = "session";
        line.id = s.id;
        line.session_id.clear();
        line.started_at_ms = s.started_at_ms;
        line.ended_at_ms = s.ended_at_ms;
        line.last_seen_ms = s.last_seen_ms;
        line.status = s.status;
        line.day = s.day;
        line.copies = 0;
        line.updated_at_ms = s.last_seen_ms;
        writer.write(line);
        ++rows;
    });
    if (!sessions) return std::unexpected(sessions.error());
    // The same line object is reused, so every field is set again here. Print lines carry zero
    // start and last-seen times and no end, and no session values carry over into them.
    auto entries = each_report_entry(conn, [&](const StoredReportEntry& e) {
        line.kind = "print";
        line.id = e.id;
        line.session_id = e.session_id;
        line.started_at_ms = 0;
        line.ended_at_ms.reset();
        line.last_seen_ms = 0;
        line.status = e.status;
        line.day = e.day;
        line.copies = e.copies;
        line.updated_at_ms = e.updated_at_ms;
        writer.write(line);
        ++rows;
    });
    if (!entries) return std::unexpected(entries.error());
    if (text.size() > kReportCsvMaxBytes) return std::unexpected(std::string(kTooLarge));
    // The text and the number of data records, header excluded.
    return std::pair{std::move(text), rows};
}

std::expected<void, std::string> put_report_file(const std::filesystem::path& target, std::string_view text) {
    std::filesystem::path folder = target.parent_path();
    // A bare file name has no folder to hold the temporary file, so it is refused.
    if (folder.empty()) return std::unexpected(export_failed("Lokasi ekspor tidak valid"));
    // The temporary file sits in the target's folder so the final rename stays on one file system.
    // O_EXCL makes open fail rather than reuse an existing file.
    std::filesystem::path temp = folder / (".kestrova-report-" + uuid_v4() + ".tmp");
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(export_failed(os_error_text(errno)));
    auto fail = [&](int err) {
        fd.reset();
        ::unlink(temp.c_str());
        return std::unexpected(export_failed(os_error_text(err)));
    };
    const char* p = text.data();
    std::size_t left = text.size();
    // write may store fewer bytes than asked or be interrupted; the loop resumes from where it
    // stopped and retries on EINTR.
    while (left > 0) {
        ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    // The text is on the disk before the name points at it.
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return fail(errno);
    }
    // A failed close also fails the export and removes the temporary file.
    if (int err = fd.close(); err != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(export_failed(os_error_text(err)));
    }
    // rename replaces any file already at the target. On failure the temporary file is removed, so
    // no stray file remains.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(export_failed(os_error_text(err)));
    }
    return {};
}

std::string_view export_dialog_title(ConsoleLanguage language) {
    return language == ConsoleLanguage::English ? "Export print reports" : "Ekspor laporan cetak";
}

std::expected<ReportExport, std::string> export_print_reports(GuardedDatabase& db, FileDialogs* dialogs,
                                                              ConsoleLanguage language) {
    // Without a dialog service no path can be chosen.
    if (!dialogs) return std::unexpected(std::string(kNoFileDialogs));
    auto chosen = dialogs->save({std::string(export_dialog_title(language)), {{"CSV", {"csv"}}},
                                 report_export_file_name(now_ms())});
    if (!chosen) return std::unexpected(chosen.error());
    // A canceled dialog is not an error; the result is an empty ReportExport.
    if (!*chosen) return ReportExport{};
    std::expected<std::pair<std::string, std::uint64_t>, std::string> built;
    {
        auto conn = db.lock();
        if (!conn) return std::unexpected(conn.error());
        built = build_report_csv(***conn);
    }
    if (!built) return std::unexpected(built.error());
    if (auto put = put_report_file(**chosen, built->first); !put) return std::unexpected(put.error());
    // Reports the chosen path and the row count from build_report_csv.
    return ReportExport{(*chosen)->string(), built->second};
}

std::string write_report_export_json(const ReportExport& result) {
    std::string out;
    json::Writer w(out);
    write_report_export(w, result);
    return out;
}

}  // namespace kestrova
