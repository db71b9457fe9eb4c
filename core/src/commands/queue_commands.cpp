/*
 * Registers the queue, printer-switch and tablet commands. Each change body decodes its arguments,
 * calls one action on the application state, and hands that outcome with the state to
 * resolve_change_with_snapshot. get_snapshot answers the current snapshot JSON without any change.
 * delete_gallery_file answers through reply alone, giving null on success.
 */
#include "commands/reply.h"
#include "commands/table_parts.h"
#include "photos/photo_files.h"
#include "pipeline/queue_actions.h"
#include "pipeline/role_config.h"
#include "state/devices.h"

namespace kestrova {

void add_queue_commands(std::vector<CommandSpec>& t) {
    // Every command here but the snapshot and the revocation may wait for
    // the transition lock, so they run on the ordered thread.
    t.push_back({"get_snapshot", RunMode::InPlace, true,
                 [](CommandContext& c) { return resolve_with_snapshot(current_snapshot_json(*c.state)); }});
    // A flag that fails to decode answers its text before set_overflow runs, so the setting stays
    // as it was.
    t.push_back({"set_overflow", RunMode::Ordered, true, [](CommandContext& c) {
                     return reply(c.args.flag("enabled"), [&](bool enabled) {
                         return resolve_change_with_snapshot(*c.state, set_overflow(*c.state, enabled));
                     });
                 }});
    t.push_back({"set_auto_print", RunMode::Ordered, true, [](CommandContext& c) {
                     return reply(c.args.flag("enabled"), [&](bool enabled) {
                         return resolve_change_with_snapshot(*c.state, set_auto_print(*c.state, enabled));
                     });
                 }});
    // The role is decoded first; a bad role answers its text and unbind_role is never called.
    t.push_back({"unbind_role", RunMode::Ordered, true, [](CommandContext& c) {
                     return reply(c.args.role("role"), [&](Role role) {
                         return resolve_change_with_snapshot(*c.state, unbind_role(*c.state, role));
                     });
                 }});
    t.push_back({"clear_finished", RunMode::Ordered, true,
                 [](CommandContext& c) { return resolve_change_with_snapshot(*c.state, clear_finished(*c.state)); }});
    t.push_back({"cancel_job", RunMode::Ordered, true, [](CommandContext& c) {
                     return reply(c.args.text("jobId"), [&](const std::string& id) {
                         return resolve_change_with_snapshot(*c.state, cancel_job(*c.state, id));
                     });
                 }});
    t.push_back({"reprint_job", RunMode::Ordered, true, [](CommandContext& c) {
                     // decode keeps the first failure in argument order. When both jobId and
                     // copies are bad, the jobId text is the answer.
                     return reply(decode(c.args.text("jobId"), c.args.count("copies")),
                                  [&](const std::string& id, std::uint32_t copies) {
                                      return resolve_change_with_snapshot(*c.state, reprint_job(*c.state, id, copies));
                                  });
                 }});
    t.push_back({"revoke_device", RunMode::InPlace, true, [](CommandContext& c) {
                     return reply(c.args.text("deviceId"), [&](const std::string& id) {
                         return resolve_change_with_snapshot(*c.state, revoke_device(*c.state, id));
                     });
                 }});
    t.push_back({"delete_gallery_file", RunMode::Ordered, true, [](CommandContext& c) {
                     return reply(c.args.text("jobId"),
                                  [&](const std::string& id) { return reply(delete_gallery_file(*c.state, id)); });
                 }});
}

}  // namespace kestrova
