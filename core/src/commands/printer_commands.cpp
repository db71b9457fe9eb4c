/*
 * Registers the printer commands that run in Pool mode: the refresh of all steps, the calibration
 * print and the role setup, each answering through reply.
 */
#include <fmt/format.h>

#include "commands/reply.h"
#include "commands/table_parts.h"
#include "json/json.h"
#include "pipeline/printer_actions.h"
#include "pipeline/role_config.h"
#include "state/snapshot.h"

namespace kestrova {

namespace {

// Returns the text rather than writing into one, so reply answers it through its string branch.
std::string write_refresh_steps_json(const std::vector<RefreshStep>& steps) {
    std::string out;
    json::Writer w(out);
    write_list(w, steps, write_refresh_step);
    return out;
}

}  // namespace

void add_printer_commands(std::vector<CommandSpec>& t) {
    t.push_back({"refresh_all", RunMode::Pool, true,
                 [](CommandContext& c) { return reply(refresh_all_blocking(*c.state), write_refresh_steps_json); }});
    t.push_back({"print_calibration", RunMode::Pool, true, [](CommandContext& c) {
                     // A role argument that fails to decode answers its text, and nothing is
                     // printed.
                     return reply(c.args.role("role"), [&](Role role) {
                         return reply(print_calibration_blocking(*c.state, role),
                                      [](const CalibrationAnswer& a, std::string& out) {
                                          json::Writer w(out);
                                          write_calibration_answer(w, a);
                                      });
                     });
                 }});
    t.push_back({"configure_role", RunMode::Pool, true, [](CommandContext& c) {
                     return reply(c.args.role("role"), [&](Role role) {
                         // The snapshot is written straight into the answer text.
                         return reply(configure_role_blocking(*c.state, role),
                                      [](const auto& snap, std::string& out) { write_snapshot_json(snap, out); });
                     });
                 }});
}

}  // namespace kestrova
