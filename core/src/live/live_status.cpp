/*
 * Builds the live screen's status from the event's stored look and its QR link, and writes it into
 * the in-memory state. `live_build` makes builders run one at a time. `live_epoch` goes up on
 * every write and every clear, so a refresh can tell whether the screen changed between copying it
 * and writing it. The database and share reads run before the state lock is taken, so that lock is
 * never held across them. `save_live_config` stores the look first and then refreshes the status.
 */
#include "live/live_status.h"

#include "live/live_config.h"
#include "live/live_store.h"
#include "photos/event_share_store.h"
#include "state/app_state.h"

namespace kestrova {

namespace {

// Reads and puts the status; the caller holds `live_build`. With an epoch,
// the status is put only while the screen is still the one that was copied.
std::expected<void, std::string> build_status(AppState& state, const std::optional<std::string>& event_id,
                                              const std::string& event_name, std::optional<std::uint64_t> epoch,
                                              const std::function<void()>& before_write) {
    auto config = load_live_config(state, event_id);
    if (!config) return std::unexpected(config.error());
    auto qr = live_qr_url(state, event_id, *config);
    if (!qr) return std::unexpected(qr.error());
    if (before_write) before_write();
    // The state lock is taken only after both reads, and is held just for the check and the write.
    auto mem = state.state.lock();
    if (!mem) return std::unexpected(mem.error());
    // A changed epoch means a close or a switch happened in between. The rebuilt status is dropped
    // and success is still answered.
    if (epoch && (*mem)->live_epoch != *epoch) return {};
    (*mem)->live = LiveStatus{event_id, event_name, std::move(*config), std::move(*qr)};
    // Bumping the epoch here makes any refresh that copied the old epoch drop its result.
    ++(*mem)->live_epoch;
    return {};
}

}  // namespace

std::expected<std::string, std::string> live_qr_url(AppState& state, const std::optional<std::string>& event_id,
                                                    const LiveConfig& config) {
    switch (config.qr_source) {
        case LiveQrSource::Drive: {
            auto share = load_event_share(state, event_id);  // whether or not copying is on
            if (!share) return std::unexpected(share.error());
            return std::move(share->share_url);
        }
        case LiveQrSource::Custom: return config.custom_url;
        case LiveQrSource::Off: break;
    }
    // Off, and any value outside the three cases, gives the empty link.
    return std::string();
}

std::expected<void, std::string> set_live_status(AppState& state, const std::optional<std::string>& event_id,
                                                 const std::string& event_name) {
    std::lock_guard build(state.live_build);
    // With no epoch, the status is always written.
    return build_status(state, event_id, event_name, std::nullopt, {});
}

std::expected<void, std::string> refresh_live_status(AppState& state, const std::optional<std::string>& event_id,
                                                     const std::function<void()>& before_write) {
    std::lock_guard build(state.live_build);
    std::optional<LiveStatus> shown;
    std::uint64_t epoch = 0;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        shown = (*mem)->live;
        epoch = (*mem)->live_epoch;
    }
    // With no open screen, or a screen showing another event, nothing is done and success is
    // answered. Two absent ids compare equal, so photos without an event refresh too.
    if (!shown || shown->event_id != event_id) return {};
    return build_status(state, event_id, shown->event_name, epoch, before_write);
}

bool clear_live_status(AppState& state) {
    auto mem = state.state.lock();
    if (!mem) return false;
    (*mem)->live.reset();
    ++(*mem)->live_epoch;
    return true;
}

std::expected<LiveConfig, std::string> get_live_config(AppState& state, const std::optional<std::string>& event_id) {
    return load_live_config(state, event_id);
}

std::expected<LiveConfig, std::string> save_live_config(AppState& state, const std::optional<std::string>& event_id,
                                                        const LiveConfig& from_page) {
    // A look that fails its check is refused before anything is stored or refreshed.
    auto saved = normalise_saved_live_config(from_page);
    if (!saved) return std::unexpected(saved.error());
    auto stored = update_live_config(state, event_id, [&](LiveConfig& c) {
        std::uint64_t rev = c.background_rev;  // the picture is set and removed only by its own commands
        c = *saved;
        c.background_rev = rev;
    });
    if (!stored) return std::unexpected(stored.error());
    // When the refresh fails, its error is answered even though the look is already stored.
    if (auto r = refresh_live_status(state, event_id); !r) return std::unexpected(r.error());
    return stored;
}

}  // namespace kestrova
