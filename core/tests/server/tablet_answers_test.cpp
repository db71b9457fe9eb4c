// Answers a tablet maker meets at the edges of the tablet API, asked of the
// product's own routes over real sockets: the events route's refusals, the
// Authorization header as HTTP reads it, presence without the events
// socket, a removed tablet pairing again, and uploads at their limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/time.h"
#include "image/test_images.h"
#include "json/json.h"
#include "proto/job.h"
#include "server/registration.h"
#include "server_fixture.h"
#include "state/device_store.h"
#include "state/devices.h"
#include "state/snapshot.h"

using namespace kestrova;
using namespace kestrova::testing;
using namespace std::chrono_literals;

namespace {

const std::string kBoundary = "kv-answers-1";

std::string upgrade_head(const std::string& version, const std::string& authorization,
                         const std::string& http = "HTTP/1.1") {
    return "GET /v1/events " + http +
           "\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: " +
           version + "\r\nAuthorization: " + authorization + "\r\n\r\n";
}

std::string job_status_head(const std::string& authorization) {
    return "GET /v1/jobs/nothing-here HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization + "\r\n\r\n";
}

std::string upload_body(const std::string& client_job_id) {
    const std::string jpeg = jpeg_bytes(pattern_image(64, 48, image::PixelFormat::Rgb8));
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n{\"clientJobId\":\"" +
           client_job_id + "\",\"copies\":1}\r\n--" + kBoundary +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n\r\n" + jpeg + "\r\n--" +
           kBoundary + "--\r\n";
}

class TabletAnswers : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (HasFatalFailure()) return;
        start();
        token_ = pair("tab-1");
    }

    std::string pair(const std::string& id) {
        auto r = request(port_, "POST", "/v1/devices/register", {{"Content-Type", "application/json"}},
                         R"({"deviceId":")" + id + R"(","deviceName":"Booth"})");
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        auto v = json::parse(r ? r->body : "");
        return v && v->find("token") ? v->find("token")->string : "";
    }

    std::optional<RawResponse> raw(const std::string& bytes, bool head = false) {
        Client c(port_);
        if (!c.send(bytes)) return std::nullopt;
        return c.read_response(head);
    }

