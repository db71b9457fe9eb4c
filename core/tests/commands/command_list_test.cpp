// The console's commands with the argument keys each decodes, written in the
// order of `command_table()` to web/src/lib/contract/commands.json; the
// page's tests check its api.ts and its development simulator against it.
// The keys are declared here, beside the table they describe: a command
// added to or removed from the table fails this test until it is listed.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "json/json.h"
#include "support/contract_sample.h"

using namespace kestrova;

namespace {

// Each command's argument keys, in the order its body decodes them.
const std::map<std::string_view, std::vector<std::string_view>>& argument_keys() {
    static const std::map<std::string_view, std::vector<std::string_view>> keys = {
        {"get_snapshot", {}},
        {"set_overflow", {"enabled"}},
        {"set_auto_print", {"enabled"}},
        {"unbind_role", {"role"}},
        {"clear_finished", {}},
        {"cancel_job", {"jobId"}},
        {"reprint_job", {"jobId", "copies"}},
        {"revoke_device", {"deviceId"}},
        {"delete_gallery_file", {"jobId"}},
        {"open_local_network_settings", {}},
        {"refresh_all", {}},
        {"print_calibration", {"role"}},
        {"configure_role", {"role"}},
        {"get_job_thumbnail", {"jobId", "size"}},
        {"get_job_file_base64", {"jobId"}},
        {"open_photo_root", {}},
        {"open_event_folder", {"eventId", "eventName"}},
        {"reveal_job_file", {"jobId"}},
        {"list_gallery_events", {}},
        {"list_gallery_items", {"eventId"}},
        {"tidy_photos", {}},
        {"get_print_reports", {"view", "page", "pageSize"}},
        {"export_print_reports", {"language"}},
        {"import_print_reports", {"language"}},
        {"drive_candidates", {}},
        {"set_drive_root", {"path"}},
        {"open_drive_folder", {}},
        {"set_event_drive", {"eventId", "enabled"}},
        {"set_event_share_url", {"eventId", "url"}},
        {"event_qr_png", {"eventId"}},
        {"save_event_qr", {"eventId", "eventName"}},
        {"live_qr_png", {"url"}},
        {"get_live_config", {"eventId"}},
        {"save_live_config", {"eventId", "config"}},
        {"set_live_background", {"eventId", "path"}},
        {"live_background", {"eventId"}},
        {"clear_live_background", {"eventId"}},
        {"live_displays", {}},
        {"open_live_gallery", {"eventId", "eventName", "display"}},
        {"close_live_gallery", {}},
        {"live_set_fullscreen", {"fullscreen"}},
    };
    return keys;
}

}  // namespace

TEST(PageContract, TheCommandListIsTheTable) {
    const auto& keys = argument_keys();
    std::string out;
    json::Writer w(out);
    w.begin_array();
    std::size_t listed = 0;
    for (const CommandSpec& command : command_table()) {
        auto found = keys.find(command.name);
        if (found == keys.end()) {
            ADD_FAILURE() << command.name << " is in the command table but has no argument keys listed here";
            continue;
        }
        ++listed;
        w.begin_object().key("name").value(command.name).key("args").begin_array();
        for (std::string_view k : found->second) w.value(k);
        w.end_array().end_object();
    }
    w.end_array();
    EXPECT_EQ(listed, keys.size()) << "a command listed here is no longer in the command table";
    kestrova::testing::check_contract("commands.json", out);
}
