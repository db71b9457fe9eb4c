/*
 * Checks a request's Content-Type and parses its body as JSON, turning each failure into a
 * plain-text refusal. require_json_content_type decides from the header alone and refuses with
 * 415. parse_json_body refuses a body that does not parse with 400. json_shape_refusal builds the
 * 422 refusal for JSON of the wrong shape.
 */
#include "http/json_body.h"

namespace kestrova {

namespace {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    // Parameters after the first ';' are dropped and the rest is trimmed. For example, "
    // Application/JSON ; charset=utf-8" becomes "Application/JSON", which splits into type
    // "Application" and subtype "JSON" and is accepted.
    auto essence = trim_ascii(value.substr(0, value.find(';')));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos) return false;
    auto type = essence.substr(0, slash);
    auto subtype = essence.substr(slash + 1);
    if (!http::iequals(type, "application")) return false;
    if (http::iequals(subtype, "json")) return true;
    // The size check needs at least one byte before "+json", so "vnd.api+json" is accepted but a
    // bare "+json" is not.
    return subtype.size() > 5 && http::iequals(subtype.substr(subtype.size() - 5), "+json");
}

std::optional<http::Response> require_json_content_type(const http::Request& request) {
    auto* ct = request.header("Content-Type");
    // A missing header and a non-JSON value both get the same 415 refusal.
    if (ct && is_json_content_type(*ct)) return std::nullopt;
    return http::Response::text(415, "Expected request with `Content-Type: application/json`");
}

std::expected<json::Value, http::Response> parse_json_body(const http::Request& request) {
    auto v = json::parse(request.body);
    // The parser's own error text is appended, so the 400 body says why the parse failed.
    if (!v) return std::unexpected(http::Response::text(400, "Failed to parse the request body as JSON: " + v.error().text()));
    return std::move(*v);
}

http::Response json_shape_refusal(const json::Error& error) {
    return http::Response::text(422, "Failed to deserialize the JSON body into the target type: " + error.text());
}

}  // namespace kestrova
