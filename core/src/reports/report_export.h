#pragma once
// Saving the whole report history of this computer as one report CSV file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"
#include "shell/file_dialogs.h"
#include "proto/answers.h"

namespace kestrova {

inline constexpr std::uint64_t kReportCsvMaxRecords = 100000;
inline constexpr std::size_t kReportCsvMaxBytes = 16777216;

// The name the save dialog proposes: "Kestrova-laporan-YYYYMMDD.csv" with the local date.
std::string report_export_file_name(std::uint64_t now_ms);

// The file's text: every session (oldest first) and then every entry (by id),
// read on a connection whose lock the caller holds throughout. Refuses more
// than 100,000 records before building a line, and a text above 16 MiB.
std::expected<std::pair<std::string, std::uint64_t>, std::string> build_report_csv(Database& db);

// Puts the text in place at `target`: a new temporary file beside it, written,
// flushed to the disk and renamed over the target. The target is untouched
// and no temporary file stays behind when any step fails.
std::expected<void, std::string> put_report_file(const std::filesystem::path& target, std::string_view text);

// The save dialog's title in the console's language.
std::string_view export_dialog_title(ConsoleLanguage language);

// Asks where to save, then builds the text under the database lock and puts
// the file in place without it. The dialog is open with nothing locked.
std::expected<ReportExport, std::string> export_print_reports(GuardedDatabase& db, FileDialogs* dialogs,
                                                              ConsoleLanguage language);

std::string write_report_export_json(const ReportExport& result);

}  // namespace kestrova
