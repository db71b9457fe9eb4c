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
        std::erase_if(m.devices, [&](const PairedDevice& d) { return d.device_id == device_id; });
    });
}

}  // namespace kestrova
