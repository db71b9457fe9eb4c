#pragma once
// Every change of the printer-role bindings goes through here: binding a
// role from the print panel, the readiness refresh, releasing a role and the
// overflow switch. Bindings, the configuration revision and the overflow
// flag are stored together in one transaction. Each change holds the
// transition lock from reading the bindings to applying them in memory
// (the refresh is given it by its caller).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "proto/role.h"
#include "proto/snapshot.h"

namespace kestrova {

struct AppState;

// Whether a binding changed in what the printed sheet depends on: the queue,
// the archived settings, the sheet's measures, resolution, borderless
// printing and scaling. Names, driver, health, attention and times are not compared.
// Null stands for an unbound role: two nulls are equal, a null and a binding are not.
bool role_binding_eq(const RoleBinding* a, const RoleBinding* b);

// Rewrites the roles table, `config_rev` and `overflow` in one transaction.
std::expected<void, std::string> save_roles(AppState& state, const std::vector<RoleBinding>& bindings, bool overflow,
                                            std::uint64_t config_rev);

// Replaces the binding of N's role (the caller holds the transition lock);
// the revision rises only when the binding changed.
std::expected<void, std::string> update_role_binding(AppState& state, const RoleBinding& binding);

// The operator's overflow switch: stores it with the bindings, and raises the
// revision when it changed. Takes the transition lock.
std::expected<void, std::string> set_overflow(AppState& state, bool enabled);

// Releases a role's binding (also when none is bound); the revision always
// rises. Takes the transition lock.
std::expected<void, std::string> unbind_role(AppState& state, Role role);

// Opens the print panel for a role and binds what the operator chose.
// Answers the snapshot (unchanged when the panel was cancelled), the refusal
// text, or a print backend failure as "CODE: message" (the console words it by its code).
std::expected<AppSnapshot, std::string> configure_role_blocking(AppState& state, Role role);

}  // namespace kestrova