    std::optional<RawResponse> upload(const std::string& body) {
        return request(port_, "POST", "/v1/jobs",
                       {{"Authorization", "Bearer " + token_},
                        {"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                       body);
    }

    std::string token_;
};

}  // namespace

// What the events route and the job status route answer to requests the
// HTTP layer refuses before the route, and to a Bearer value with blanks
// around it (HTTP drops them, so it is the token).
TEST_F(TabletAnswers, EventsRouteRefusalsAndTheBearerValueAsHttpReadsIt) {
    const std::string bearer = "Bearer " + token_;
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;  // exact
        std::optional<std::string> allow = std::nullopt;
    } cases[] = {
        {"POST to the events route", "POST /v1/events HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405, "",
         "GET"},
        {"version 8", upgrade_head("8", bearer), 400, "`Sec-WebSocket-Version` header did not include '13'"},
        {"no version", "GET /v1/events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         400, "`Sec-WebSocket-Version` header did not include '13'"},
        {"an HTTP/1.0 handshake", upgrade_head("13", bearer, "HTTP/1.0"), 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
        {"control character in the token, events", upgrade_head("13", "Bearer \x01" + token_), 400, ""},
        {"DEL in the token, events", upgrade_head("13", bearer + "\x7f"), 400, ""},
        {"control character in the token, job status", job_status_head(bearer + "\x1b"), 400, ""},
        {"control character in another header", "GET /v1/status HTTP/1.1\r\nHost: x\r\nX-Note: a\x02\r\n\r\n", 400,
         ""},
        {"trailing blank, job status", job_status_head(bearer + " "), 404,
         R"({"code":"JOB_NOT_FOUND","message":"Cetakan tidak ditemukan"})"},
        {"trailing tab and blank, job status", job_status_head(bearer + "\t "), 404,
         R"({"code":"JOB_NOT_FOUND","message":"Cetakan tidak ditemukan"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = raw(c.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        if (c.allow) {
            EXPECT_EQ(r->header("Allow"), c.allow);
        }
    }

    // The upgrade with blanks after the token opens the socket.
    Client ws(port_);
    ASSERT_TRUE(ws.send(upgrade_head("13", bearer + "  ")));
    auto up = ws.read_response(true);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 101);
}

// A tablet that only polls the job status route (or uploads) shows online
// for the presence window after each request, as one with the socket does.
TEST_F(TabletAnswers, AnyAuthenticatedRequestMarksTheTabletOnline) {
    auto seen = [&] {
        auto st = state_->state.lock();
        for (const auto& d : (*st)->devices)
            if (d.device_id == "tab-1") return d.last_seen_ms;
        return std::int64_t{-1};
    };
    auto forget = [&] {
        auto st = state_->state.lock();
        for (auto& d : (*st)->devices) d.last_seen_ms = 0;
    };
    const auto now = [] { return static_cast<std::int64_t>(now_ms()); };

    forget();
    ASSERT_FALSE(device_online(now(), seen()));
    auto r = request(port_, "GET", "/v1/jobs/unknown", {{"Authorization", "Bearer " + token_}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << "even a job that is not there";
    EXPECT_TRUE(device_online(now(), seen()));
    EXPECT_FALSE(device_online(seen() + kDeviceOnlineMs + 1, seen())) << "online only for the window";

    forget();
    r = request(port_, "GET", "/v1/jobs/unknown", {{"Authorization", "Bearer " + std::string(64, 'a')}});
    EXPECT_EQ(r->status, 401);
    EXPECT_FALSE(device_online(now(), seen())) << "a refused token marks nobody";
    EXPECT_EQ(request(port_, "GET", "/v1/status")->status, 200);
    EXPECT_FALSE(device_online(now(), seen())) << "the status route has no token";
}

// A tablet the operator removed pairs again as a new tablet: the cap of 200
// and the limit of new tablets per address apply to it.
TEST_F(TabletAnswers, ARemovedTabletPairsAgainAsANewOne) {
    NewTabletBook book;
    auto from = [&](std::uint8_t host, const std::string& id) {
        http::Request q;
        q.method = "POST";
        q.peer = http::PeerAddress::v4(192, 168, 7, host, 40000);
        q.body = R"({"deviceId":")" + id + R"(","deviceName":"Booth"})";
        return register_device(*state_, book, q);
    };
    // Ten new tablets from one address, then one of them removed.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(from(30, "n" + std::to_string(i)).status, 200u);
    ASSERT_TRUE(revoke_device(*state_, "n3"));
    EXPECT_EQ(from(30, "n3").status, 429u) << "the address limit counts it";
    EXPECT_EQ(from(31, "n3").status, 200u) << "from another address it pairs";

    // 200 paired, then one removed and another paired in its place.
    {
        auto db = state_->db.lock();
        for (int i = 11; i < 200; ++i)
            ASSERT_TRUE(upsert_device_row(***db, "f" + std::to_string(i), "Booth", "hash", "192.168.2.1",
                                          LinkKind::Wifi, 0));
    }
    ASSERT_TRUE(revoke_device(*state_, "n5"));
    ASSERT_EQ(from(32, "other").status, 200u);
    auto full = from(33, "n5");
    EXPECT_EQ(full.status, 409u) << "the cap counts it";
    EXPECT_THAT(full.body, ::testing::HasSubstr("TOO_MANY_DEVICES"));
    EXPECT_EQ(from(33, "n6").status, 200u) << "a paired tablet still pairs again when full";
}

// A body declared over 51,380,224 bytes is refused as multipart; with
// printing switched off a stored photo answers canceled on every resend,
// also once printing is on again.
TEST_F(TabletAnswers, UploadBodyLimitAndResendsOfAPhotoStoredWithPrintingOff) {
    Client big(port_);
    ASSERT_TRUE(big.send("POST /v1/jobs HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                         "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                         "\r\nContent-Length: 51380225\r\n\r\n"));
    auto r = big.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"code":"MULTIPART_INVALID","message":"Error parsing `multipart/form-data` request"})");

    (*state_->state.lock())->auto_print = false;
    const std::string body = upload_body("stored-only");
    r = upload(body);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    EXPECT_EQ(job_from_json(r->body)->state, JobState::Canceled);
    for (bool printing : {false, true}) {
        (*state_->state.lock())->auto_print = printing;
        r = upload(body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << "printing " << printing;
        EXPECT_EQ(job_from_json(r->body)->state, JobState::Canceled) << "printing " << printing;
    }
}
