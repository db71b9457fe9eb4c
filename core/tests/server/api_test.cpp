// Device tokens, registration and the status route: the answers tablets get.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "fixture_routes.h"
#include "json/json.h"
#include "server/api_error.h"
#include "server/auth.h"
#include "server/events_socket.h"
#include "server/registration.h"
#include "server/status.h"
#include "state/device_store.h"
#include "state/devices.h"
#include "state/job_store.h"
#include "server_fixture.h"
#include "support/make_job.h"

using namespace kestrova;
using namespace kestrova::testing;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace {

class Api : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        start({}, [this](http::Router& r) { add_fixture_routes(r, *state_); });
    }

    std::optional<RawResponse> register_as(const std::string& body, const std::string& type = "application/json") {
        return request(port_, "POST", "/v1/devices/register", {{"Content-Type", type}}, body);
    }
    std::string token_of(const RawResponse& r) {
        auto v = json::parse(r.body);
        return v && v->find("token") ? v->find("token")->string : "";
    }
    std::optional<RawResponse> whoami(std::optional<std::string> authorization) {
        std::vector<std::pair<std::string, std::string>> h;
        if (authorization) h.emplace_back("Authorization", *authorization);
        return request(port_, "GET", "/test/whoami", h);
    }
    std::string sql_text(const std::string& q) {
        auto db = state_->db.lock();
        auto st = (**db)->prepare(q);
        if (!st) return "error: " + st.error();
        auto row = st->step();
        if (!row || !*row) return "no row";
        return st->is_null(0) ? "NULL" : st->text(0);
    }
    std::vector<std::string> device_ids() {
        std::vector<std::string> ids;
        for (const auto& d : (*state_->state.lock())->devices) ids.push_back(d.device_id);
        return ids;
    }
};

std::string api_body(const std::string& code, const std::string& message) {
    return R"({"code":")" + code + R"(","message":")" + message + R"("})";
}

}  // namespace

TEST(ApiErrorForm, IsExactlyCodeThenMessageWithUtf8Unescaped) {
    auto r = api_error_response(api_error(403, api_code::kLocalNetworkRequired, "Jaringan — \"lokal\"\n"));
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, "{\"code\":\"LOCAL_NETWORK_REQUIRED\",\"message\":\"Jaringan — \\\"lokal\\\"\\n\"}");
}

TEST(TokenHash, IsSha256OfTheTokenTextInLowercaseHex) {
    std::array<std::uint8_t, 32> zeros{};
    EXPECT_EQ(hex_lower(zeros), std::string(64, '0'));
    std::array<std::uint8_t, 32> ab{0xAB, 0x01};
    EXPECT_THAT(hex_lower(ab), StartsWith("ab01"));
    // Over the 64 characters as sent, not over the 32 bytes they stand for.
    std::string token = hex_lower(ab);
    EXPECT_EQ(token_hash(token), sha256_hex(token));
    EXPECT_NE(token_hash(token), sha256_hex(std::string_view(reinterpret_cast<const char*>(ab.data()), ab.size())));
}

TEST_F(Api, AuthorizationHeaderFormsAndTheirAnswers) {
    auto reg = register_as(R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
    ASSERT_TRUE(reg);
    ASSERT_EQ(reg->status, 200);
    const std::string token = token_of(*reg);
    ASSERT_EQ(token.size(), 64u);
    std::string upper = token;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    const std::string required = api_body("AUTH_REQUIRED", "Token perangkat diperlukan");
    const std::string invalid = api_body("TOKEN_INVALID", "Token perangkat tidak berlaku");
    struct Case {
        const char* name;
        std::optional<std::string> header;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"valid", "Bearer " + token, 200, "tab-1"},
        {"missing", std::nullopt, 401, required},
        {"empty", "", 401, required},
        {"scheme only", "Bearer ", 401, required},
        {"scheme in lower case", "bearer " + token, 401, required},
        {"no scheme", token, 401, required},
        {"scheme without its blank", "Bearer" + token, 401, required},
        {"byte above 0x7E", "Bearer " + token + "\xE9", 401, required},
        {"second blank kept in the token", "Bearer  " + token, 401, invalid},
        {"upper-case hex", "Bearer " + upper, 401, invalid},
        {"unknown token", "Bearer " + std::string(64, 'a'), 401, invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = whoami(c.header);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.body);
        if (c.status == 401) {
            EXPECT_EQ(r->header("Content-Type"), "application/json");
        }
    }

    // Only the first Authorization header counts.
    auto two = request(port_, "GET", "/test/whoami", {{"Authorization", "Basic x"}, {"authorization", "Bearer " + token}});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->status, 401);
    EXPECT_EQ(two->body, required);
    auto lower_name = request(port_, "GET", "/test/whoami", {{"aUTHORIZATION", "Bearer " + token}});
    ASSERT_TRUE(lower_name);
    EXPECT_EQ(lower_name->status, 200);
}

