#include "http/json_body.h"
#include "server/api_server.h"
#include "server/events_socket.h"
#include "server/job_status.h"
#include "server/registration.h"
#include "server/status.h"
#include "server/upload.h"

namespace kestrova {

http::Router build_router(AppState& state) {
    http::Router router;
    router.add("GET", "/v1/status",
               http::Buffered{[&state](const http::Request& r) { return get_status(state, r); }, nullptr, false});
    auto book = std::make_shared<NewTabletBook>();
    router.add("POST", "/v1/devices/register",
               http::Buffered{[&state, book](const http::Request& r) { return register_device(state, *book, r); },
                              require_json_content_type, true, kRegistrationBodyLimit});
    router.add("POST", "/v1/jobs", http::Streaming{[&state](const http::Request& r, std::shared_ptr<http::Exchange> e) {
                   upload_job(state, r, std::move(e));
               }});
    router.add("GET", "/v1/jobs/{client_job_id}",
               http::Buffered{[&state](const http::Request& r) { return get_job_status(state, r); }, nullptr, false});
    router.add("GET", "/v1/events",
               http::Upgrade{[&state](const http::Request& r) { return events_upgrade(state, r); }});
    return router;
}

}  // namespace kestrova
