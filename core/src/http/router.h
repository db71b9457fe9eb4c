#pragma once
// A route table: exact paths with `{name}` segments for
// path parameters, one endpoint per method and path. A GET route also answers
// HEAD, except a websocket (Upgrade) route; the server drops the body of a
// HEAD answer.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http.h"

#include "base/utf8.h"

namespace kestrova::http {

struct Buffered {
    BufferedHandler handler;
    Precheck precheck;       // optional; runs on the header before the body is read
    bool reads_body = true;  // false: the body is left unread (the connection then closes after the answer)
    std::size_t body_limit = 0;  // below the server's body limit for this route; 0: the server's
};
struct Streaming {
    StreamingHandler handler;
};
struct Upgrade {
    UpgradeHandler handler;
};
using Endpoint = std::variant<Buffered, Streaming, Upgrade>;

class Router {
public:
    struct Match {
        enum class Result { found, not_found, method_not_allowed };
        Result result = Result::not_found;
        const Endpoint* endpoint = nullptr;
        std::vector<std::string> params;  // percent-decoded
        std::string allow;                // for method_not_allowed: "GET,HEAD", "POST", ...
        bool bad_param = false;           // a parameter that does not decode to UTF-8 text
    };

    void add(std::string method, std::string_view pattern, Endpoint endpoint);
    Match match(std::string_view method, std::string_view path) const;

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;  // "{...}" is a parameter
        Endpoint endpoint;
    };
    std::vector<Route> routes_;
};

// Decodes %XX escapes; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);


}  // namespace kestrova::http