TEST_F(Api, RevokedTokenIsRefusedAndAPoisonedDatabaseIsInternal) {
    auto reg = register_as(R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
    ASSERT_TRUE(reg && reg->status == 200);
    const std::string token = token_of(*reg);
    {
        auto db = state_->db.lock();
        ASSERT_TRUE((**db)->run("UPDATE devices SET revoked_at_ms=1 WHERE device_id='tab-1'"));
    }
    auto revoked = whoami("Bearer " + token);
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->status, 401);
    EXPECT_EQ(revoked->body, api_body("TOKEN_INVALID", "Token perangkat tidak berlaku"));

    state_->db.poison();
    auto poisoned = whoami("Bearer " + token);
    ASSERT_TRUE(poisoned);
    EXPECT_EQ(poisoned->status, 500);
    EXPECT_EQ(poisoned->body, api_body("INTERNAL", "database lock poisoned"));
    // A malformed header is refused before the database is asked.
    auto malformed = whoami("Token x");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 401);

    auto reg_poisoned = register_as(R"({"deviceId":"tab-2","deviceName":"Booth 2"})");
    ASSERT_TRUE(reg_poisoned);
    EXPECT_EQ(reg_poisoned->status, 400);
    EXPECT_EQ(reg_poisoned->body, api_body("DEVICE_INVALID", "database lock poisoned"));
    EXPECT_THAT(device_ids(), ElementsAre("tab-1"));
}

TEST_F(Api, RegistrationIssuesATokenStoredOnlyAsItsHash) {
    auto r = register_as(R"({"deviceName":" Booth 1 ","deviceId":"tab-1","note":[1,2]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    const std::string id = (*state_->state.lock())->assistant_id;
    EXPECT_THAT(r->body, MatchesRegex(R"(\{"assistantId":")" + id + R"(","token":"[0-9a-f]{64}","protocolVersion":1\})"));
    const std::string token = token_of(*r);

    EXPECT_EQ(sql_text("SELECT token_hash FROM devices WHERE device_id='tab-1'"), sha256_hex(token));
    EXPECT_EQ(sql_text("SELECT count(*) FROM devices WHERE token_hash='" + token + "'"), "0");
    EXPECT_EQ(sql_text("SELECT name || '|' || last_ip || '|' || link FROM devices"), " Booth 1 |127.0.0.1|\"wifi\"");
    EXPECT_EQ(sql_text("SELECT revoked_at_ms FROM devices"), "NULL");
    const std::string stored_seen = sql_text("SELECT last_seen_ms FROM devices");  // not under the state lock
    {
        auto mem = state_->state.lock();
        ASSERT_EQ((*mem)->devices.size(), 1u);
        const auto& d = (*mem)->devices[0];
        EXPECT_EQ(d.name, " Booth 1 ");
        EXPECT_EQ(d.last_ip, "127.0.0.1");
        EXPECT_TRUE(d.online);
        EXPECT_EQ(std::to_string(d.last_seen_ms), stored_seen);
    }
    auto who = whoami("Bearer " + token);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->body, "tab-1");
}

