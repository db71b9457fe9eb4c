#include "server/events_socket.h"
#include "server/http_server.h"
#include "server/job_status.h"
#include "server/json_body.h"
#include "server/registration.h"
#include "server/status.h"
#include "server/upload.h"

namespace kestrova {

http::Router build_router() {
    http::Router router;
    router.add("GET", "/v1/status", http::Buffered{get_status, nullptr, false});
    router.add("POST", "/v1/devices/register", http::Buffered{register_device, require_json_content_type, true});
    router.add("POST", "/v1/jobs", http::Streaming{upload_job});
    router.add("GET", "/v1/jobs/{client_job_id}", http::Buffered{get_job_status, nullptr, false});
    router.add("GET", "/v1/events", http::Upgrade{events_upgrade});
    return router;
}

}  // namespace kestrova
