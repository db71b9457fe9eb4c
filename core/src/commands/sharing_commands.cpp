/*
 * Registers the commands for the Drive folder, event share links and QR images. Commands that use
 * the shell's opener, the Drive candidate list and the root setting run in Pool mode. The
 * per-event settings and the event QR run InPlace. Text results are answered as one JSON string
 * through json_text.
 */
#include "commands/reply.h"
#include "commands/table_parts.h"
#include "live/live_config.h"
#include "live/live_status.h"
#include "photos/drive_copy.h"
#include "photos/drive_folder.h"
#include "photos/event_qr.h"
#include "photos/share_link.h"

namespace kestrova {

void add_sharing_commands(std::vector<CommandSpec>& t) {
    t.push_back({"drive_candidates", RunMode::Pool, true,
                 [](CommandContext&) { return CommandReply::value(write_drive_candidates_json(drive_candidates())); }});
    t.push_back({"set_drive_root", RunMode::Pool, true, [](CommandContext& c) {
                     return reply(c.args.text("path"), [&](const std::string& path) {
                         // The path decodes first; a failed decoding answers its text and leaves
                         // the root unchanged.
                         return resolve_change_with_snapshot(*c.state, set_drive_root(*c.state, path));
                     });
                 }});
    t.push_back({"open_drive_folder", RunMode::Pool, true, [](CommandContext& c) {
                     return reply(open_drive_folder_blocking(*c.state, c.app.shell().opener().get()), json_text);
                 }});
    t.push_back({"set_event_drive", RunMode::InPlace, true, [](CommandContext& c) {
                     return reply(decode(c.args.text_or_null("eventId"), c.args.flag("enabled")),
                                  [&](const std::optional<std::string>& id, bool enabled) {
                                      // Answers null on success.
                                      return reply(set_event_drive(*c.state, id, enabled));
                                  });
                 }});
    t.push_back({"set_event_share_url", RunMode::InPlace, true, [](CommandContext& c) {
                     return reply(decode(c.args.text_or_null("eventId"), c.args.text("url")),
                                  [&](const std::optional<std::string>& id, const std::string& url) {
                                      // The refresh runs only after the link was saved. If the
                                      // refresh fails, its text is the answer, though nothing here
                                      // undoes the saved link.
                                      return reply(set_event_share_url(*c.state, id, url), [&] {
                                          // A live screen showing this event takes the new link as its QR link at once.
                                          return reply(refresh_live_status(*c.state, id));
                                      });
                                  });
                 }});
    t.push_back({"event_qr_png", RunMode::InPlace, true, [](CommandContext& c) {
                     return reply(c.args.text_or_null("eventId"), [&](const std::optional<std::string>& id) {
                         // json_text quotes the base64 PNG text, so the answer is one JSON string.
                         return reply(event_qr_png_base64(*c.state, id), json_text);
                     });
                 }});
    t.push_back({"save_event_qr", RunMode::Pool, true, [](CommandContext& c) {
                     return reply(decode(c.args.text_or_null("eventId"), c.args.text_or_null("eventName")),
                                  [&](const auto& id, const auto& name) {
                                      // Both id and name may be absent. decode answers the id's
                                      // failure ahead of the name's.
                                      return reply(
                                          save_event_qr_blocking(*c.state, c.app.shell().opener().get(), id, name),
                                          json_text);
                                  });
                 }});
    t.push_back({"live_qr_png", RunMode::PoolBare, false, [](CommandContext& c) {
                     // The lambda captures nothing: the image is made from the url alone, with
                     // is_valid_qr_link handed to the maker as a function.
                     return reply(c.args.text("url"), [](const std::string& url) {
                         return reply(live_qr_png_base64(url, is_valid_qr_link), json_text);
                     });
                 }});
}

}  // namespace kestrova
