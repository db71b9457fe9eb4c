#include "state/snapshot.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "base/build_info.h"
#include "base/run_every.h"
#include "base/time.h"
#include "print/cups_backend.h"
#include "state/app_state.h"
#include "state/lanes.h"
#include "reports/today.h"

namespace kestrova {

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

bool within_1mm(double a, double b) { return std::abs(a - b) <= 1.0; }  // false for NaN

// The sharing block's reasons by OverflowBlockCode; paper that differs names both sheets after its lead.
constexpr std::string_view kFixedBlockReasons[] = {
    "Belum ada printer utama dan printer kedua yang dipilih", "Belum ada printer utama yang dipilih",
    "Belum ada printer kedua yang dipilih", "Pilih dua printer yang berbeda untuk membagi antrean"};
constexpr std::string_view kPaperDiffersLead = "Kertasnya berbeda — ";

}  // namespace

bool device_online(std::int64_t now, std::int64_t last_seen_ms) {
    return saturating_sub(now, last_seen_ms) <= kDeviceOnlineMs;
}

std::optional<OverflowBlock> overflow_block(const std::vector<RoleBinding>& bindings) {
    const RoleBinding* main = find_binding(bindings, Role::Main);
    const RoleBinding* second = find_binding(bindings, Role::Second);
    OverflowBlock block;
    if (main) {
        block.main_sheet_w_mm = main->geometry.sheet_w_mm;
        block.main_sheet_h_mm = main->geometry.sheet_h_mm;
    }
    if (second) {
        block.second_sheet_w_mm = second->geometry.sheet_w_mm;
        block.second_sheet_h_mm = second->geometry.sheet_h_mm;
    }
    if (!main || !second) {
        block.code = !main && !second ? OverflowBlockCode::NoPrinters
                     : !main          ? OverflowBlockCode::NoMain
                                      : OverflowBlockCode::NoSecond;
        return block;
    }
    if (main->device_name == second->device_name) {
        block.code = OverflowBlockCode::SamePrinter;
        return block;
    }
    const Geometry& a = main->geometry;
    const Geometry& b = second->geometry;
    if (a.borderless == b.borderless && within_1mm(a.sheet_w_mm, b.sheet_w_mm) &&
        within_1mm(a.sheet_h_mm, b.sheet_h_mm) && within_1mm(a.printable_w_mm, b.printable_w_mm) &&
        within_1mm(a.printable_h_mm, b.printable_h_mm))
        return std::nullopt;
    block.code = OverflowBlockCode::PaperDiffers;
    return block;
}

std::optional<std::string> overflow_blocked_reason(const std::vector<RoleBinding>& bindings) {
    const auto block = overflow_block(bindings);
    if (!block) return std::nullopt;
    // The text names the role that has no printer, so that an operator who
    // released the main printer is not told to choose a second one.
    if (block->code == OverflowBlockCode::PaperDiffers)
        return fmt::format("{}{:.1f} x {:.1f} mm di printer utama, {:.1f} x {:.1f} mm di printer kedua", kPaperDiffersLead,
                           block->main_sheet_w_mm, block->main_sheet_h_mm, block->second_sheet_w_mm,
                           block->second_sheet_h_mm);
    return std::string(kFixedBlockReasons[static_cast<std::size_t>(block->code)]);
}

