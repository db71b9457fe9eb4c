#include "print/cups_connection.h"

#include <cups/cups.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "base/files.h"

namespace kestrova {

namespace {
std::atomic<long long> connect_ms{CupsTimeouts{}.connect.count()};
std::atomic<long long> answer_ms{CupsTimeouts{}.answer.count()};
}  // namespace

void set_cups_timeouts(CupsTimeouts timeouts) {
    connect_ms = timeouts.connect.count();
    answer_ms = timeouts.answer.count();
}

CupsTimeouts cups_timeouts() {
    return CupsTimeouts{std::chrono::milliseconds(connect_ms.load()), std::chrono::milliseconds(answer_ms.load())};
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
    // Without a callback a stalled scheduler ends the request instead of blocking forever.
    httpSetTimeout(h, static_cast<double>(limits.answer.count()) / 1000.0, nullptr, nullptr);
    return CupsConnection(h);
}

CupsConnection::CupsConnection(CupsConnection&& other) noexcept : http_(std::exchange(other.http_, nullptr)) {}

CupsConnection::~CupsConnection() {
    if (http_) httpClose(http_);
}

std::optional<std::string> CupsConnection::no_answer() const {
    if (!http_) return std::string("no connection");
    // libcups leaves the socket's error here; the IPP status it reports then
    // (internal error, often with the text "Success") says nothing more.
    if (int err = httpError(http_)) return os_error_text(err);
    return std::nullopt;
}

}  // namespace kestrova
