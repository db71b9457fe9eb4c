#pragma once
// Reading a request body as JSON, with the plain-text refusals of the HTTP
// layer (not ApiError): 415 for a content type that is not JSON (decided from
// the header, before the body is read), 400 for a body that is not JSON and
// 422 for JSON of the wrong shape. A body past the limit is refused with 413
// by the server before the handler runs.

#include <expected>
#include <optional>
#include <string>

#include "json/json.h"
#include "http/http.h"

namespace kestrova {

// Whether a Content-Type value names JSON: type "application" with subtype
// "json" or a subtype ending in "+json" (case ignored, parameters allowed).
bool is_json_content_type(std::string_view value);

// Precheck of JSON routes: 415 "Expected request with `Content-Type: application/json`".
std::optional<http::Response> require_json_content_type(const http::Request& request);

// Parses the body, or gives the 400 refusal.
std::expected<json::Value, http::Response> parse_json_body(const http::Request& request);

// 422 "Failed to deserialize the JSON body into the target type: ...".
http::Response json_shape_refusal(const json::Error& error);

}  // namespace kestrova
