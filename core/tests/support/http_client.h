#pragma once
// A plain blocking HTTP/1.1 client over POSIX sockets for the server tests:
// it sends exactly the bytes it is given, so malformed and partial requests
// can be tested too.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/bounds.h"

namespace kestrova::testing {

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;  // first, case ignored
};

class Client {
public:
    explicit Client(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10) * kSlowdown);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Reads one response; `head` when it answers a HEAD request (no body follows).
    std::optional<RawResponse> read_response(bool head = false);
    // Reads until the given text has arrived (kept in the buffer after it).
    bool read_until(const std::string& text);
    // True when the server closes the connection before `within` (no more bytes).
    bool closed_by_peer(std::chrono::milliseconds within);
    std::string& pending() { return buf_; }
    // Reads at least n bytes into the buffer.
    bool read_at_least(std::size_t n);

private:
    bool fill();
    int fd_ = -1;
    std::string buf_;
};

// One request on a fresh connection.
std::optional<RawResponse> request(std::uint16_t port, const std::string& method, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                                   const std::string& body = "");

}  // namespace kestrova::testing
