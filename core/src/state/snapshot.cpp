#include "state/snapshot.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "base/run_every.h"
#include "base/time.h"
#include "state/app_state.h"
#include "state/lanes.h"
#include "state/today.h"

namespace kestrova {

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}


const RoleBinding* first_with_role(const std::vector<RoleBinding>& bindings, Role role) {
    for (const auto& b : bindings)
        if (b.role == role) return &b;
    return nullptr;
}

bool within_1mm(double a, double b) { return std::abs(a - b) <= 1.0; }  // false for NaN

}  // namespace

bool device_online(std::int64_t now, std::int64_t last_seen_ms) {
    return saturating_sub(now, last_seen_ms) <= kDeviceOnlineMs;
}

std::optional<std::string> overflow_blocked_reason(const std::vector<RoleBinding>& bindings) {
    const RoleBinding* main = first_with_role(bindings, Role::Main);
    const RoleBinding* second = first_with_role(bindings, Role::Second);
    if (!main || !second) return "Belum ada printer kedua yang dipilih";
    if (main->device_name == second->device_name) return "Pilih dua printer yang berbeda untuk membagi antrean";
    const Geometry& a = main->geometry;
    const Geometry& b = second->geometry;
    if (a.borderless == b.borderless && within_1mm(a.sheet_w_mm, b.sheet_w_mm) &&
        within_1mm(a.sheet_h_mm, b.sheet_h_mm) && within_1mm(a.printable_w_mm, b.printable_w_mm) &&
        within_1mm(a.printable_h_mm, b.printable_h_mm))
        return std::nullopt;
    return fmt::format("Kertasnya berbeda — {:.1f} x {:.1f} mm di printer utama, {:.1f} x {:.1f} mm di printer kedua",
                       a.sheet_w_mm, a.sheet_h_mm, b.sheet_w_mm, b.sheet_h_mm);
}

std::expected<AppSnapshot, std::string> build_snapshot(AppState& state) {
    auto mem = state.state.lock();
    if (!mem) return std::unexpected(mem.error());
    MemoryState& m = **mem;

    auto now = static_cast<std::int64_t>(now_ms());
    for (auto& d : m.devices) d.online = device_online(now, d.last_seen_ms);

    AppSnapshot s;
    s.overflow_blocked = overflow_blocked_reason(m.roles);
    s.overflow_possible = !s.overflow_blocked;
    s.server = m.server;
    s.server.assistant_id = m.assistant_id;
    s.roles = m.roles;
    s.devices = m.devices;
    s.jobs = m.jobs;
    s.overflow = m.overflow;
    s.auto_print = m.auto_print;
    s.config_rev = m.config_rev;
    s.warnings = m.warnings;
    s.untidy_photos = m.untidy_photos;
    s.drive = m.drive;
    s.live = m.live;
    s.mock = state.print_backend && state.print_backend->is_mock();
    s.platform = std::string(kPlatform);
    s.photo_root = utf8_lossy(state.photo_root.native());
    s.gallery_rev = state.gallery_rev.load();

    if (auto today = state.today.lock()) s.today = (*today)->counts;

    if (auto lanes = state.lanes.lock()) {
        s.lanes.push_back(lane_metrics(**lanes, Role::Main));
        s.lanes.push_back(lane_metrics(**lanes, Role::Second));
    }
    return s;
}

bool SnapshotPush::pass(AppState& state, const EmitFn& emit) {
    refresh_today_counts(state);
    auto snap = build_snapshot(state);
    if (!snap) return false;
    std::string text;
    text.reserve(128);
    write_snapshot_json(*snap, text);
    if (text == last_) return true;
    last_ = std::move(text);
    try {
        emit("snapshot", last_);
    } catch (...) {
        // A window that cannot take the event gets the next change.
    }
    return true;
}

void snapshot_thread(std::shared_ptr<AppState> state, const EmitFn& emit) {
    SnapshotPush push;
    run_every(std::chrono::milliseconds(300), [&] {
        if (push.pass(*state, emit)) return true;
        std::fprintf(stderr, "%s\n", kStatePoisoned);
        return false;
    });
}

}  // namespace kestrova
