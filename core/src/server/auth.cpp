/*
 * Authenticates tablet requests. The token is taken from the Authorization header, hashed, and the
 * device is looked up by that hash. The AppState overload takes the database lock itself; the
 * Database overload runs on a connection the caller already holds.
 */
#include "server/auth.h"

#include "base/crypto.h"
#include "state/app_state.h"
#include "state/device_store.h"

namespace kestrova {

std::string token_hash(std::string_view token) { return sha256_hex(token); }

std::expected<std::string_view, ApiError> bearer_token(const std::string* authorization) {
    static constexpr std::string_view scheme = "Bearer ";
    if (!authorization || authorization->empty()) return std::unexpected(auth_required());
    for (char ch : *authorization) {
        auto c = static_cast<unsigned char>(ch);
        // Any control byte other than tab, or any byte above 0x7E such as 0xC3, is refused as
        // AUTH_REQUIRED.
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::unexpected(auth_required());
    }
    std::string_view value = *authorization;
    // The check is case-sensitive, so "bearer x" is refused, and "Bearer " alone (7 characters)
    // fails the size check.
    if (value.size() <= scheme.size() || !value.starts_with(scheme)) return std::unexpected(auth_required());
    return value.substr(scheme.size());
}

std::expected<std::string, ApiError> authenticate_device(AppState& state, const http::Request& request) {
    // The header is checked before the lock is taken, so a request with no token never waits on
    // the database.
    auto token = bearer_token(request.header("Authorization"));
    if (!token) return std::unexpected(token.error());
    auto db = state.db.lock();
    if (!db) return std::unexpected(internal_error(db.error()));
    return authenticate_device(***db, request);
}

std::expected<std::string, ApiError> authenticate_device(Database& db, const http::Request& request) {
    auto token = bearer_token(request.header("Authorization"));
    if (!token) return std::unexpected(token.error());
    auto found = find_device_by_token_hash(db, token_hash(*token));
    // A failed lookup is a 500 error, while a missing row is a 401 TOKEN_INVALID.
    if (!found) return std::unexpected(internal_error(found.error()));
    if (!*found) return std::unexpected(token_invalid());
    return std::move(**found);
}

}  // namespace kestrova
