#include "print/cups_connection.h"

#include <cups/cups.h>

#include <cerrno>
#include <utility>

#include "base/files.h"

namespace kestrova {

namespace {
constexpr int kConnectTimeoutMs = 5000;
constexpr double kIoTimeoutSeconds = 15.0;
}  // namespace

std::expected<CupsConnection, std::string> CupsConnection::open() {
    int cancel = 0;
    http_t* h = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectTimeoutMs,
                             &cancel);
    if (!h) {
        int err = errno;
        const char* why = cupsLastErrorString();
        if (why && *why && cupsLastError() != IPP_STATUS_OK) return std::unexpected(std::string(why));
        return std::unexpected(os_error_text(err ? err : ECONNREFUSED));
    }
    // Without a callback a stalled scheduler ends the request instead of blocking forever.
    httpSetTimeout(h, kIoTimeoutSeconds, nullptr, nullptr);
    return CupsConnection(h);
}

CupsConnection::CupsConnection(CupsConnection&& other) noexcept : http_(std::exchange(other.http_, nullptr)) {}

CupsConnection::~CupsConnection() {
    if (http_) httpClose(http_);
}

}  // namespace kestrova
