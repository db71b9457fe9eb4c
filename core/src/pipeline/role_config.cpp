/*
 * Changes the printer-role bindings, the configuration revision and the overflow flag. Each change
 * reads the in-memory state, writes the whole set to the database through save_roles, and applies
 * the same values in memory only after that write succeeds. set_overflow and unbind_role hold the
 * transition lock throughout. configure_role_blocking takes it only after the printer dialog
 * closes, then rechecks what the dialog was opened on.
 */
#include "pipeline/role_config.h"

#include "db/database.h"
#include "state/app_state.h"
#include "state/meta_store.h"
#include "state/role_store.h"
#include "state/snapshot.h"

namespace kestrova {

bool role_binding_eq(const RoleBinding* a, const RoleBinding* b) {
    // If either is null, they are equal only when both are, so an unbound role compared with any
    // binding counts as changed.
    if (!a || !b) return !a && !b;
    const Geometry& ga = a->geometry;
    const Geometry& gb = b->geometry;
    // Compared as floats: a NaN is never equal, so such a binding always counts as changed.
    return a->device_name == b->device_name && a->settings == b->settings && ga.sheet_w_mm == gb.sheet_w_mm &&
           ga.sheet_h_mm == gb.sheet_h_mm && ga.printable_w_mm == gb.printable_w_mm &&
           ga.printable_h_mm == gb.printable_h_mm && ga.margin_x_mm == gb.margin_x_mm &&
           ga.margin_y_mm == gb.margin_y_mm && ga.dpi_x == gb.dpi_x && ga.dpi_y == gb.dpi_y &&
           ga.borderless == gb.borderless && a->scale_percent == b->scale_percent;
}

std::expected<void, std::string> save_roles(AppState& state, const std::vector<RoleBinding>& bindings, bool overflow,
                                            std::uint64_t config_rev) {
    auto db = state.db.lock();
    if (!db) return std::unexpected(db.error());
    Database& conn = ***db;
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // A failing step returns its error before commit is reached; the revision and overflow rows go
    // into the same transaction as the roles.
    if (auto r = replace_role_rows(conn, bindings); !r) return r;
    if (auto r = upsert_meta(conn, "config_rev", std::to_string(config_rev)); !r) return r;
    if (auto r = upsert_meta(conn, "overflow", overflow ? "1" : "0"); !r) return r;
    return tx->commit();
}

std::expected<void, std::string> update_role_binding(AppState& state, const RoleBinding& binding) {
    bool changed = false;
    std::uint64_t rev = 0;
    std::vector<RoleBinding> bindings;
    bool overflow = true;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        // The revision rises only when a compared field differs, e.g. rev 7 stays 7 for an
        // identical binding, while a new queue makes it 8.
        changed = !role_binding_eq(find_binding((*mem)->roles, binding.role), &binding);
        rev = (*mem)->config_rev;
        bindings = (*mem)->roles;
        overflow = (*mem)->overflow;
    }
    // Every binding of this role is dropped before the new one is appended, so the saved list
    // holds exactly one for it.
    std::erase_if(bindings, [&](const RoleBinding& b) { return b.role == binding.role; });
    bindings.push_back(binding);
    std::uint64_t new_rev = changed ? rev + 1 : rev;
    // Stored before memory is touched: on a failed write the in-memory bindings and revision stay
    // as they were.
    if (auto r = save_roles(state, bindings, overflow, new_rev); !r) return r;

    auto mem = state.state.lock();
    if (!mem) return std::unexpected(mem.error());
    auto& roles = (*mem)->roles;
    if (RoleBinding* current = find_binding(roles, binding.role)) {
        RoleBinding next = binding;
        // The attention probe's finding stays with the same queue until it runs again.
        if (!next.attention && current->device_name == next.device_name) next.attention = current->attention;
        *current = std::move(next);
    } else {
        roles.push_back(binding);
    }
    (*mem)->config_rev = new_rev;
    return {};
}

std::expected<void, std::string> set_overflow(AppState& state, bool enabled) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    struct Seen {
        std::uint64_t rev;
        std::vector<RoleBinding> bindings;
    };
    auto seen = with_memory(state, [&](MemoryState& m) {
        // Raised by one only when the switch flips, e.g. rev 4 with overflow off and enabled true
        // gives 5; enabling it while already on keeps 4.
        return Seen{m.config_rev + (m.overflow != enabled ? 1 : 0), m.roles};
    });
    if (!seen) return std::unexpected(seen.error());
    // The transition lock, held since the start, keeps other binding changes from running between
    // this read and the write back.
    if (auto r = save_roles(state, seen->bindings, enabled, seen->rev); !r) return r;
    return with_memory(state, [&](MemoryState& m) {
        m.overflow = enabled;
        m.config_rev = seen->rev;
    });
}

std::expected<void, std::string> unbind_role(AppState& state, Role role) {
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    struct Seen {
        std::vector<RoleBinding> kept;
        bool overflow;
        std::uint64_t rev;
    };
    auto seen = with_memory(state, [&](MemoryState& m) {
        // The revision rises even when the role had no binding, so unbinding an unbound role still
        // stores a new revision.
        Seen out{{}, m.overflow, m.config_rev + 1};
        for (const auto& b : m.roles)
            if (b.role != role) out.kept.push_back(b);
        return out;
    });
    if (!seen) return std::unexpected(seen.error());
    if (auto r = save_roles(state, seen->kept, seen->overflow, seen->rev); !r) return r;
    return with_memory(state, [&](MemoryState& m) {
        std::erase_if(m.roles, [&](const RoleBinding& b) { return b.role == role; });
        m.config_rev = seen->rev;
    });
}

std::expected<AppSnapshot, std::string> configure_role_blocking(AppState& state, Role role) {
    std::optional<RoleBinding> before;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        if (const RoleBinding* b = find_binding((*mem)->roles, role)) before = *b;
    }
    // The dialog runs with no lock held, so bindings may change while it is open; the checks below
    // catch that.
    auto chosen = state.print_backend->choose_printer(role, before);
    if (!chosen) return std::unexpected(chosen.error().text());
    // An empty choice means the panel was cancelled: the snapshot is returned and nothing changes.
    if (!*chosen) return build_snapshot(state);
    const RoleBinding& next = **chosen;

    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        // Refusals in order: the chosen queue is bound to another role, the binding changed since
        // the dialog opened, or a job of this role is still spooling or accepted by CUPS.
        for (const auto& b : (*mem)->roles)
            if (b.role != role && b.device_name == next.device_name)
                return std::unexpected("Printer ini sudah dipakai oleh peran lain. Pilih printer yang berbeda.");
        if (!role_binding_eq(find_binding((*mem)->roles, role), before ? &*before : nullptr))
            return std::unexpected("Setelan printer berubah saat dialog terbuka. Buka kembali pengaturan.");
        for (const auto& j : (*mem)->jobs)
            if (j.role == role && (j.state == JobState::Spooling || j.state == JobState::SpoolerAccepted))
                return std::unexpected("Tunggu pekerjaan printer selesai sebelum mengganti setelannya.");
    }
    if (auto r = update_role_binding(state, next); !r) return std::unexpected(r.error());
    transition->release();
    return build_snapshot(state);
}

}  // namespace kestrova
