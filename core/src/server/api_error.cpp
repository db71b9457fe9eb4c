/*
 * Builds ApiError values and turns them into JSON responses. Each shorthand pairs a fixed code
 * with its HTTP status and message.
 */
#include "server/api_error.h"

#include <fmt/format.h>

#include "json/json.h"

namespace kestrova {

ApiError api_error(std::uint16_t status, std::string_view code, std::string_view message) {
    return ApiError{status, std::string(code), std::string(message)};
}

http::Response api_error_response(ApiError error) {
    // The body is built by hand; append_string escapes both texts, giving for example
    // {"code":"AUTH_REQUIRED","message":"..."}.
    std::string body = "{\"code\":";
    json::append_string(body, error.code);
    body += ",\"message\":";
    json::append_string(body, error.message);
    body += '}';
    return http::Response::json(error.status, std::move(body));
}

ApiError auth_required() { return api_error(401, api_code::kAuthRequired, api_message::kAuthRequired); }
ApiError token_invalid() { return api_error(401, api_code::kTokenInvalid, api_message::kTokenInvalid); }
ApiError internal_error(std::string_view message) { return api_error(500, api_code::kInternal, message); }
ApiError client_job_id_reused(std::string_view stored_job_id) {
    return api_error(409, api_code::kClientJobIdReused,
                     fmt::format(fmt::runtime(api_message::kClientJobIdReused), stored_job_id));
}

}  // namespace kestrova
