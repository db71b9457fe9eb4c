#pragma once
// One connection to the scheduler, opened per operation and closed with it.
//
// The scheduler is the one libcups chooses: CUPS_SERVER when set (host:port
// or a socket path), else the system's default.
//
// Every wait on it ends: for a part of an answer, and for room to send the
// next part of a request. A stopped scheduler still accepts connections (the
// system queues them for it) and never answers, so without a limit a request
// would wait for good. The limit is the probe's (3 s): a scheduler that leaves
// a small request that long unanswered is silent. A connection may be given
// patience: when a wait outlasts the limit, the scheduler is asked on a fresh
// connection whether it answers at all; while it does it is slow, not silent,
// and the wait goes on (a document's transfer is so bounded by its progress,
// not by its size), up to the patience in all.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _http_s http_t;

namespace kestrova {

// The probe's limit: how long the scheduler may leave a small request unanswered.
inline constexpr std::chrono::milliseconds kCupsAnswerLimit{3000};

struct CupsTimeouts {
    std::chrono::milliseconds connect = kCupsAnswerLimit;
    std::chrono::milliseconds answer = kCupsAnswerLimit;  // the longest wait for any part of an answer
    // How long in all waits may outlast `answer` while the scheduler answers
    // a fresh question meanwhile; none: a wait past `answer` ends the request.
    std::chrono::milliseconds patience{0};
};

// The patience of a sheet's submission: a scheduler that is slow but answers
// is waited for this long in all past the answer limit.
inline constexpr std::chrono::milliseconds kSubmitPatience{60'000};

// Whether the scheduler answers a small request (CUPS-Get-Default) on a
// connection of its own within `limit`; any answer, even an error, counts.
bool scheduler_answers(std::chrono::milliseconds limit);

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

    // From now on a wait that outlasts the answer limit while the scheduler is
    // silent goes on as long as `keep` says so (its patience still bounds a
    // scheduler that answers others but not this connection). For an answer
    // that only the scheduler can give once it goes on.
    void wait_while_silent(std::function<bool()> keep);

    // Whether the last request on it went unanswered: the connection broke or
    // the answer did not come within the limit. The text says which.
    std::optional<std::string> no_answer() const;

    // What the library's timeout callback reads (cups_connection.cpp).
    struct Patience;

private:
    CupsConnection(http_t* h, std::unique_ptr<Patience> p);
    http_t* http_;
    // Read by the library's timeout callback: at a fixed address however the
    // connection is moved.
    std::unique_ptr<Patience> patience_;
};

}  // namespace kestrova