std::optional<RouteReason> route_note_reason(const std::optional<std::string>& note) {
    if (!note) return std::nullopt;
    const std::string_view text = *note;
    for (Role role : {Role::Main, Role::Second}) {
        const std::string_view label = role_label(role);
        if (text == fmt::format(fmt::runtime(kAwaitingRoleNote), label))
            return RouteReason{RouteReasonCode::AwaitingRole, role};
        if (text == fmt::format(fmt::runtime(kRoleBusyNote), label)) return RouteReason{RouteReasonCode::RoleBusy, role};
        const std::string_view other = role_label(role == Role::Main ? Role::Second : Role::Main);
        for (auto [note, code] : {std::pair{kSheetHeldNote, RouteReasonCode::SheetHeld},
                                  std::pair{kQueuePausedNote, RouteReasonCode::QueuePaused},
                                  std::pair{kHeldAndPausedNote, RouteReasonCode::HeldAndPaused}})
            if (text == fmt::format(fmt::runtime(note), label, other)) return RouteReason{code, role};
        // "{role label}: " and why the role's printer takes no job.
        if (!text.starts_with(label) || !text.substr(label.size()).starts_with(": ")) continue;
        const std::string_view why = text.substr(label.size() + 2);
        if (why == attention_spooler_silent().message) return RouteReason{RouteReasonCode::SpoolerSilent, role};
        if (why == kPrinterGoneJobReason) return RouteReason{RouteReasonCode::PrinterGone, role};
        if (attention_refuses_jobs(PrinterAttention{"attention", std::string(why)}))
            return RouteReason{RouteReasonCode::RefusingJobs, role};
        const std::string refused = *health_block_reason(RoleHealth::devmode_stale("{}"));
        const std::size_t gap = refused.find("{}");
        if (why.size() >= refused.size() - 2 && why.starts_with(std::string_view(refused).substr(0, gap)) &&
            why.ends_with(std::string_view(refused).substr(gap + 2)))
            return RouteReason{RouteReasonCode::SettingsRefused, role};
    }
    if (text == kAwaitingMainNote) return RouteReason{RouteReasonCode::AwaitingRole, Role::Main};
    if (text == kBothBusyNote) return RouteReason{RouteReasonCode::BothBusy, Role::Main};
    if (text == kBothHeldNote) return RouteReason{RouteReasonCode::BothHeld, Role::Main};
    if (text == kBothPausedNote) return RouteReason{RouteReasonCode::BothPaused, Role::Main};
    if (text == kSharingOffNote) return RouteReason{RouteReasonCode::SharingOff, Role::Main};
    if (text.starts_with(kPaperDiffersLead) ||
        std::find(std::begin(kFixedBlockReasons), std::end(kFixedBlockReasons), text) != std::end(kFixedBlockReasons))
        return RouteReason{RouteReasonCode::SharingBlocked, Role::Main};
    if (text == kSharedTurnNote) return RouteReason{RouteReasonCode::SharedTurn, Role::Second};
    if (text == kMainBusyNote) return RouteReason{RouteReasonCode::MainBusy, Role::Second};
    if (text == kMainNotReadyNote) return RouteReason{RouteReasonCode::MainNotReady, Role::Second};
    return std::nullopt;
}

