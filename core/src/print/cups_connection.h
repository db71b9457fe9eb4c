#pragma once
// One connection to the scheduler, opened per operation and closed with it.
//
// The scheduler is the one libcups chooses: CUPS_SERVER when set (host:port
// or a socket path), else the system's default.
//
// Every request on it ends within its time limit. A stopped scheduler still
// accepts connections (the system queues them for it) and never answers, so
// without the limit a request would wait for good.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

typedef struct _http_s http_t;

namespace kestrova {

struct CupsTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds answer{15000};  // the longest wait for any part of an answer
};

// The limits of the connections opened from now on (tests shorten them).
void set_cups_timeouts(CupsTimeouts timeouts);
CupsTimeouts cups_timeouts();

class CupsConnection {
public:
    // Connects with a time limit; the text is libcups' reason. `limits`
    // replaces those set with set_cups_timeouts for this connection.
    static std::expected<CupsConnection, std::string> open(std::optional<CupsTimeouts> limits = std::nullopt);
    CupsConnection(CupsConnection&& other) noexcept;
    CupsConnection& operator=(CupsConnection&&) = delete;
    CupsConnection(const CupsConnection&) = delete;
    ~CupsConnection();
    http_t* http() const { return http_; }

    // Whether the last request on it went unanswered: the connection broke or
    // the answer did not come within the limit. The text says which.
    std::optional<std::string> no_answer() const;

private:
    explicit CupsConnection(http_t* h) : http_(h) {}
    http_t* http_;
};

}  // namespace kestrova
