#pragma once
// Routes that exist only in the tests: they exercise the token check and the
// streaming and upgrade hooks the way the upload, job status and events
// routes use them.
//   GET  /test/whoami  the device id of the request's token, or its ApiError
//   POST /test/stream  reads the body chunk by chunk (300 ms per chunk) and
//                      answers "<sha256> <chunks>", 408 on a stall, 413 past the limit;
//                      it keeps the exchange and answers it again 150 ms later
//   GET  /test/ws      upgrades when an Upgrade header is present and sends "hello"
//   POST /test/length  a body read whole under the server's own limit; answers its length

#include "http/router.h"

namespace kestrova {
struct AppState;
}

namespace kestrova::testing {

void add_fixture_routes(http::Router& router, AppState& state);

}  // namespace kestrova::testing
