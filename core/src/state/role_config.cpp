/*
 * Changes which printer serves a role, and keeps the in-memory role list and the stored roles
 * table in agreement. configure_role_blocking reads the current binding and lets the backend
 * choose a printer with no lock held. It then checks the choice again under the transition lock
 * before passing it to update_role_binding. That function saves the full list and the config
 * revision through save_roles in one transaction, and updates memory only after the commit.
 */
#include "state/role_config.h"

#include "db/database.h"
#include "state/app_state.h"
#include "state/snapshot.h"

namespace kestrova {

bool role_binding_eq(const std::optional<RoleBinding>& a, const std::optional<RoleBinding>& b) {
    // Two absent bindings are equal; one absent and one present are not. The attention finding is
    // not compared.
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
    // The table is emptied and rewritten from the list, together with the revision and the
    // overflow flag, so any failed step returns before the commit.
    if (auto r = conn.run("DELETE FROM roles"); !r) return r;
    for (const auto& b : bindings) {
        std::string json;
        write_role_binding_json(b, json, json::JsonForm::Stored);
        auto st = conn.prepare("INSERT INTO roles(role,json,settings) VALUES(?1,?2,?3)");
        if (!st) return std::unexpected(st.error());
        st->bind(1, serialize_role(b.role)).bind(2, json).bind_blob(3, b.settings);
        if (auto r = st->run(); !r) return r;
    }
    constexpr const char* upsert = "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
    if (auto r = conn.run(upsert, "config_rev", std::to_string(config_rev)); !r) return r;
    if (auto r = conn.run(upsert, "overflow", overflow ? "1" : "0"); !r) return r;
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
        std::optional<RoleBinding> old;
        for (const auto& b : (*mem)->roles)
            if (b.role == binding.role) {
                old = b;
                break;
            }
        // A role with no binding yet counts as changed, so its first binding raises the revision.
        changed = !role_binding_eq(old, binding);
        rev = (*mem)->config_rev;
        bindings = (*mem)->roles;
        overflow = (*mem)->overflow;
    }
    // In the saved list the role's old binding is dropped and the new one is appended at the end.
    std::erase_if(bindings, [&](const RoleBinding& b) { return b.role == binding.role; });
    bindings.push_back(binding);
    // The revision moves only on a real change: at rev 7, new settings save 8, while the same
    // binding saves 7 again.
    std::uint64_t new_rev = changed ? rev + 1 : rev;
    if (auto r = save_roles(state, bindings, overflow, new_rev); !r) return r;

    // Memory changes only after the database write succeeded. The state lock is taken afresh, so
    // the live list is searched again rather than the copy.
    auto mem = state.state.lock();
    if (!mem) return std::unexpected(mem.error());
    auto& roles = (*mem)->roles;
    auto it = std::find_if(roles.begin(), roles.end(), [&](const RoleBinding& b) { return b.role == binding.role; });
    if (it != roles.end()) {
        RoleBinding next = binding;
        // The attention probe's finding stays with the same queue until it runs again.
        if (!next.attention && it->device_name == next.device_name) next.attention = it->attention;
        *it = std::move(next);
    } else {
        roles.push_back(binding);
    }
    (*mem)->config_rev = new_rev;
    return {};
}

std::expected<AppSnapshot, std::string> configure_role_blocking(AppState& state, Role role) {
    std::optional<RoleBinding> before;
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        for (const auto& b : (*mem)->roles)
            if (b.role == role) {
                before = b;
                break;
            }
    }
    auto chosen = state.print_backend->choose_printer(role, before);
    if (!chosen) return std::unexpected(chosen.error().message);
    // With no choice, the bindings stay as they are and the current snapshot is returned.
    if (!*chosen) return build_snapshot(state);
    const RoleBinding& next = **chosen;

    // The choice was made with no lock held, so it is checked again here. Another role may now use
    // that printer, or this binding may have changed. A job of this role may also be spooling or
    // accepted by the spooler.
    auto transition = state.transition.lock();
    if (!transition) return std::unexpected(transition.error());
    {
        auto mem = state.state.lock();
        if (!mem) return std::unexpected(mem.error());
        for (const auto& b : (*mem)->roles)
            if (b.role != role && b.device_name == next.device_name)
                return std::unexpected("Printer ini sudah dipakai oleh peran lain. Pilih printer yang berbeda.");
        std::optional<RoleBinding> now;
        for (const auto& b : (*mem)->roles)
            if (b.role == role) {
                now = b;
                break;
            }
        if (!role_binding_eq(now, before))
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
