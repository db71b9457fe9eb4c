/*
 * A blocking HTTP/1.1 test client on a loopback TCP socket. The constructor connects with send and
 * receive timeouts, send writes every byte, and fill appends each recv into buf_. read_until,
 * read_at_least, read_response and closed_by_peer all draw from buf_. Bytes that arrive past one
 * response stay in buf_, so replies sent back to back can be read by calling read_response again.
 * request ties these steps together for one request on a fresh connection.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrova::testing {

namespace {
// Compares lengths first, then each byte through tolower on unsigned char, so bytes above 0x7F
// never reach tolower as negative values.
bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}
}  // namespace

// Scans in arrival order, so with duplicate headers the first one wins; nullopt when no name
// matches.
std::optional<std::string> RawResponse::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (iequal(k, name)) return v;
    return std::nullopt;
}

Client::Client(std::uint16_t port, std::chrono::milliseconds timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{};
    // Splits the milliseconds into a timeval: 2500 ms gives tv_sec 2 and tv_usec 500000. With
    // these timeouts a stalled recv or send fails instead of hanging, and fill or send then
    // returns false.
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the socket and leaves fd_ at -1, which connected() reports; the
    // constructor never throws.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

bool Client::send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE;
        // partial writes advance off, and EINTR retries.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool Client::fill() {
    char tmp[65536];
    for (;;) {
        // One recv per call appends up to 64 KiB; 0 (peer closed) or any error other than EINTR,
        // timeout included, gives false.
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf_.append(tmp, static_cast<std::size_t>(n));
        return true;
    }
}

bool Client::read_until(const std::string& text) {
    while (buf_.find(text) == std::string::npos)
        if (!fill()) return false;
    return true;
}

bool Client::read_at_least(std::size_t n) {
    while (buf_.size() < n)
        if (!fill()) return false;
    return true;
}

std::optional<RawResponse> Client::read_response(bool head) {
    if (!read_until("\r\n\r\n")) return std::nullopt;
    auto end = buf_.find("\r\n\r\n");
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    RawResponse r;
    auto line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, so a status line shorter than 12
    // bytes is rejected.
    if (status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(status_line.substr(9, 3));
    // Header lines start after the first CRLF; with no CRLF, pos is the end and the loop is
    // skipped.
    std::size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
        auto e = head_text.find("\r\n", pos);
        if (e == std::string::npos) e = head_text.size();
        std::string line = head_text.substr(pos, e - pos);
        auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
        pos = e + 2;
    }
    // HEAD, 1xx, 204 and 304 carry no body, so the bytes left in buf_ are not touched.
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    std::size_t length = 0;
    // Without Content-Length the length stays 0 and the body is empty; a chunked body is not
    // decoded and stays in buf_.
    if (auto cl = r.header("Content-Length")) length = std::stoul(*cl);
    if (!read_at_least(length)) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
}

// Polls until the deadline and appends any data read to buf_. It returns true on a clean close
// (recv 0) or ECONNRESET, and false on timeout or any other error.
bool Client::closed_by_peer(std::chrono::milliseconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc == 0) return false;
        // A failed poll (EINTR, for example) retries with the remaining time recomputed.
        if (rc < 0) continue;
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
        buf_.append(tmp, static_cast<std::size_t>(n));
    }
}

std::optional<RawResponse> request(std::uint16_t port, const std::string& method, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body) {
    Client c(port);
    if (!c.connected()) return std::nullopt;
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // A Content-Length line is added for a non-empty body or for any POST, so an empty POST sends
    // 0; caller headers are not checked for a duplicate.
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    if (!c.send(req)) return std::nullopt;
    // HEAD passes head=true so read_response does not wait for a body.
    return c.read_response(method == "HEAD");
}

}  // namespace kestrova::testing
