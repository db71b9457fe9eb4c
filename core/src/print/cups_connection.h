#pragma once
// One connection to the scheduler, opened per operation and closed with it.
//
// The scheduler is the one libcups chooses: CUPS_SERVER when set (host:port
// or a socket path), else the system's default.

#include <expected>
#include <string>

typedef struct _http_s http_t;

namespace kestrova {

class CupsConnection {
public:
    // Connects with a time limit; the text is libcups' reason.
    static std::expected<CupsConnection, std::string> open();
    CupsConnection(CupsConnection&& other) noexcept;
    CupsConnection& operator=(CupsConnection&&) = delete;
    CupsConnection(const CupsConnection&) = delete;
    ~CupsConnection();
    http_t* http() const { return http_; }

private:
    explicit CupsConnection(http_t* h) : http_(h) {}
    http_t* http_;
};

}  // namespace kestrova
