/*
 * Registers the print report commands, each run in Pool mode: one page of a chosen view, plus the
 * export and the import through the shell's file dialogs. Named arguments are decoded to an index
 * into a table of names and then cast to the matching enum. Each names table must therefore list
 * its names in the enum's order.
 */
#include "commands/reply.h"
#include "commands/table_parts.h"
#include "reports/report_export.h"
#include "reports/report_import.h"
#include "reports/report_views.h"
#include "state/app_state.h"

namespace kestrova {

void add_report_commands(std::vector<CommandSpec>& t) {
    t.push_back({"get_print_reports", RunMode::Pool, true, [](CommandContext& c) {
                     // view, page and pageSize decode together, and the first failing one in that
                     // order is the answer.
                     return reply(decode(c.args.variant("view", kReportViewNames), c.args.count("page"),
                                         c.args.count("pageSize")),
                                  [&](std::size_t view, std::uint32_t page, std::uint32_t size) {
                                      // The page and page size pass through unchanged, alongside
                                      // the database and the report session id held in the state.
                                      return reply(get_print_reports(c.state->db, c.state->report_session_id,
                                                                     static_cast<ReportView>(view), page, size),
                                                   write_print_reports_json);
                                  });
                 }});
    // The page names the language it speaks: the dialog's title follows it.
    t.push_back({"export_print_reports", RunMode::Pool, true, [](CommandContext& c) {
                     // decode of a single argument still makes a one-element tuple; reply unpacks
                     // it, so the lambda takes the index alone.
                     return reply(decode(c.args.variant("language", kConsoleLanguageNames)), [&](std::size_t lang) {
                         return reply(export_print_reports(c.state->db, c.app.shell().file_dialogs().get(),
                                                           static_cast<ConsoleLanguage>(lang)),
                                      write_report_export_json);
                     });
                 }});
    t.push_back({"import_print_reports", RunMode::Pool, true, [](CommandContext& c) {
                     return reply(decode(c.args.variant("language", kConsoleLanguageNames)), [&](std::size_t lang) {
                         // Unlike the export, the import also receives reports_rev alongside the
                         // database.
                         return reply(import_print_reports(c.state->db, c.state->reports_rev,
                                                           c.app.shell().file_dialogs().get(),
                                                           static_cast<ConsoleLanguage>(lang)),
                                      write_report_import_json);
                     });
                 }});
}

}  // namespace kestrova
