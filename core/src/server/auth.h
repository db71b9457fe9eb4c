#pragma once
// Device tokens: 64 lowercase hex characters issued at registration. Only
// their SHA-256 (as lowercase hex) is stored; the token itself, the
// Authorization header and the registration answer are never logged.

#include <expected>
#include <string>
#include <string_view>

#include "db/database.h"
#include "server/api_error.h"
#include "http/http.h"

namespace kestrova {

struct AppState;

// SHA-256 over the token text exactly as the tablet sends it, as lowercase hex.
std::string token_hash(std::string_view token);

// The token of an Authorization value, or AUTH_REQUIRED: the value must be
// visible ASCII or tab, begin with exactly "Bearer " and have something after
// it. The token is the rest, untouched.
std::expected<std::string_view, ApiError> bearer_token(const std::string* authorization);

// The id of the device whose token the request carries (first Authorization
// header), or the ApiError to answer. Writes nothing.
std::expected<std::string, ApiError> authenticate_device(AppState& state, const http::Request& request);
// The same on a connection whose lock the caller holds.
std::expected<std::string, ApiError> authenticate_device(Database& db, const http::Request& request);

}  // namespace kestrova
