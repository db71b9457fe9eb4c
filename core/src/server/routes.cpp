#include "server/events_socket.h"
#include "server/http_server.h"
#include "server/json_body.h"
#include "server/registration.h"
#include "server/status.h"

namespace kestrova {

http::Router build_router() {
    http::Router router;
    router.add("GET", "/v1/status", http::Buffered{get_status, nullptr, false});
    router.add("POST", "/v1/devices/register", http::Buffered{register_device, require_json_content_type, true});
    router.add("GET", "/v1/events", http::Upgrade{events_upgrade});
    return router;
}

}  // namespace kestrova