TEST_F(Api, RegisteringAgainReplacesTheTokenAndKeepsTheListPosition) {
    ASSERT_EQ(register_as(R"({"deviceId":"tab-1","deviceName":"A"})")->status, 200);
    auto first = register_as(R"({"deviceId":"tab-2","deviceName":"B"})");
    ASSERT_EQ(register_as(R"({"deviceId":"tab-3","deviceName":"C"})")->status, 200);
    auto second = register_as(R"(["tab-2","B2"])");  // the array form
    ASSERT_TRUE(first && second);
    ASSERT_EQ(second->status, 200) << second->body;
    EXPECT_NE(token_of(*first), token_of(*second));
    EXPECT_EQ(whoami("Bearer " + token_of(*first))->status, 401);
    EXPECT_EQ(whoami("Bearer " + token_of(*second))->body, "tab-2");
    EXPECT_THAT(device_ids(), ElementsAre("tab-1", "tab-2", "tab-3"));
    EXPECT_EQ((*state_->state.lock())->devices[1].name, "B2");

    // A revoked device (gone from the list) comes back active, at the end.
    {
        auto db = state_->db.lock();
        ASSERT_TRUE((**db)->run("UPDATE devices SET revoked_at_ms=5 WHERE device_id='tab-1'"));
    }
    std::erase_if((*state_->state.lock())->devices, [](const PairedDevice& d) { return d.device_id == "tab-1"; });
    auto again = register_as(R"({"deviceId":"tab-1","deviceName":"A"})");
    ASSERT_EQ(again->status, 200);
    EXPECT_EQ(whoami("Bearer " + token_of(*again))->body, "tab-1");
    EXPECT_EQ(sql_text("SELECT revoked_at_ms FROM devices WHERE device_id='tab-1'"), "NULL");
    EXPECT_THAT(device_ids(), ElementsAre("tab-2", "tab-3", "tab-1"));
}