namespace {

// Everything of the snapshot but its jobs, copied under the state lock the
// caller holds; marks each paired device online or not in the state itself.
AppSnapshot copy_all_but_jobs(AppState& state, MemoryState& m) {
    auto now = static_cast<std::int64_t>(now_ms());
    for (auto& d : m.devices) d.online = device_online(now, d.last_seen_ms);

    AppSnapshot s;
    s.overflow_block = overflow_block(m.roles);
    s.overflow_blocked = overflow_blocked_reason(m.roles);
    s.overflow_possible = !s.overflow_blocked;
    s.server = m.server;
    s.server.assistant_id = m.assistant_id;
    s.roles = m.roles;
    s.devices = m.devices;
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

std::shared_ptr<const std::string> job_text(const Job& j) {
    std::string text;
    text.reserve(1536);
    json::Writer w(text);
    if (auto reason = route_note_reason(j.route_note)) {
        Job copy = j;
        copy.route_reason = reason;
        write_console_job(w, copy);
    } else {
        write_console_job(w, j);
    }
    return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

std::expected<AppSnapshot, std::string> build_snapshot(AppState& state) {
    auto mem = state.state.lock();
    if (!mem) return std::unexpected(mem.error());
    AppSnapshot s = copy_all_but_jobs(state, **mem);
    s.jobs = (*mem)->jobs;
    mem->release();  // the copies are the snapshot's own
    for (Job& j : s.jobs) j.route_reason = route_note_reason(j.route_note);
    return s;
}

std::string SnapshotParts::text() const {
    std::vector<std::string_view> views;
    if (jobs) {
        views.reserve(jobs->size());
        for (const auto& t : *jobs) views.emplace_back(*t);
    }
    std::string out;
    write_snapshot_json(rest, views, out);
    return out;
}

std::expected<SnapshotDraft, std::string> start_snapshot(AppState& state) {
    SnapshotDraft d;
    auto mem = state.state.lock();
    if (!mem) return std::unexpected(mem.error());
    MemoryState& m = **mem;
    d.parts.rest = copy_all_but_jobs(state, m);
    const JobQueue& queue = m.jobs;
    d.queue_revision = queue.revision();
    auto cache = state.job_texts.lock();
    if (!cache) {
        d.texts.resize(queue.size());
        for (std::size_t i = 0; i < queue.size(); ++i) d.changed.emplace_back(i, queue[i]);
        return d;
    }
    JobTextCache& c = **cache;
    if (c.list && c.list_revision == d.queue_revision) {
        d.parts.jobs = c.list;
        return d;
    }
    d.texts.resize(queue.size());
    d.entries.resize(queue.size());
    d.pass = ++c.pass;
    // Walk the last order alongside the queue; an id found elsewhere moves
    // the walk there.
    std::size_t next = 0;
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const Job& j = queue[i];
        JobTextCache::Entry* e = nullptr;
        if (next < c.order.size() && c.order[next]->job.id == j.id) {
            e = c.order[next];
        } else if (auto it = c.by_id.find(j.id); it != c.by_id.end()) {
            e = &it->second;
        }
        if (e) next = e->position + 1;
        if (e && e->job == j) {
            e->pass = d.pass;
            d.texts[i] = e->text;
            d.entries[i] = e;
        } else {
            d.changed.emplace_back(i, j);
        }
    }
    return d;
}

SnapshotParts finish_snapshot(AppState& state, SnapshotDraft d) {
    if (d.parts.jobs) return std::move(d.parts);  // the list of an unchanged queue
    // Jobs new or changed since the last snapshot are written outside the
    // state lock, then remembered with the copy they were written from.
    for (auto& [i, job] : d.changed) d.texts[i] = job_text(job);
    const auto list = std::make_shared<const JobTexts>(std::move(d.texts));
    d.parts.jobs = list;
    auto cache = state.job_texts.lock();
    if (!cache || !d.pass) return std::move(d.parts);
    JobTextCache& c = **cache;
    for (auto& [i, job] : d.changed) {
        auto [it, added] = c.by_id.try_emplace(job.id);
        JobTextCache::Entry& e = it->second;
        // A newer build's copy stays; an entry keeps its place in `order`.
        if (added || e.pass < d.pass) {
            e.job = std::move(job);
            e.text = (*list)[i];
            e.pass = d.pass;
        }
        d.entries[i] = &e;
    }
    // Only the latest snapshot knows the queue's order and which entries
    // are still in use. An older build may have filed one of its entries
    // again since the first hold, with the older pass: mark them all again
    // before the others are dropped. No entry was dropped meanwhile (only the
    // latest build drops), so the pointers still hold.
    if (c.pass == d.pass) {
        for (JobTextCache::Entry* e : d.entries) e->pass = d.pass;
        if (c.by_id.size() > list->size())
            std::erase_if(c.by_id, [pass = d.pass](const auto& kv) { return kv.second.pass != pass; });
        c.order = std::move(d.entries);
        for (std::size_t k = 0; k < c.order.size(); ++k) c.order[k]->position = k;
        c.list = list;
        c.list_revision = d.queue_revision;
    }
    return std::move(d.parts);
}

std::expected<SnapshotParts, std::string> snapshot_parts(AppState& state) {
    auto draft = start_snapshot(state);
    if (!draft) return std::unexpected(draft.error());
    return finish_snapshot(state, std::move(*draft));
}

std::expected<std::string, std::string> snapshot_json(AppState& state) {
    auto parts = snapshot_parts(state);
    if (!parts) return std::unexpected(parts.error());
    return parts->text();
}

bool SnapshotPush::pass(AppState& state, const EmitFn& emit) {
    refresh_today_counts(state.today, state.db, state.reports_rev.load());
    auto parts = snapshot_parts(state);
    if (!parts) return false;
    // An unchanged queue hands out the very same list, and unchanged job
    // texts are the very same strings, so an unchanged queue is seen without
    // writing or comparing the whole text.
    std::string rest;
    write_snapshot_json(parts->rest, {}, rest);
    const bool same_jobs = last_jobs_ && (parts->jobs == last_jobs_ || *parts->jobs == *last_jobs_);
    if (!last_.empty() && same_jobs && rest == last_rest_) return true;
    std::string text = parts->text();
    last_jobs_ = std::move(parts->jobs);
    last_rest_ = std::move(rest);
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
