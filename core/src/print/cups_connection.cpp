#include "print/cups_connection.h"

#include <cups/cups.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <utility>

#include "base/files.h"

namespace kestrova {

namespace {
std::atomic<long long> connect_ms{CupsTimeouts{}.connect.count()};
std::atomic<long long> answer_ms{CupsTimeouts{}.answer.count()};
}  // namespace

struct CupsConnection::Patience {
    std::chrono::milliseconds answer;
    std::chrono::milliseconds left;
    std::function<bool()> while_silent;
};

namespace {

// The library calls this when a wait outlasted the answer limit: 1 goes on
// waiting, 0 ends the request with ETIMEDOUT.
int keep_waiting(http_t*, void* data) {
    auto* p = static_cast<CupsConnection::Patience*>(data);
    if (!p) return 0;
    if (!p->while_silent && p->left <= std::chrono::milliseconds::zero()) return 0;
    // A wait its owner no longer wants (the program stops) ends at this
    // tick, before another question to a scheduler that may be frozen.
    if (p->while_silent && !p->while_silent()) return 0;
    if (scheduler_answers(p->answer)) {
        if (p->left <= std::chrono::milliseconds::zero()) return 0;
        p->left -= p->answer;
        return 1;
    }
    return p->while_silent && p->while_silent() ? 1 : 0;
}

}  // namespace

void set_cups_timeouts(CupsTimeouts timeouts) {
    connect_ms = timeouts.connect.count();
    answer_ms = timeouts.answer.count();
}

CupsTimeouts cups_timeouts() {
    return CupsTimeouts{std::chrono::milliseconds(connect_ms.load()), std::chrono::milliseconds(answer_ms.load())};
}

bool scheduler_answers(std::chrono::milliseconds limit) {
    auto conn = CupsConnection::open(CupsTimeouts{limit, limit});
    if (!conn) return false;
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "printer-name");
    ipp_t* response = cupsDoRequest(conn->http(), request, "/");
    const bool answered = response || !conn->no_answer();
    ippDelete(response);
    return answered && cupsLastError() != IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
}

std::expected<CupsConnection, std::string> CupsConnection::open(std::optional<CupsTimeouts> chosen) {
    const CupsTimeouts limits = chosen.value_or(cups_timeouts());
    int cancel = 0;
    http_t* h = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             static_cast<int>(limits.connect.count()), &cancel);
    if (!h) {
        int err = errno;
        const char* why = cupsLastErrorString();
        if (why && *why && cupsLastError() != IPP_STATUS_OK) return std::unexpected(std::string(why));
        return std::unexpected(os_error_text(err ? err : ECONNREFUSED));
    }
    // With a callback the library bounds its sends too, not only its reads:
    // without one a send to a stopped scheduler blocks once the socket's
    // buffer is full, for as long as the scheduler stays stopped.
    auto patience = std::make_unique<Patience>(Patience{limits.answer, limits.patience, nullptr});
    httpSetTimeout(h, static_cast<double>(limits.answer.count()) / 1000.0, keep_waiting, patience.get());
    return CupsConnection(h, std::move(patience));
}

CupsConnection::CupsConnection(http_t* h, std::unique_ptr<Patience> p) : http_(h), patience_(std::move(p)) {}

CupsConnection::CupsConnection(CupsConnection&& other) noexcept
    : http_(std::exchange(other.http_, nullptr)), patience_(std::move(other.patience_)) {}

CupsConnection::~CupsConnection() {
    if (http_) httpClose(http_);
}

void CupsConnection::wait_while_silent(std::function<bool()> keep) {
    if (patience_) patience_->while_silent = std::move(keep);
}

std::optional<std::string> CupsConnection::no_answer() const {
    if (!http_) return std::string("no connection");
    // libcups leaves the socket's error here; the IPP status it reports then
    // (internal error, often with the text "Success") says nothing more.
    if (int err = httpError(http_)) return os_error_text(err);
    return std::nullopt;
}

}  // namespace kestrova
