#pragma once
// The tablet API server: the HTTP server on port 47115 of every IPv4 address
// with the tablet API's routes over the shared state. `serving` in the state
// is true exactly while a listener is bound and served, and a warning
// ("Server lokal: ...") says why it is not.

#include <cstdint>

#include "http/server.h"

namespace kestrova {

struct AppState;

inline constexpr std::uint16_t kServerPort = 47115;
inline constexpr const char* kServerWarningPrefix = "Server lokal: ";

// The HTTP server with the state's serving flag and warning kept by its
// events, and a handler that throws answered as an INTERNAL ApiError.
class ApiServer : public HttpServer {
public:
    ApiServer(AppState& state, http::Router router, ServerOptions options);
};

// Sets `serving` under the state lock; a poisoned lock changes nothing.
void set_serving(AppState& state, bool serving);

// The route table of the tablet API.
http::Router build_router(AppState& state);

// Body of the server thread: runs the server for the life of the process.
// Returns only when the runtime cannot be built (after setting its warning).
void server_thread(AppState& state);

}  // namespace kestrova