TEST_F(Api, RegistrationRefusalsInPlainTextAndAsApiError) {
    struct Case {
        const char* name;
        std::string type, body;
        int status;
        std::string answer_prefix;
    };
    const std::string blank = api_body("DEVICE_INVALID", "Identitas tablet wajib diisi");
    // Bodies padded with blanks to a size; names and ids of a length in
    // characters, each of two bytes.
    auto padded = [](std::string body, std::size_t size) { return body + std::string(size - body.size(), ' '); };
    auto characters = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "\u00e9";
        return s;
    };
    const std::string too_large = "Failed to buffer the request body: length limit exceeded";
    const std::string long_name = api_body("DEVICE_INVALID", "Nama tablet terlalu panjang (paling banyak 100 karakter)");
    const std::string long_id = api_body("DEVICE_INVALID", "ID tablet terlalu panjang (paling banyak 128 karakter)");
    const std::string reserved = api_body(
        "DEVICE_INVALID", "deviceId ini dipakai Assistant untuk cetakan miliknya sendiri; pilih deviceId lain.");
    const Case cases[] = {
        {"not a JSON type", "text/plain", R"({"deviceId":"a","deviceName":"b"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"not JSON", "application/json", "{deviceId", 400, "Failed to parse the request body as JSON: "},
        {"empty body", "application/json", "", 400, "Failed to parse the request body as JSON: "},
        {"missing member", "application/json", R"({"deviceId":"a"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `deviceName`"},
        {"member twice", "application/json", R"({"deviceId":"a","deviceId":"b","deviceName":"c"})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `deviceId`"},
        {"wrong type", "application/json", R"({"deviceId":5,"deviceName":"c"})", 422,
         "Failed to deserialize the JSON body into the target type: invalid type: integer `5`"},
        {"short array", "application/json", R"(["a"])", 422,
         "Failed to deserialize the JSON body into the target type: invalid length 1"},
        {"id of blanks", "application/json", R"({"deviceId":"  \t","deviceName":"b"})", 400, blank},
        {"id of a no-break space", "application/json", R"({"deviceId":"\u00a0\u3000","deviceName":"b"})", 400, blank},
        {"empty name", "application/json", R"({"deviceId":"a","deviceName":""})", 400, blank},
        {"JSON subtype", "application/vnd.kestrova+json; charset=utf-8", R"({"deviceId":"a","deviceName":"b"})", 200,
         R"({"assistantId")"},
        {"body over 64 KiB", "application/json", padded(R"({"deviceId":"big","deviceName":"b"})", 65'537), 413,
         too_large},
        {"body of 64 KiB", "application/json", padded(R"({"deviceId":"edge","deviceName":"b"})", 65'536), 200,
         R"({"assistantId")"},
        {"name over 100 characters", "application/json",
         R"({"deviceId":"n","deviceName":")" + characters(101) + R"("})", 400, long_name},
        {"name of 100 characters", "application/json",
         R"({"deviceId":"n100","deviceName":")" + characters(100) + R"("})", 200, R"({"assistantId")"},
        {"id over 128 characters", "application/json", R"({"deviceId":")" + characters(129) + R"(","deviceName":"b"})",
         400, long_id},
        {"id of 128 characters", "application/json", R"({"deviceId":")" + std::string(128, 'i') + R"(","deviceName":"b"})",
         200, R"({"assistantId")"},
        {"the reprints' id", "application/json", R"({"deviceId":"gallery-reprint","deviceName":"b"})", 400, reserved},
        {"the copy split's id", "application/json", R"(["copy-split","b"])", 400, reserved},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = register_as(c.body, c.type);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_THAT(r->body, StartsWith(c.answer_prefix));
    }

    // A body without a length is held to the same limit.
    Client chunked(port_);
    ASSERT_TRUE(chunked.send("POST /v1/devices/register HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n11000\r\n" +
                             std::string(0x11000, ' ') + "\r\n0\r\n\r\n"));
    auto r = chunked.read_response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, too_large);

    EXPECT_THAT(device_ids(), ElementsAre("a", "edge", "n100", std::string(128, 'i')));
    EXPECT_EQ(sql_text("SELECT count(*) FROM devices"), "4");
}

// A row stored under one of the assistant's own ids before registration
// refused them (a device that paired as one) is no tablet: its token reaches
// nothing, the assistant's jobs stored under that id least of all.
TEST_F(Api, ATokenStoredUnderTheAssistantsOwnIdIsRefused) {
    Job reprint = make_job("j-reprint", JobState::Queued);
    reprint.client_job_id = "reprint-1";
    {
        auto db = state_->db.lock();
        ASSERT_TRUE(insert_job_row(***db, kReprintDeviceId, reprint));
    }
    const std::string invalid = api_body("TOKEN_INVALID", "Token perangkat tidak berlaku");
    for (std::string_view id : kAssistantDeviceIds) {
        SCOPED_TRACE(id);
        const std::string token = sha256_hex(std::string(id) + "-token");
        {
            auto db = state_->db.lock();
            ASSERT_TRUE((**db)->run("INSERT INTO devices(device_id, name, token_hash, last_ip, link, last_seen_ms, "
                                    "revoked_at_ms) VALUES(?1, 'Old', ?2, '10.0.0.9', '\"wifi\"', 0, NULL)",
                                    std::string(id), token_hash(token)));
        }
        auto who = whoami("Bearer " + token);
        ASSERT_TRUE(who);
        EXPECT_EQ(who->status, 401);
        EXPECT_EQ(who->body, invalid);
        auto job = request(port_, "GET", "/v1/jobs/reprint-1", {{"Authorization", "Bearer " + token}});
        ASSERT_TRUE(job);
        EXPECT_EQ(job->status, 401);
        EXPECT_EQ(job->body, invalid);
    }
}

TEST(NewTabletBook, TenNewTabletsPerAddressInAnyTenMinutes) {
    using namespace std::chrono_literals;
    NewTabletBook book;
    const auto t0 = NewTabletBook::Clock::now();
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(book.wait("a", t0 + i * 1s), 0s) << i;
        book.note("a", t0 + i * 1s);
    }
    struct Case {
        std::string address;
        std::chrono::milliseconds at;
        std::chrono::seconds wait;
    } cases[] = {
        {"a", 9s, 591s},        // until the first leaves the window
        {"a", 599'500ms, 1s},   // rounded up
        {"a", 600s, 0s},        // the first has left: nine in the window
        {"b", 9s, 0s},          // another address
    };
    for (const auto& c : cases) EXPECT_EQ(book.wait(c.address, t0 + c.at), c.wait) << c.address << c.at;
    book.note("a", t0 + 600s);
    EXPECT_EQ(book.wait("a", t0 + 600s), 1s) << "the second leaves the window at 601 s";

    // Addresses whose window passed are forgotten; the book never holds more
    // than its cap, and a full book forgets the address that registered
    // least lately, never one that is still waiting.
    book.note("c", t0 + 1300s);
    EXPECT_EQ(book.addresses(), 1u);
    for (int i = 0; i < 9; ++i) book.note("c", t0 + 1300s);
    for (std::size_t i = 1; i < kNewTabletBookAddresses; ++i)
        book.note("x" + std::to_string(i), t0 + 1300s + i * 1ms);
    EXPECT_EQ(book.addresses(), kNewTabletBookAddresses);
    book.note("new", t0 + 1400s);
    EXPECT_EQ(book.addresses(), kNewTabletBookAddresses);
    EXPECT_GT(book.wait("c", t0 + 1400s), 0s);
}

// A new tablet (an id not paired now) is refused past ten from one address in
// ten minutes and past 200 paired tablets; re-pairing is never refused, a
// tablet from another address still pairs, and a refusal writes nothing.
TEST_F(Api, NewTabletsAreBoundedPerAddressAndInAll) {
    auto body = [](const std::string& id) { return R"({"deviceId":")" + id + R"(","deviceName":"Booth"})"; };
    // Over the route: the eleventh from 127.0.0.1 is refused with a wait.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(register_as(body("h" + std::to_string(i)))->status, 200) << i;
    auto eleventh = register_as(body("h10"));
    ASSERT_TRUE(eleventh);
    EXPECT_EQ(eleventh->status, 429);
    EXPECT_EQ(eleventh->body, api_body("TOO_MANY_REGISTRATIONS",
                                       "Terlalu banyak tablet baru dari alamat ini. Coba lagi dalam 10 menit."));
    auto retry = eleventh->header("Retry-After");
    ASSERT_TRUE(retry);
    EXPECT_GE(std::stoi(*retry), 590);
    EXPECT_LE(std::stoi(*retry), 600);
    EXPECT_EQ(register_as(body("h3"))->status, 200) << "a paired tablet pairs again";

    NewTabletBook book;
    auto from = [&](std::uint8_t host, const std::string& id) {
        http::Request q;
        q.method = "POST";
        q.peer = http::PeerAddress::v4(192, 168, 1, host, 40000);
        q.body = body(id);
        return register_device(*state_, book, q);
    };
    for (int i = 0; i < 10; ++i) ASSERT_EQ(from(20, "a" + std::to_string(i)).status, 200u);
    EXPECT_EQ(from(20, "a10").status, 429u);
    EXPECT_EQ(from(21, "b0").status, 200u) << "another address pairs during the flood";
    ASSERT_TRUE(revoke_device(*state_, "a4"));
    EXPECT_EQ(from(20, "a4").status, 429u) << "a revoked tablet is new again";
    EXPECT_EQ(sql_text("SELECT count(*) FROM devices WHERE device_id IN ('h10', 'a10')"), "0");

    // The cap: 200 paired, revoked ones not counted.
    {
        const int paired = std::stoi(sql_text("SELECT count(*) FROM devices WHERE revoked_at_ms IS NULL"));
        auto db = state_->db.lock();
        for (int i = paired; i < 200; ++i)
            ASSERT_TRUE(upsert_device_row(***db, "f" + std::to_string(i), "Booth", "hash", "192.168.2.1",
                                          LinkKind::Wifi, 0));
    }
    const std::string full =
        api_body("TOO_MANY_DEVICES", "Sudah ada 200 tablet terpasang. Cabut tablet yang tidak dipakai, lalu coba lagi.");
    auto refused = from(22, "c0");
    EXPECT_EQ(refused.status, 409u);
    EXPECT_EQ(refused.body, full);
    EXPECT_EQ(from(20, "a1").status, 200u) << "re-pairing is never refused, even when full";
    ASSERT_TRUE(revoke_device(*state_, "a2"));
    EXPECT_EQ(from(22, "c0").status, 200u) << "a revoked tablet's place is free";
    EXPECT_EQ(from(23, "c1").body, full);
    EXPECT_EQ(sql_text("SELECT count(*) FROM devices WHERE revoked_at_ms IS NULL"), "200");
    EXPECT_EQ(sql_text("SELECT count(*) FROM devices WHERE device_id='c1'"), "0");
}

TEST(LocalPeer, OnlyPrivateLoopbackAndLinkLocalAddressesMayRegister) {
    struct Case {
        std::array<std::uint8_t, 4> ip;
        bool local;
    };
    const Case v4[] = {
        {{192, 168, 1, 20}, true}, {{10, 0, 0, 5}, true},    {{172, 31, 255, 254}, true}, {{169, 254, 3, 4}, true},
        {{127, 0, 0, 1}, true},    {{172, 32, 0, 1}, false}, {{172, 15, 0, 1}, false},    {{100, 64, 0, 1}, false},
        {{8, 8, 8, 8}, false},     {{192, 169, 0, 1}, false},
    };
    for (const auto& c : v4) {
        auto p = http::PeerAddress::v4(c.ip[0], c.ip[1], c.ip[2], c.ip[3]);
        EXPECT_EQ(is_local_peer(p), c.local) << p.ip_text();
    }
    auto v6 = [](std::initializer_list<std::uint8_t> head, std::uint8_t last) {
        http::PeerAddress p;
        p.v6 = true;
        std::copy(head.begin(), head.end(), p.bytes.begin());
        p.bytes[15] = last;
        return p;
    };
    EXPECT_TRUE(is_local_peer(v6({0xfe, 0x80}, 1)));
    EXPECT_TRUE(is_local_peer(v6({0xfe, 0xbf}, 1)));
    EXPECT_FALSE(is_local_peer(v6({0xfe, 0xc0}, 1)));
    EXPECT_TRUE(is_local_peer(v6({0xfd, 0x12}, 1)));
    EXPECT_TRUE(is_local_peer(v6({}, 1)));   // ::1
    EXPECT_FALSE(is_local_peer(v6({}, 2)));  // ::2
    // ::ffff:192.168.1.20 is judged as IPv6, so not local.
    EXPECT_FALSE(is_local_peer(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1}, 20)));
}

