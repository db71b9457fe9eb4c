/*
 * Registers the live screen's commands in the command table. Each body decodes its arguments,
 * either with decode or with one argument getter, and calls one live or window function with the
 * application state or the shell. It then passes that outcome to reply, which answers the first
 * failure text or the written value. The event id is read with text_or_null and passed on as a
 * std::optional. Gallery opening and closing answer through resolve_change_with_snapshot instead
 * of reply.
 */
#include "base/crypto.h"
#include "commands/reply.h"
#include "commands/table_parts.h"
#include "live/background.h"
#include "live/live_config.h"
#include "live/live_status.h"
#include "live/live_window.h"
#include "photos/photo_previews.h"

namespace kestrova {

void add_live_commands(std::vector<CommandSpec>& t) {
    t.push_back({"get_live_config", RunMode::Task, true, [](CommandContext& c) {
                     // There are two reply layers here: the outer one answers a bad eventId
                     // argument, and the inner one answers the outcome of get_live_config. Each
                     // failure is answered before any value is written.
                     return reply(c.args.text_or_null("eventId"), [&](const std::optional<std::string>& id) {
                         return reply(get_live_config(*c.state, id), live_config_json);
                     });
                 }});
    t.push_back({"save_live_config", RunMode::Task, true, [](CommandContext& c) {
                     return reply(decode(c.args.text_or_null("eventId"), c.args.value("config")),
                                  [&](const std::optional<std::string>& id, const json::Value* raw) {
                                      // The raw JSON is checked here rather than while decoding. A
                                      // malformed config therefore answers as an invalid "config"
                                      // argument that carries the reader's own error text, and
                                      // nothing is saved.
                                      auto config = read_live_config(*raw);
                                      if (!config)
                                          return CommandReply::failure(
                                              c.args.invalid("config", config.error().text()));
                                      // On success the config as saved is written back with
                                      // live_config_json.
                                      return reply(save_live_config(*c.state, id, *config), live_config_json);
                                  });
                 }});
    t.push_back({"set_live_background", RunMode::PoolBare, true, [](CommandContext& c) {
                     return reply(decode(c.args.text_or_null("eventId"), c.args.text("path")),
                                  [&](const std::optional<std::string>& id, const std::string& path) {
                                      return reply(set_live_background(*c.state, id, path), live_config_json);
                                  });
                 }});
    t.push_back({"live_background", RunMode::PoolBare, true, [](CommandContext& c) {
                     return reply(c.args.text_or_null("eventId"), [&](const std::optional<std::string>& id) {
                         return reply(live_background(*c.state, id), [](const std::string& bytes, std::string& out) {
                             // The lambda writes into the text it is given, so reply takes its
                             // write-into-text branch. The picture's bytes are answered
                             // base64-encoded and labelled image/jpeg.
                             write_gallery_image(GalleryImage{base64_encode(bytes), "image/jpeg"}, out);
                         });
                     });
                 }});
    t.push_back({"clear_live_background", RunMode::Task, true, [](CommandContext& c) {
                     return reply(c.args.text_or_null("eventId"), [&](const std::optional<std::string>& id) {
                         return reply(clear_live_background(*c.state, id), live_config_json);
                     });
                 }});
    t.push_back({"live_displays", RunMode::Task, false, [](CommandContext& c) {
                     // Takes no arguments; only the shell is asked.
                     return reply(live_displays(c.app.shell()), live_displays_json);
                 }});
    t.push_back({"open_live_gallery", RunMode::Task, true, [](CommandContext& c) {
                     return reply(decode(c.args.text_or_null("eventId"), c.args.text("eventName"),
                                         c.args.index_or_null("display")),
                                  [&](const auto& id, const std::string& name, const auto& display) {
                                      // The display index may be absent. The gallery change goes
                                      // to resolve_change_with_snapshot together with the state
                                      // rather than through reply.
                                      return resolve_change_with_snapshot(
                                          *c.state, open_live_gallery(c.app.shell(), c.state, id, name, display));
                                  });
                 }});
    t.push_back({"close_live_gallery", RunMode::Task, true, [](CommandContext& c) {
                     // Takes no arguments; the shell and the state alone decide the change.
                     return resolve_change_with_snapshot(*c.state, close_live_gallery(c.app.shell(), *c.state));
                 }});
    t.push_back({"live_set_fullscreen", RunMode::Task, false, [](CommandContext& c) {
                     return reply(c.args.flag_or_null("fullscreen"), [&](std::optional<bool> on) {
                         return reply(live_set_fullscreen(c.app.shell(), c.window_label, on),
                                      [](bool set) { return set ? "true" : "false"; });
                     });
                 }});
}

}  // namespace kestrova
