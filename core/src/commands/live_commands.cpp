#include "commands/live_commands.h"

#include "base/crypto.h"
#include "live/background.h"
#include "live/live_config.h"
#include "live/live_status.h"
#include "live/live_window.h"
#include "photos/photo_previews.h"

namespace kestrova {

namespace {

CommandReply config_reply(const std::expected<LiveConfig, std::string>& c) {
    if (!c) return CommandReply::failure(c.error());
    return CommandReply::value(live_config_json(*c));
}

CommandReply snapshot_reply(const std::expected<void, std::string>& done, AppState& state) {
    if (!done) return CommandReply::failure(done.error());
    return resolve_with_snapshot(current_snapshot_json(state));
}

}  // namespace

void add_live_commands(std::vector<CommandSpec>& t) {
    t.push_back({"get_live_config", RunMode::Task, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     return config_reply(get_live_config(*c.state, *id));
                 }});
    t.push_back({"save_live_config", RunMode::Task, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     auto raw = c.args.value("config");
                     if (!raw) return CommandReply::failure(raw.error());
                     auto config = read_live_config(**raw);
                     if (!config) return CommandReply::failure(c.args.invalid("config", config.error().text()));
                     return config_reply(save_live_config(*c.state, *id, *config));
                 }});
    t.push_back({"set_live_background", RunMode::PoolBare, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     auto path = c.args.text("path");
                     if (!path) return CommandReply::failure(path.error());
                     return config_reply(set_live_background(*c.state, *id, *path));
                 }});
    t.push_back({"live_background", RunMode::PoolBare, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     auto bytes = live_background(*c.state, *id);
                     if (!bytes) return CommandReply::failure(bytes.error());
                     std::string out;
                     write_gallery_image(GalleryImage{base64_encode(*bytes), "image/jpeg"}, out);
                     return CommandReply::value(std::move(out));
                 }});
    t.push_back({"clear_live_background", RunMode::Task, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     return config_reply(clear_live_background(*c.state, *id));
                 }});
    t.push_back({"live_displays", RunMode::Task, false, [](CommandContext& c) {
                     auto list = live_displays(c.app.shell());
                     if (!list) return CommandReply::failure(list.error());
                     return CommandReply::value(live_displays_json(*list));
                 }});
    t.push_back({"open_live_gallery", RunMode::Task, true, [](CommandContext& c) {
                     auto id = c.args.text_or_null("eventId");
                     if (!id) return CommandReply::failure(id.error());
                     auto name = c.args.text("eventName");
                     if (!name) return CommandReply::failure(name.error());
                     auto display = c.args.index_or_null("display");
                     if (!display) return CommandReply::failure(display.error());
                     return snapshot_reply(open_live_gallery(c.app.shell(), c.state, *id, *name, *display), *c.state);
                 }});
    t.push_back({"close_live_gallery", RunMode::Task, true, [](CommandContext& c) {
                     return snapshot_reply(close_live_gallery(c.app.shell(), *c.state), *c.state);
                 }});
    t.push_back({"live_set_fullscreen", RunMode::Task, false, [](CommandContext& c) {
                     auto on = c.args.flag_or_null("fullscreen");
                     if (!on) return CommandReply::failure(on.error());
                     auto set = live_set_fullscreen(c.app.shell(), c.window_label, *on);
                     if (!set) return CommandReply::failure(set.error());
                     return CommandReply::value(*set ? "true" : "false");
                 }});
}

}  // namespace kestrova
