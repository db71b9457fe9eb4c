#pragma once
// Merging a report CSV file made on another booth computer into the local
// report tables: the whole file is read and checked first, without a lock,
// and then written in one transaction, or nothing is written.
//
// What came in through a file is marked imported and may be brought up to
// date by a later file; what this computer recorded itself never changes.

#include <atomic>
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

inline constexpr std::uint64_t kReportImportMaxLines = 100000;

// Checks and writes the bytes of one file, then raises the reports revision
// `reports_rev` after the commit.
std::expected<ReportImport, std::string> import_report_csv(GuardedDatabase& db, std::atomic<std::uint64_t>& reports_rev,
                                                           std::string_view bytes);

// The bytes of the chosen file, read at its size and closed: only a regular
// file is opened (a pipe, a device or a folder answers "CSV tidak dapat
// dibuka: {}" at once), and one above 16 MiB answers "CSV melebihi batas
// 16 MB" before it is read.
std::expected<std::string, std::string> read_report_file(const std::filesystem::path& path);

// Reads the file (read_report_file) and imports its bytes (import_report_csv).
std::expected<ReportImport, std::string> import_report_file(GuardedDatabase& db, std::atomic<std::uint64_t>& reports_rev,
                                                            const std::filesystem::path& path);

// The open dialog's title in the console's language.
std::string_view import_dialog_title(ConsoleLanguage language);

// Asks for the file and imports it (import_report_file); none when the dialog was cancelled.
std::expected<std::optional<ReportImport>, std::string> import_print_reports(GuardedDatabase& db,
                                                                             std::atomic<std::uint64_t>& reports_rev,
                                                                             FileDialogs* dialogs,
                                                                             ConsoleLanguage language);

std::string write_report_import_json(const std::optional<ReportImport>& result);

}  // namespace kestrova