TEST_F(Api, PeerOutsideTheLocalNetworkIsRefusedAfterTheBodyIsRead) {
    http::Request req;
    req.method = "POST";
    req.peer = http::PeerAddress::v4(8, 8, 8, 8, 5000);
    req.body = R"({"deviceId":"tab-1","deviceName":"Booth"})";
    NewTabletBook book;
    auto r = register_device(*state_, book, req);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.body, api_body("LOCAL_NETWORK_REQUIRED", "Pendaftaran tablet hanya boleh dari jaringan lokal"));
    req.body = "not json";
    EXPECT_EQ(register_device(*state_, book, req).status, 400u);
    EXPECT_EQ(sql_text("SELECT count(*) FROM devices"), "0");
    EXPECT_TRUE(device_ids().empty());
}

// ---- status and readiness -----------------------------------------------------

namespace {

RoleBinding binding(Role role, std::string name, RoleHealth health, std::optional<PrinterAttention> attention = {}) {
    RoleBinding b;
    b.role = role;
    b.device_name = name;
    b.display_name = name;
    b.health = std::move(health);
    b.attention = std::move(attention);
    return b;
}

}  // namespace

TEST(Readiness, FromServingAutoPrintAndTheBindings) {
    const std::string missing = "printer tidak ditemukan di komputer ini — pilih lagi lewat Setelan printer";
    ASSERT_EQ(health_block_reason(RoleHealth::missing()), missing);
    const std::string save_only =
        "Mode simpan saja: foto dari tablet disimpan di komputer ini dan tidak dicetak (Cetak otomatis dimatikan).";
    struct Case {
        const char* name;
        bool serving, auto_print;
        std::vector<RoleBinding> roles;
        std::string text;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {"not serving", false, true, {binding(Role::Main, "A", RoleHealth::ok())}, "unavailable", std::nullopt},
        {"auto print off, nothing bound", true, false, {}, "ready", save_only},
        {"auto print off, blocked printer", true, false, {binding(Role::Main, "A", RoleHealth::missing())}, "ready",
         save_only},
        {"nothing bound", true, true, {}, "waitingPrinter", "Belum ada printer yang dipilih di Kestrova Assistant."},
        {"main missing, second fine",
         true,
         true,
         {binding(Role::Main, "A", RoleHealth::missing()), binding(Role::Second, "B", RoleHealth::ok())},
         "ready",
         std::nullopt},
        {"main missing only", true, true, {binding(Role::Main, "Printer A", RoleHealth::missing())}, "waitingPrinter",
         "Printer A: " + missing},
        {"second paused only",
         true,
         true,
         {binding(Role::Second, "Printer B", RoleHealth::ok(), PrinterAttention{"paused", "Dijeda"})},
         "waitingPrinter",
         "Printer B: Dijeda"},
        {"main preferred for the note",
         true,
         true,
         {binding(Role::Second, "B", RoleHealth::ok(), PrinterAttention{"offline", "Mati"}),
          binding(Role::Main, "A", RoleHealth::devmode_stale("X"))},
         "waitingPrinter",
         "A: " + *health_block_reason(RoleHealth::devmode_stale("X"))},
        {"offline health does not block", true, true, {binding(Role::Main, "A", RoleHealth::offline("x"))}, "ready",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryState mem;
        mem.server.serving = c.serving;
        mem.auto_print = c.auto_print;
        mem.roles = c.roles;
        auto r = compute_readiness(mem);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.note, c.note);
    }
}

