#pragma once
// The `roles` table of printer-role bindings: the only place its SQL is
// written. Every function runs on a connection whose lock the caller holds.

#include <expected>
#include <string>
#include <vector>

#include "db/database.h"
#include "proto/role.h"

namespace kestrova {

// Every row, in the order the database gives them, each with its `settings`
// bytes (`settings_bytes` set to their number). Strict: a column of the
// wrong type or a row that is not a binding fails the whole read.
std::expected<std::vector<RoleBinding>, std::string> load_role_rows(Database& db);

// Replaces every row with the bindings given. Run it inside a transaction.
std::expected<void, std::string> replace_role_rows(Database& db, const std::vector<RoleBinding>& bindings);

}  // namespace kestrova
