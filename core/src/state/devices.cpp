/*
 * Changes a paired tablet in two places: the database through with_database and the in-memory list
 * through with_memory. Revoking writes the database first and stops on its error; recording
 * presence updates memory first and discards the result of both sides.
 */
#include "state/devices.h"

#include "base/time.h"
#include "state/app_state.h"
#include "state/device_store.h"

namespace kestrova {

std::expected<void, std::string> revoke_device(AppState& state, const std::string& device_id) {
    if (auto r = with_database(state, [&](Database& db) {
            return revoke_device_row(db, device_id, static_cast<std::int64_t>(now_ms()));
        });
        !r)
        return r;
    return with_memory(state, [&](MemoryState& m) {
        // Removes every entry with that id, and none when the id is unknown.
        std::erase_if(m.devices, [&](const PairedDevice& d) { return d.device_id == device_id; });
    });
}

bool mark_device_seen(MemoryState& mem, std::string_view device_id, std::string_view ip,
                      std::optional<LinkKind> link) {
    // Updates the first entry with that id; with the lock held by the caller, the scan and update
    // happen together.
    for (auto& d : mem.devices) {
        if (d.device_id != device_id) continue;
        d.last_ip = std::string(ip);
        d.last_seen_ms = static_cast<std::int64_t>(now_ms());
        d.online = true;
        if (link) d.link = *link;
        return true;
    }
    return false;
}

void record_device_presence(AppState& state, const std::string& device_id, const std::string& ip) {
    (void)with_memory(state, [&](MemoryState& m) { mark_device_seen(m, device_id, ip, LinkKind::Wifi); });
    (void)with_database(state, [&](Database& db) {
        // now_ms is read again here, so the stored time can be slightly later than the one in
        // memory.
        return store_device_presence(db, device_id, ip, LinkKind::Wifi, static_cast<std::int64_t>(now_ms()));
    });
}

}  // namespace kestrova
