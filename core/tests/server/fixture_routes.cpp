/*
 * Registers test-only routes on a router and shares the app state with the device check. The
 * stream route hands its exchange to a StreamReader, which keeps one body read pending at a time.
 * Each read callback captures a shared pointer to the reader, so the reader lives exactly as long
 * as some read is still pending. The other three routes each answer from a single handler call.
 */
#include "fixture_routes.h"

#include <memory>
#include <thread>

#include "base/crypto.h"
#include "server/api_error.h"
#include "server/auth.h"

namespace kestrova::testing {

namespace {

// Must be created with make_shared, as the stream route does, because next() calls
// shared_from_this(), which throws if no shared_ptr owns the object.
struct StreamReader : std::enable_shared_from_this<StreamReader> {
    std::shared_ptr<http::Exchange> exchange;
    Sha256 sha;
    std::size_t chunks = 0;

    void next() {
        // Each call arms one read with a 300 ms wait. The body is consumed by re-arming from
        // inside the callback, so the hash covers the chunks in arrival order.
        exchange->read(std::chrono::milliseconds(300), [self = shared_from_this()](http::BodyRead r) {
            using Kind = http::BodyRead::Kind;
            switch (r.kind) {
                case Kind::data:
                    self->sha.update(r.data.data(), r.data.size());
                    self->chunks++;
                    return self->next();
                case Kind::end: {
                    self->exchange->respond(
                        http::Response::text(200, self->sha.finish_hex() + " " + std::to_string(self->chunks)));
                    // A handler may keep its exchange and call it late, from another
                    // thread: that must not reach the connection's next request.
                    auto late = self->exchange;
                    // The task captures its own copy of the exchange pointer, so it does not rely
                    // on the reader still being alive. The 150 ms sleep places this second answer
                    // well after the 200 has been sent.
                    return late->run_blocking([late] {
                        std::this_thread::sleep_for(std::chrono::milliseconds(150));
                        late->respond(http::Response::text(500, "late"));
                    });
                }
                // No chunk came within 300 ms. The 408 ends the route with no further read armed.
                case Kind::timeout:
                    return self->exchange->respond(http::Response::text(408, "stalled"));
                case Kind::limit:
                    return self->exchange->respond(http::Response::text(413, "too large"));
                case Kind::error:
                    // Neither a response nor a new read is issued, so the reader is freed once
                    // this callback is released.
                    return;  // the client is gone: drop the request
            }
        });
    }
};

}  // namespace

void add_fixture_routes(http::Router& router, AppState& state) {
    // authenticate_device yields either a device id or an error. The error is turned into its
    // response by api_error_response.
    router.add("GET", "/test/whoami", http::Buffered{[&state](const http::Request& req) {
                                                         auto id = authenticate_device(state, req);
                                                         if (!id) return api_error_response(id.error());
                                                         return http::Response::text(200, *id);
                                                     },
                                                     nullptr, false});
    // The handler returns at once; from here on the reader owns the exchange and answers it.
    router.add("POST", "/test/stream", http::Streaming{[](const http::Request&, std::shared_ptr<http::Exchange> ex) {
                   auto reader = std::make_shared<StreamReader>();
                   reader->exchange = std::move(ex);
                   reader->next();
               }});
    router.add("POST", "/test/length", http::Buffered{[](const http::Request& req) {
                   return http::Response::text(200, std::to_string(req.body.size()));
               }});
    router.add("GET", "/test/ws", http::Upgrade{[](const http::Request& req) {
                   http::UpgradeAnswer a;
                   // Only the header's presence is checked, not its value. Setting refusal answers
                   // 400 and leaves on_open unset.
                   if (!req.header("Upgrade")) {
                       a.refusal = http::Response::text(400, "no upgrade");
                       return a;
                   }
                   a.on_open = [](std::shared_ptr<http::WebSocket> ws) {
                       // Both handlers passed to start discard their arguments, and the send's
                       // completion result is ignored too.
                       ws->start([](http::WebSocket::FrameKind) {}, [](std::string) {});
                       ws->send_text({std::make_shared<const std::string>("hello")}, std::chrono::seconds(5),
                                     [](bool) {});
                   };
                   return a;
               }});
}

}  // namespace kestrova::testing