TEST(DeviceUriForTablets, LeavesOutUserNameAndPassword) {
    const std::pair<const char*, const char*> cases[] = {
        {"ipp://user:pass@192.168.1.9:631/ipp/print", "ipp://192.168.1.9:631/ipp/print"},
        {"smb://DOMAIN;user:p%40ss@server/Printer", "smb://server/Printer"},
        {"ipps://token@host", "ipps://host"},
        {"socket://10.0.0.7:9100", "socket://10.0.0.7:9100"},
        {"usb://Maker/Model?serial=A1@B2", "usb://Maker/Model?serial=A1@B2"},
        {"file:///tmp/out.pdf", "file:///tmp/out.pdf"},
        {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(device_uri_for_tablets(in), out) << in;
}

TEST(DeviceUriForTablets, EventsMessageCarriesNoCredentialsEither) {
    MemoryState mem;
    mem.roles = {binding(Role::Main, "A", RoleHealth::ok())};
    mem.roles[0].port = "ipp://booth:rahasia@192.168.1.9/ipp/print";
    auto text = write_events_message(take_events_message(mem));
    EXPECT_EQ(text.find("rahasia"), std::string::npos) << text;
    EXPECT_NE(text.find("ipp://192.168.1.9/ipp/print"), std::string::npos) << text;
}

TEST_F(Api, StatusAnswerHasItsMembersInOrder) {
    std::string id;
    {
        auto mem = state_->state.lock();
        id = (*mem)->assistant_id;
        (*mem)->config_rev = 7;
        (*mem)->roles = {binding(Role::Main, "A", RoleHealth::ok())};
        (*mem)->roles[0].settings = "secret bytes";
        (*mem)->roles[0].port = "ipp://booth:rahasia@192.168.1.9:631/ipp/print";
    }
    auto r = request(port_, "GET", "/v1/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    std::string printer;
    {
        auto shown = (*state_->state.lock())->roles[0];
        shown.port = "ipp://192.168.1.9:631/ipp/print";
        json::Writer w(printer);
        write_role_binding(w, shown);
    }
    EXPECT_EQ(r->body.find("rahasia"), std::string::npos);
    EXPECT_EQ(r->body, R"({"assistantId":")" + id + R"(","name":")" + computer_name() +
                           R"(","protocolVersion":1,"appVersion":"0.3.5","configRev":7,"readiness":"ready","printers":[)" +
                           printer + R"(],"transports":["wifi"],"platform":"linux"})");

    // The console's record of stopped jobs is not the tablets': their
    // attention keeps its code and text.
    (*state_->state.lock())->roles[0].attention =
        PrinterAttention{"jobStopped", "Cetakan 7 dihentikan CUPS", StoppedJobs{StoppedJobRoute::Here, {7}, {}}};
    auto stopped = request(port_, "GET", "/v1/status");
    ASSERT_TRUE(stopped);
    EXPECT_THAT(stopped->body, ::testing::HasSubstr(R"("attention":{"code":"jobStopped","message":"Cetakan 7 dihentikan CUPS"})"));
    EXPECT_EQ(stopped->body.find("\"stopped\""), std::string::npos) << stopped->body;

    (*state_->state.lock())->roles.clear();
    auto waiting = request(port_, "GET", "/v1/status");
    EXPECT_THAT(waiting->body, ::testing::HasSubstr(
                                   R"("readiness":"waitingPrinter","readinessNote":"Belum ada printer yang dipilih di Kestrova Assistant.","printers":[])"));
    EXPECT_FALSE(computer_name().empty());
}

TEST_F(Api, PoisonedStateLockIsAnsweredAsAFailure) {
    state_->state.poison();
    auto status = request(port_, "GET", "/v1/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 500);
    EXPECT_EQ(status->body, api_body("INTERNAL", "state poisoned"));

    // The device row is stored, but a tablet that cannot be told the
    // assistant's identity is not told it succeeded; registering again
    // issues a new token.
    auto reg = register_as(R"({"deviceId":"tab-1","deviceName":"Booth 1"})");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->status, 500);
    EXPECT_EQ(reg->body, api_body("INTERNAL", "state poisoned"));
    EXPECT_EQ(sql_text("SELECT device_id FROM devices"), "tab-1");
}
