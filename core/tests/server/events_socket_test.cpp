#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "allocation_peak.h"
#include "base/crypto.h"
#include "base/memory_give_back.h"
#include "base/time.h"
#include "json/json.h"
#include "server/auth.h"
#include "server/events_socket.h"
#include "server_fixture.h"
#include "state/device_store.h"

using namespace kestrova;
using namespace std::chrono_literals;
using kestrova::testing::Client;
using kestrova::testing::eventually;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using Clock = std::chrono::steady_clock;

// The keys of the JSON object `text` (or of the object at `path` inside it), in text order.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> out;
    for (const auto& m : v.members) out.push_back(m.key);
    return out;
}

bool sorted_everywhere(const json::Value& v) {
    if (v.type == json::Value::Type::Object) {
        auto k = keys_of(v);
        if (!std::is_sorted(k.begin(), k.end())) return false;
        for (const auto& m : v.members)
            if (!sorted_everywhere(m.value)) return false;
    }
    for (const auto& item : v.items)
        if (!sorted_everywhere(item)) return false;
    return true;
}

Job job(const char* id, JobState state) {
    Job j;
    j.id = id;
    j.client_job_id = std::string("c-") + id;
    j.state = state;
    j.frame_w_mm = std::numeric_limits<double>::quiet_NaN();
    j.warnings = {"w"};
    return j;
}

RoleBinding binding(Role role, bool attention) {
    RoleBinding b;
    b.role = role;
    b.device_name = "Photo_Q";
    b.display_name = "Photo Q";
    if (attention) b.attention = PrinterAttention{"paused", "Dijeda"};
    return b;
}

// ---- a small websocket client over the tests' raw HTTP client ----------------

struct Frame {
    int opcode = -1;  // -1: connection closed or nothing arrived in time
    std::string payload;
    bool fin = false;
};

// One masked client frame; `fin` false leaves the message open for a
// continuation frame (opcode 0).
std::string frame_bytes(int opcode, const std::string& payload, bool fin = true) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    if (payload.size() < 126) {
        f += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() < 65536) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>((payload.size() >> 8) & 0xff);
        f += static_cast<char>(payload.size() & 0xff);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
}

// Reads one frame from the server (unmasked); opcode -1 when the socket ends first.
Frame read_frame(Client& c) {
    if (!c.read_at_least(2)) return {};
    auto& b = c.pending();
    int opcode = static_cast<unsigned char>(b[0]) & 0x0f;
    std::size_t len = static_cast<unsigned char>(b[1]) & 0x7f;
    std::size_t head = 2;
    if (len == 126) {
        if (!c.read_at_least(4)) return {};
        len = (std::size_t(static_cast<unsigned char>(b[2])) << 8) | static_cast<unsigned char>(b[3]);
        head = 4;
    } else if (len == 127) {
        if (!c.read_at_least(10)) return {};
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(b[i]);
        head = 10;
    }
    if (!c.read_at_least(head + len)) return {};
    Frame f{opcode, b.substr(head, len), (static_cast<unsigned char>(b[0]) & 0x80) != 0};
    b.erase(0, head + len);
    return f;
}

std::string upgrade_request(const std::string& token, const std::string& extra = "") {
    std::string r =
        "GET /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + extra;
    if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
    return r + "\r\n";
}

class EventsSocketTest : public kestrova::testing::ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        if (HasFatalFailure()) return;
        start({}, [this](http::Router& r) {
            if (r.match("GET", "/v1/events").result != http::Router::Match::Result::found)
                r.add("GET", "/v1/events",
                      http::Upgrade{[&s = *state_](const http::Request& q) { return events_upgrade(s, q); }});
        });
    }

    // A paired device with a fresh token, in the database and in memory.
    std::string pair(const std::string& device_id) {
        std::string token = sha256_hex(device_id + "-token");
        {
            auto db = state_->db.lock();
            auto r = (**db)->run(
                "INSERT INTO devices(device_id, name, token_hash, last_ip, link, last_seen_ms, revoked_at_ms) "
                "VALUES(?1, ?2, ?3, '10.0.0.9', '\"wifi\"', 0, NULL)",
                device_id, "Tablet " + device_id, token_hash(token));
            EXPECT_TRUE(r) << (r ? "" : r.error());
        }
        auto st = state_->state.lock();
        (*st)->devices.push_back(PairedDevice{device_id, "Tablet " + device_id, "10.0.0.9", LinkKind::Ethernet, false, 0});
        return token;
    }

    // Pairs a tablet through the registration route (again, when it is
    // paired): its new token.
    std::string register_tablet(const std::string& device_id) {
        auto r = kestrova::testing::request(port_, "POST", "/v1/devices/register",
                                            {{"Content-Type", "application/json"}},
                                            R"({"deviceId":")" + device_id + R"(","deviceName":"Booth"})");
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
        auto v = json::parse(r ? r->body : "");
        return v && v->find("token") ? v->find("token")->string : "";
    }

    PairedDevice device(const std::string& id) {
        auto st = state_->state.lock();
        for (const auto& d : (*st)->devices)
            if (d.device_id == id) return d;
        return {};
    }

    // Connects and upgrades; null when the answer is not 101.
    std::unique_ptr<Client> open(const std::string& token) {
        auto c = std::make_unique<Client>(port_, 30s);
        if (!c->connected() || !c->send(upgrade_request(token))) return nullptr;
        auto r = c->read_response(true);
        if (!r || r->status != 101) return nullptr;
        return c;
    }
};

}  // namespace

TEST(EventsMessage, KeysSortedAtEveryDepthUnfinishedJobsInListOrder) {
    MemoryState m;
    m.config_rev = 9;
    m.server.serving = true;
    m.jobs = {job("a", JobState::Queued), job("b", JobState::Completed), job("c", JobState::WaitingPrinter),
              job("d", JobState::Canceled), job("e", JobState::SpoolerAccepted)};
    m.roles = {binding(Role::Main, true)};

    std::string text = write_events_message(take_events_message(m));
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(text, sort_json_keys(text)) << "compact and already in order";
    EXPECT_TRUE(sorted_everywhere(*v)) << text;
    EXPECT_THAT(keys_of(*v), ElementsAre("configRev", "jobs", "printers", "readiness", "readinessNote", "type"));
    EXPECT_EQ(v->find("type")->string, "status");
    EXPECT_EQ(v->find("configRev")->int_value, 9);

    std::vector<std::string> ids;
    for (const auto& j : v->find("jobs")->items) ids.push_back(j.find("id")->string);
    EXPECT_THAT(ids, ElementsAre("a", "c", "e"));
    const auto& first = v->find("jobs")->items[0];
    EXPECT_EQ(keys_of(first).front(), "bytes");
    EXPECT_EQ(keys_of(first).back(), "warnings");
    EXPECT_TRUE(first.find("frameWMm")->is_null()) << "a float that is not finite is null";
    EXPECT_EQ(first.find("timeline"), nullptr) << "the job form's own omissions stay";

    const auto& printer = v->find("printers")->items.at(0);
    EXPECT_EQ(keys_of(printer).front(), "attention");
    EXPECT_EQ(keys_of(printer).back(), "updatedAtMs");
    EXPECT_EQ(v->find("readiness")->string, "waitingPrinter");
    EXPECT_EQ(v->find("readinessNote")->string, "Photo Q: Dijeda");

    // The console's record of stopped jobs stays out of what tablets read.
    m.roles[0].attention =
        PrinterAttention{"jobStopped", "Cetakan 7 dihentikan CUPS", StoppedJobs{StoppedJobRoute::Here, {7}, {}}};
    std::string stopped = write_events_message(take_events_message(m));
    EXPECT_NE(stopped.find(R"("code":"jobStopped")"), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find("\"stopped\""), std::string::npos) << stopped;
}

TEST(EventsMessage, TheJobsTextIsWrittenOncePerQueueChangeAndFollowsEveryChange) {
    MemoryState m;
    m.server.serving = true;
    m.jobs = {job("a", JobState::Queued), job("b", JobState::Completed)};
    Guarded<TabletJobsText> cache{"tablet jobs poisoned"};
    auto ids_sent = [&] {
        auto v = json::parse(write_events_message(take_events_message(m, &cache), &cache));
        std::vector<std::string> ids;
        for (const auto& j : v->find("jobs")->items) ids.push_back(j.find("id")->string);
        return ids;
    };

    const std::string uncached = write_events_message(take_events_message(m));
    EXPECT_EQ(write_events_message(take_events_message(m, &cache), &cache), uncached);
    EventsMessage idle = take_events_message(m, &cache);
    EXPECT_TRUE(idle.jobs.empty()) << "an unchanged queue is not copied again";
    ASSERT_TRUE(idle.jobs_text);
    EXPECT_EQ(write_events_message(idle, &cache), uncached);

    m.jobs.edit()[0].state = JobState::Completed;
    EXPECT_THAT(ids_sent(), ElementsAre());
    m.jobs.push_back(job("c", JobState::WaitingPrinter));
    EXPECT_THAT(ids_sent(), ElementsAre("c"));

    // A slower tick that copied an older queue does not put its text back.
    EventsMessage older = take_events_message(m);
    older.jobs_revision -= 1;
    older.jobs = {job("old", JobState::Queued)};
    write_events_message(older, &cache);
    EXPECT_THAT(ids_sent(), ElementsAre("c"));
}

// A queue whose jobs' text is over the size that asks for a give-back.
MemoryState large_queue() {
    MemoryState m;
    m.server.serving = true;
    std::vector<Job> jobs;
    for (int i = 0; i < 3000; ++i) {
        const std::string id = "job-" + std::to_string(i);
        Job j = job(id.c_str(), i % 10 == 0 ? JobState::Completed : JobState::Queued);
        j.event_name = "Pernikahan Sari & Adi, aula " + std::to_string(i);
        j.sha256 = std::string(64, 'b');
        j.timeline = JobTimeline{1200, 340, std::nullopt, std::nullopt};
        jobs.push_back(std::move(j));
    }
    m.jobs = std::move(jobs);
    return m;
}

TEST(EventsMessage, WritingTheJobsTextHoldsLittleMoreThanTheText) {
    if (!kestrova::testing::AllocationPeak::counts()) GTEST_SKIP() << "a sanitizer's runtime owns operator new here";
    const MemoryState m = large_queue();
    const EventsMessage message = take_events_message(m);
    std::size_t text = 0, peak = 0;
    {
        kestrova::testing::AllocationPeak counted;
        text = write_events_pieces(message)[1]->size();
        peak = counted.peak();
    }
    // A whole-array parse to put the keys in order held over ten times the text.
    EXPECT_LT(peak, 4 * text) << "held at most " << peak << " bytes for a text of " << text;
}

TEST_F(EventsSocketTest, ATickLeavesTheWritingOfTheMessageToOneThread) {
    if (!kestrova::testing::AllocationPeak::counts()) GTEST_SKIP() << "a sanitizer's runtime owns operator new here";
    {
        auto st = state_->state.lock();
        (*st)->jobs = std::vector<Job>(large_queue().jobs);
    }
    std::optional<http::SharedText> pieces;
    std::size_t peak = 0;
    {
        kestrova::testing::AllocationPeak counted;
        pieces = shared_events_message(*state_);
        peak = counted.peak();
    }
    ASSERT_TRUE(pieces);
    // Written on the ticking thread, what writing it took would stay with that
    // thread's pool of the allocator, a pool for every server thread.
    EXPECT_LT(peak, (*pieces)[1]->size() / 4) << "the ticking thread held " << peak << " bytes";
}

TEST(EventsMessage, AReleasedLargeJobsTextAsksForAGiveBack) {
    const MemoryState m = large_queue();
    Guarded<TabletJobsText> cache{"tablet jobs poisoned"};
    const std::uint64_t before = memory_give_back().asked();
    http::SharedText pieces = write_events_pieces(take_events_message(m, &cache), &cache);
    ASSERT_GE(pieces[1]->size(), MemoryGiveBack::kLargeBlock);
    EXPECT_EQ(write_events_pieces(take_events_message(m, &cache), &cache)[1], pieces[1])
        << "the same revision is not written again";
    // The socket's message gone, the cache still holds the text.
    pieces.clear();
    EXPECT_EQ(memory_give_back().asked(), before);
    // A newer revision replaces it in the cache: nothing holds it any more.
    MemoryState changed = large_queue();
    changed.jobs.edit();
    ASSERT_GT(changed.jobs.revision(), m.jobs.revision());
    write_events_pieces(take_events_message(changed, &cache), &cache);
    EXPECT_EQ(memory_give_back().asked(), before + 1);
}

TEST(EventsMessage, ReadinessAndItsNote) {
    struct Case {
        bool auto_print;
        std::vector<RoleBinding> roles;
        std::string readiness;
        std::optional<std::string> note;
    } cases[] = {
        {true, {}, "waitingPrinter", "Belum ada printer yang dipilih di Kestrova Assistant."},
        {false,
         {},
         "ready",
         "Mode simpan saja: foto dari tablet disimpan di komputer ini dan tidak dicetak (Cetak otomatis dimatikan)."},
        {true, {binding(Role::Second, false)}, "ready", std::nullopt},
    };
    for (const auto& c : cases) {
        MemoryState m;
        m.server.serving = true;
        m.auto_print = c.auto_print;
        m.roles = c.roles;
        auto v = json::parse(write_events_message(take_events_message(m)));
        ASSERT_TRUE(v);
        EXPECT_EQ(v->find("readiness")->string, c.readiness);
        const json::Value* note = v->find("readinessNote");
        ASSERT_NE(note, nullptr) << "the note key is always present";
        if (c.note)
            EXPECT_EQ(note->string, *c.note);
        else
            EXPECT_TRUE(note->is_null());
        EXPECT_EQ(v->find("printers")->items.size(), c.roles.size());
    }
}

TEST(EventsMessage, SortJsonKeysByBytesKeepingArrays) {
    EXPECT_EQ(sort_json_keys(R"({"b":1,"a":{"z":[3,{"y":1,"x":2}],"Z":null},"\u00e9":true})"),
              R"({"a":{"Z":null,"z":[3,{"x":2,"y":1}]},"b":1,"é":true})");
    EXPECT_EQ(sort_json_keys(R"({"w":100.0,"v":-2.5,"u":18446744073709551615})"),
              R"({"u":18446744073709551615,"v":-2.5,"w":100.0})");
}

TEST(EventsPresence, TouchNeedsTheLiveSessionAndAPairedDevice) {
    AppState state;
    {
        auto st = state.state.lock();
        (*st)->devices = {PairedDevice{"t1", "Tablet 1", "", LinkKind::Ethernet, false, 0}};
        (*st)->event_sessions = {{"t1", "s1"}, {"gone", "s9"}};
    }
    EXPECT_FALSE(touch_device_presence(state, "t1", "s0", "192.168.1.7")) << "another session's id";
    EXPECT_FALSE(touch_device_presence(state, "t2", "s1", "192.168.1.7")) << "no entry";
    EXPECT_FALSE(touch_device_presence(state, "gone", "s9", "192.168.1.7")) << "not paired (revoked)";
    EXPECT_EQ((*state.state.lock())->devices[0].last_ip, "");

    auto before = std::int64_t(now_ms());
    EXPECT_TRUE(touch_device_presence(state, "t1", "s1", "192.168.1.7"));
    auto d = (*state.state.lock())->devices[0];
    EXPECT_EQ(d.last_ip, "192.168.1.7");
    EXPECT_EQ(d.link, LinkKind::Wifi);
    EXPECT_TRUE(d.online);
    EXPECT_GE(d.last_seen_ms, before);

    state.state.poison();
    EXPECT_FALSE(touch_device_presence(state, "t1", "s1", "192.168.1.7"));
}

TEST_F(EventsSocketTest, UpgradeChecksComeBeforeTheToken) {
    std::string token = pair("t1");
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        std::string request;
        int status;
        std::string body;  // for ApiError answers, the code
    } cases[] = {
        {"GET /v1/events HTTP/1.1\r\nHost: x\r\n\r\n", 400, "Connection header did not include 'upgrade'"},
        {"GET /v1/events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", 400,
         "`Upgrade` header did not include 'websocket'"},
        {"GET /v1/events HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n",
         400, "`Sec-WebSocket-Key` header missing"},
        {"GET /v1/events HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n" + key +
             "Sec-WebSocket-Version: 8\r\n\r\n",
         400, "`Sec-WebSocket-Version` header did not include '13'"},
        {"GET /v1/events HTTP/1.0\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + key +
             "Sec-WebSocket-Version: 13\r\n\r\n",
         426, "WebSocket request couldn't be upgraded since no upgrade state was present"},
        {upgrade_request(""), 401, "AUTH_REQUIRED"},
        {upgrade_request(std::string(64, 'f')), 401, "TOKEN_INVALID"},
    };
    for (const auto& c : cases) {
        Client client(port_);
        ASSERT_TRUE(client.send(c.request));
        auto r = client.read_response();
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->status, c.status) << c.request;
        if (c.status == 401) {
            EXPECT_EQ(r->header("Content-Type"), "application/json");
            EXPECT_NE(r->body.find("\"code\":\"" + c.body + "\""), std::string::npos) << r->body;
        } else {
            EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(r->body, c.body);
        }
    }

    // HEAD is refused before the route, as any method the route lacks is,
    // with the methods that work, and without a body.
    Client head(port_);
    ASSERT_TRUE(head.send("HEAD /v1/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto hr = head.read_response(true);
    ASSERT_TRUE(hr);
    EXPECT_EQ(hr->status, 405);
    EXPECT_EQ(hr->header("Allow"), "GET");
    EXPECT_EQ(hr->header("Content-Length"), "0");
    EXPECT_FALSE(head.closed_by_peer(300ms)) << "no body bytes follow";
    EXPECT_TRUE(head.pending().empty());

    // Capitals, a Connection list and offered subprotocols are all fine;
    // no subprotocol is chosen.
    Client ok(port_);
    ASSERT_TRUE(ok.send(upgrade_request(token, "Sec-WebSocket-Protocol: chat, superchat\r\n")));
    auto up = ok.read_response(true);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->status, 101);
    EXPECT_EQ(up->header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    EXPECT_FALSE(up->header("Sec-WebSocket-Protocol"));
    EXPECT_TRUE(eventually([&] { return device("t1").online; }, 2s));
    EXPECT_EQ(device("t1").last_ip, "127.0.0.1");
    EXPECT_EQ(device("t1").link, LinkKind::Wifi);
}

// A silent tablet gets the messages at 5, 10 and 15 s and is dropped at the
// 20 s tick; one that pings every 10 s stays.
TEST_F(EventsSocketTest, FirstMessageAfterAPeriodIdleDropAndPingsKeepItOpen) {
    std::string silent_token = pair("silent");
    std::string pinging_token = pair("pinging");
    {
        auto st = state_->state.lock();
        (*st)->jobs = {job("j1", JobState::Queued), job("j2", JobState::Completed)};
    }

    std::vector<double> silent_frames;
    double silent_closed_at = -1;
    auto silent = open(silent_token);
    ASSERT_TRUE(silent);
    auto t0 = Clock::now();
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    std::string first_text;
    std::thread reader([&] {
        for (;;) {
            Frame f = read_frame(*silent);
            if (f.opcode < 0) {
                silent_closed_at = since();
                return;
            }
            if (f.opcode == 1) {
                if (first_text.empty()) first_text = f.payload;
                silent_frames.push_back(since());
            }
        }
    });

    auto pinging = open(pinging_token);
    ASSERT_TRUE(pinging);
    auto p0 = Clock::now();
    std::vector<double> pinging_frames;
    std::int64_t seen_before_ping = 0;
    for (int ping = 1; std::chrono::duration<double>(Clock::now() - p0).count() < 27;) {
        Frame f = read_frame(*pinging);
        ASSERT_GE(f.opcode, 0) << "the pinging tablet was dropped";
        double at = std::chrono::duration<double>(Clock::now() - p0).count();
        if (f.opcode == 1) pinging_frames.push_back(at);
        if (at > 10.0 * ping) {
            seen_before_ping = device("pinging").last_seen_ms;
            ASSERT_TRUE(pinging->send(frame_bytes(0x9, "p")));
            ++ping;
            EXPECT_TRUE(eventually([&] { return device("pinging").last_seen_ms > seen_before_ping; }, 1s))
                << "a ping refreshes the presence";
        }
    }
    reader.join();

    ASSERT_FALSE(silent_frames.empty());
    EXPECT_GE(silent_frames[0], 4.5);
    EXPECT_LE(silent_frames[0], 6.5);
    EXPECT_EQ(silent_frames.size(), 3u) << "messages at 5, 10 and 15 s";
    EXPECT_GE(silent_closed_at, 19.0);
    EXPECT_LE(silent_closed_at, 22.0);
    auto gone = device("silent");
    EXPECT_FALSE(gone.online);
    EXPECT_LE(gone.last_seen_ms, std::int64_t(now_ms()) - 15001);

    ASSERT_FALSE(pinging_frames.empty());
    EXPECT_GE(pinging_frames[0], 4.5);
    EXPECT_LE(pinging_frames[0], 6.5);
    EXPECT_GE(pinging_frames.size(), 5u);
    for (std::size_t i = 1; i < pinging_frames.size(); ++i)
        EXPECT_NEAR(pinging_frames[i] - pinging_frames[i - 1], 5.0, 0.5);
    EXPECT_TRUE(device("pinging").online);

    auto v = json::parse(first_text);
    ASSERT_TRUE(v) << first_text;
    ASSERT_EQ(v->find("jobs")->items.size(), 1u);
    EXPECT_EQ(v->find("jobs")->items[0].find("id")->string, "j1");
}

// A newer session of the same device takes over; a revoked device is cut
// off at the next tick; a close frame ends a session at once.
TEST_F(EventsSocketTest, TakeOverRevocationAndCloseFrame) {
    std::string t1 = pair("t1");
    std::string t2 = pair("t2");
    // All three open well inside the first 5 s tick of the oldest, so every
    // session's first tick sees the take-over and the revocation.
    auto older = open(t1);
    ASSERT_TRUE(older);
    auto newer = open(t1);
    ASSERT_TRUE(newer);
    auto revoked = open(t2);
    ASSERT_TRUE(revoked);
    {
        // What the console's revoke command does to the in-memory list.
        auto st = state_->state.lock();
        std::erase_if((*st)->devices, [](const PairedDevice& d) { return d.device_id == "t2"; });
    }

    EXPECT_EQ(read_frame(*older).opcode, -1) << "the older session ends at its first tick, without a message";
    EXPECT_EQ(read_frame(*revoked).opcode, -1) << "the revoked device is cut off at its first tick";
    EXPECT_EQ(read_frame(*newer).opcode, 1);
    EXPECT_TRUE(device("t1").online) << "the older session's end leaves the newer one's presence";
    {
        auto st = state_->state.lock();
        EXPECT_EQ((*st)->event_sessions.count("t1"), 1u);
        EXPECT_EQ((*st)->event_sessions.count("t2"), 0u);
    }

    // The tablet closes: the socket answers the close and the tablet hangs up.
    ASSERT_TRUE(newer->send(frame_bytes(0x8, std::string("\x03\xe8", 2))));
    EXPECT_EQ(read_frame(*newer).opcode, 0x8);
    newer.reset();
    EXPECT_TRUE(eventually([&] { return !device("t1").online; }, 5s));
    EXPECT_LE(device("t1").last_seen_ms, std::int64_t(now_ms()) - 15001);
    auto st = state_->state.lock();
    EXPECT_THAT((*st)->event_sessions, IsEmpty());
}

// A tablet that pairs again under its device id gets a new token: the socket
// opened with the old one gets no more messages and ends at its first tick
// at the latest, its pings meanwhile keep nothing present, and the new
// token's socket works.
TEST_F(EventsSocketTest, PairingAgainEndsTheSocketOfTheReplacedToken) {
    const std::string first = register_tablet("t1");
    auto replaced = open(first);
    ASSERT_TRUE(replaced);
    const auto opened = Clock::now();
    const std::string second = register_tablet("t1");
    ASSERT_FALSE(second.empty());
    ASSERT_NE(second, first);
    const std::int64_t paired_at = device("t1").last_seen_ms;

    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(replaced->send(frame_bytes(0x9, "p")));
    Frame f = read_frame(*replaced);
    while (f.opcode == 0xA) f = read_frame(*replaced);  // a pong, if one was written
    EXPECT_EQ(f.opcode, -1) << "no status message on the replaced token's socket";
    EXPECT_LT(Clock::now() - opened, 6s) << "closed by its first tick";
    EXPECT_EQ(device("t1").last_seen_ms, paired_at) << "the ping kept nothing present";
    EXPECT_TRUE(device("t1").online) << "as the registration left it";

    auto current = open(second);
    ASSERT_TRUE(current);
    EXPECT_EQ(read_frame(*current).opcode, 1);
    EXPECT_TRUE(device("t1").online);
}

// A tablet's message may be up to 64 KiB, in one frame or several; one byte
// more, however it is framed, closes the socket with 1009 and ends the
// session, and the payload past the header is never kept.
TEST_F(EventsSocketTest, AMessageOver64KiBClosesWith1009) {
    const std::size_t limit = 64 * 1024;
    struct Case {
        const char* name;
        std::vector<std::string> frames;
        bool refused;
    } cases[] = {
        {"text of 64 KiB", {frame_bytes(0x1, std::string(limit, 'a'))}, false},
        {"binary of 64 KiB in two frames",
         {frame_bytes(0x2, std::string(limit / 2, 'b'), false), frame_bytes(0x0, std::string(limit / 2, 'b'))},
         false},
        {"text of 64 KiB and a byte", {frame_bytes(0x1, std::string(limit + 1, 'a'))}, true},
        {"two frames of 40 KiB", {frame_bytes(0x1, std::string(40 * 1024, 'a'), false),
                                  frame_bytes(0x0, std::string(40 * 1024, 'a'))},
         true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "t" + std::to_string(++n);
        auto socket = open(pair(id));
        ASSERT_TRUE(socket);
        for (const auto& f : c.frames) socket->send(f);  // the server may hang up while a refused one is sent
        if (!c.refused) {
            ASSERT_TRUE(socket->send(frame_bytes(0x9, "p")));
            EXPECT_EQ(read_frame(*socket).opcode, 0xA) << "the socket is still open and answers a ping";
            EXPECT_TRUE(device(id).online);
            continue;
        }
        Frame close = read_frame(*socket);
        EXPECT_EQ(close.opcode, 0x8);
        EXPECT_EQ(close.payload.substr(0, 2), std::string("\x03\xf1", 2)) << "close code 1009";
        socket.reset();
        EXPECT_TRUE(eventually([&] { return !device(id).online; }, 5s)) << "the session ended";
        auto st = state_->state.lock();
        EXPECT_EQ((*st)->event_sessions.count(id), 0u);
    }
}

namespace {

// A socket that only records: frames are delivered and ticks run by hand, and
// a send lasts until the test ends it. As a real socket's timer does, a
// pending tick keeps the session until the socket closes (or the test lets
// it go).
struct RecordingSocket : http::WebSocket {
    struct Send {
        http::SharedText text;
        std::function<void(bool)> done;
    };
    std::function<void(FrameKind)> on_frame;
    std::vector<std::function<void()>> pending_ticks;
    std::vector<Send> sends;
    bool closed = false;
    void start(std::function<void(FrameKind)> frame, std::function<void(std::string)>) override {
        on_frame = std::move(frame);
    }
    void send_text(http::SharedText text, std::chrono::milliseconds, std::function<void(bool)> done) override {
        sends.push_back({std::move(text), std::move(done)});
    }
    void after(std::chrono::milliseconds, std::function<void()> fn) override { pending_ticks.push_back(std::move(fn)); }
    void close() override {
        closed = true;
        pending_ticks.clear();
    }
    void run_ticks() {
        auto ticks = std::move(pending_ticks);
        pending_ticks.clear();
        for (auto& t : ticks) t();
    }
    void finish_send(std::size_t i) {
        auto done = std::move(sends.at(i).done);
        done(true);
    }
    void let_go() {
        pending_ticks.clear();
        sends.clear();
    }
};

std::string joined(const http::SharedText& text) {
    std::string out;
    for (const auto& piece : text) out += *piece;
    return out;
}

http::Request upgrade_for(const std::string& token) {
    http::Request q;
    q.method = "GET";
    q.target = q.path = "/v1/events";
    q.headers = {{"Host", "192.168.1.20:47115"},
                 {"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                 {"Sec-WebSocket-Version", "13"},
                 {"Authorization", "Bearer " + token}};
    return q;
}

}  // namespace

// The handshakes' completions may run in any order under load: the session
// whose upgrade was answered last is the live one all the same, and a
// handshake that never opens leaves no session behind.
TEST_F(EventsSocketTest, TheLaterUpgradeOwnsTheDeviceWhateverOrderTheHandshakesComplete) {
    std::string token = pair("t1");
    auto older_answer = events_upgrade(*state_, upgrade_for(token));
    auto newer_answer = events_upgrade(*state_, upgrade_for(token));
    ASSERT_TRUE(older_answer.on_open && newer_answer.on_open);

    auto newer = std::make_shared<RecordingSocket>();
    auto older = std::make_shared<RecordingSocket>();
    newer_answer.on_open(newer);
    older_answer.on_open(older);
    older->on_frame(http::WebSocket::FrameKind::ping);
    newer->on_frame(http::WebSocket::FrameKind::ping);
    EXPECT_TRUE(older->closed) << "the older session gives way at its next frame";
    EXPECT_FALSE(newer->closed);
    EXPECT_TRUE(device("t1").online);

    {
        auto dropped = events_upgrade(*state_, upgrade_for(pair("t2")));
        ASSERT_TRUE(dropped.on_open);
    }  // the handshake failed: its answer is gone without opening
    {
        auto st = state_->state.lock();
        EXPECT_EQ((*st)->event_sessions.count("t1"), 1u);
        EXPECT_EQ((*st)->event_sessions.count("t2"), 0u);
    }
    newer->let_go();
}

// A request that the websocket layer would refuse is refused before the
// device's session is claimed, and a handshake that fails after the claim
// hands the entry back: either way the tablet's working session goes on.
TEST_F(EventsSocketTest, AFailedUpgradeLeavesTheWorkingSessionAlone) {
    std::string token = pair("t1");
    auto working_answer = events_upgrade(*state_, upgrade_for(token));
    ASSERT_TRUE(working_answer.on_open);
    auto working = std::make_shared<RecordingSocket>();
    working_answer.on_open(working);

    auto without = [&](std::string_view name) {
        auto q = upgrade_for(token);
        std::erase_if(q.headers, [&](const http::Header& h) { return h.name == name; });
        return q;
    };
    auto with = [&](std::string name, std::string value) {
        auto q = without(name);
        q.headers.push_back({std::move(name), std::move(value)});
        return q;
    };
    const std::string bad_key = "`Sec-WebSocket-Key` header is not 16 bytes in base64";
    const std::string no_upgrade = "Connection header did not include 'upgrade'";
    struct Case {
        http::Request request;
        std::string body;
    } cases[] = {
        {without("Host"), "`Host` header missing"},
        {with("Connection", "upgraded"), no_upgrade},
        {with("Connection", "keep-alive; Upgrade"), no_upgrade},
        {with("Sec-WebSocket-Key", "c2hvcnQ="), bad_key},
        {with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==A"), bad_key},
        {with("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ*="), bad_key},
        {with("Sec-WebSocket-Key", "dGhl IHNhbXBsZSBub25jZQ="), bad_key},
    };
    for (const auto& c : cases) {
        auto answer = events_upgrade(*state_, c.request);
        ASSERT_TRUE(answer.refusal) << c.body;
        EXPECT_FALSE(answer.on_open);
        EXPECT_EQ(answer.refusal->status, 400u);
        EXPECT_EQ(answer.refusal->body, c.body);
    }
    EXPECT_TRUE(events_upgrade(*state_, with("Connection", "keep-alive , UPGRADE")).on_open)
        << "a list of tokens with blanks and capitals is an upgrade";

    {
        auto dropped = events_upgrade(*state_, upgrade_for(token));
        ASSERT_TRUE(dropped.on_open);
    }  // the client went away during the handshake

    working->on_frame(http::WebSocket::FrameKind::ping);
    EXPECT_FALSE(working->closed) << "the working session still owns the device";
    EXPECT_TRUE(device("t1").online);
    working->let_go();
}

// Abandoned handshakes, in whatever order they fail, never hand the entry to
// one another: the working session keeps it. One still under way when a
// later one fails is passed over, and takes the entry when it opens.
TEST_F(EventsSocketTest, AbandonedHandshakesGiveTheEntryBackOnlyToAnOpenSession) {
    enum class Then { earlier_fails_first, later_fails_first, earlier_opens_after };
    int n = 0;
    for (Then then : {Then::earlier_fails_first, Then::later_fails_first, Then::earlier_opens_after}) {
        SCOPED_TRACE(static_cast<int>(then));
        const std::string id = "t" + std::to_string(++n);
        const std::string token = pair(id);
        auto working = std::make_shared<RecordingSocket>();
        events_upgrade(*state_, upgrade_for(token)).on_open(working);

        auto earlier = std::make_unique<http::UpgradeAnswer>(events_upgrade(*state_, upgrade_for(token)));
        auto later = std::make_unique<http::UpgradeAnswer>(events_upgrade(*state_, upgrade_for(token)));
        ASSERT_TRUE(earlier->on_open && later->on_open);
        if (then == Then::earlier_fails_first) earlier.reset();
        later.reset();
        if (then == Then::later_fails_first) earlier.reset();

        working->on_frame(http::WebSocket::FrameKind::ping);
        EXPECT_FALSE(working->closed) << "the working session still owns the device";
        EXPECT_TRUE(device(id).online);

        if (then == Then::earlier_opens_after) {
            auto opened = std::make_shared<RecordingSocket>();
            earlier->on_open(opened);
            earlier.reset();
            working->on_frame(http::WebSocket::FrameKind::ping);
            opened->on_frame(http::WebSocket::FrameKind::ping);
            EXPECT_TRUE(working->closed) << "the session that opened last owns the device";
            EXPECT_FALSE(opened->closed);
            opened->let_go();
        }
        working->let_go();
    }
}

// A handshake made with a token that is replaced before it opens never takes
// the device: it ends at its first frame or tick, as does the session already
// open with that token, while the new token's session keeps the device.
TEST_F(EventsSocketTest, AHandshakeOfAReplacedTokenNeverTakesTheDevice) {
    const std::string first = register_tablet("t1");
    auto working = std::make_shared<RecordingSocket>();
    events_upgrade(*state_, upgrade_for(first)).on_open(working);
    auto under_way = events_upgrade(*state_, upgrade_for(first));
    ASSERT_TRUE(under_way.on_open);

    const std::string second = register_tablet("t1");
    auto late = std::make_shared<RecordingSocket>();
    under_way.on_open(late);
    late->on_frame(http::WebSocket::FrameKind::ping);
    EXPECT_TRUE(late->closed) << "the late handshake's session ends at its first frame";
    working->run_ticks();
    EXPECT_TRUE(working->closed) << "the open session ends at its next tick";
    EXPECT_TRUE(working->sends.empty());
    EXPECT_EQ((*state_->state.lock())->event_sessions.count("t1"), 0u);

    auto current = std::make_shared<RecordingSocket>();
    events_upgrade(*state_, upgrade_for(second)).on_open(current);
    current->on_frame(http::WebSocket::FrameKind::ping);
    current->run_ticks();
    EXPECT_FALSE(current->closed);
    EXPECT_EQ(current->sends.size(), 1u);
    EXPECT_TRUE(device("t1").online);
    current->let_go();
}

// Two pairings of one tablet overlap (it retried a slow one): the slow one
// stores its token, the retry stores its own and ends the earlier tokens'
// sockets, the tablet opens its socket with the retry's token, and only then
// does the slow pairing end the sessions of the token it replaced. The
// newest token's socket keeps the device and its messages; the first
// token's socket ends all the same.
TEST_F(EventsSocketTest, ALatePairingStepLeavesTheNewestTokensSocketOpen) {
    const std::string first = register_tablet("t1");
    auto replaced = std::make_shared<RecordingSocket>();
    events_upgrade(*state_, upgrade_for(first)).on_open(replaced);
    {
        // The slow pairing stores its token, as registration does.
        auto db = state_->db.lock();
        ASSERT_TRUE(db);
        ASSERT_TRUE(upsert_device_row(***db, "t1", "Booth", token_hash(sha256_hex("slow pairing")), "127.0.0.1",
                                      LinkKind::Wifi, std::int64_t(now_ms())));
    }
    const std::string newest = register_tablet("t1");  // the retry, whole
    ASSERT_FALSE(newest.empty());
    auto current = std::make_shared<RecordingSocket>();
    events_upgrade(*state_, upgrade_for(newest)).on_open(current);

    supersede_device_sessions(*state_, "t1");  // the slow pairing's late step

    current->on_frame(http::WebSocket::FrameKind::ping);
    EXPECT_FALSE(current->closed) << "a frame on the newest token's socket keeps it";
    current->run_ticks();
    EXPECT_FALSE(current->closed) << "its tick sends the status";
    EXPECT_EQ(current->sends.size(), 1u);
    EXPECT_TRUE(device("t1").online);
    EXPECT_EQ((*state_->state.lock())->event_sessions.count("t1"), 1u);
    replaced->run_ticks();
    EXPECT_TRUE(replaced->closed) << "the first token's socket ends at its tick";
    EXPECT_TRUE(replaced->sends.empty());
    replaced->let_go();
    current->let_go();
}

// Every session's tick hands its socket the same pieces, not a copy; a socket
// still sending has no tick pending, so it skips the messages meanwhile and
// sends the current one next. A change shows at the first tick a second
// after the message was last found current.
TEST_F(EventsSocketTest, EverySocketSendsTheSameBytesAndASlowOneSkipsRatherThanQueues) {
    {
        auto st = state_->state.lock();
        (*st)->jobs = {job("j1", JobState::Queued)};
    }
    auto fast = std::make_shared<RecordingSocket>();
    auto slow = std::make_shared<RecordingSocket>();
    events_upgrade(*state_, upgrade_for(pair("fast"))).on_open(fast);
    events_upgrade(*state_, upgrade_for(pair("slow"))).on_open(slow);
    auto ids_in = [](const http::SharedText& text) {
        std::vector<std::string> ids;
        auto v = json::parse(joined(text));
        if (v)
            for (const auto& j : v->find("jobs")->items) ids.push_back(j.find("id")->string);
        return ids;
    };

    fast->run_ticks();
    slow->run_ticks();
    ASSERT_EQ(fast->sends.size(), 1u);
    ASSERT_EQ(slow->sends.size(), 1u);
    const http::SharedText first = fast->sends[0].text;
    ASSERT_EQ(first.size(), slow->sends[0].text.size());
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], slow->sends[0].text[i]) << "piece " << i;
    {
        auto st = state_->state.lock();
        EXPECT_EQ(joined(first), write_events_message(take_events_message(**st)));
    }
    EXPECT_THAT(ids_in(first), ElementsAre("j1"));

    // The fast socket's send ends and it ticks again while the slow one is still sending.
    fast->finish_send(0);
    {
        auto st = state_->state.lock();
        (*st)->jobs.push_back(job("j2", JobState::Queued));
    }
    const auto last_look = (*state_->tablet_status.lock())->checked_at;
    fast->run_ticks();
    // A busy machine can let more than a second pass since the last look; then
    // the tick rightly writes the message anew and there is nothing to check.
    const bool within_a_second = std::chrono::steady_clock::now() - last_look < events::kRecheck;
    ASSERT_EQ(fast->sends.size(), 2u);
    if (within_a_second) {
        EXPECT_EQ(fast->sends[1].text, first) << "within a second of the last look, the same message";
    }
    fast->finish_send(1);
    std::this_thread::sleep_for(events::kRecheck + 100ms);
    fast->run_ticks();
    ASSERT_EQ(fast->sends.size(), 3u);
    EXPECT_THAT(ids_in(fast->sends[2].text), ElementsAre("j1", "j2"));

    EXPECT_TRUE(slow->pending_ticks.empty()) << "no tick while its send lasts";
    EXPECT_EQ(slow->sends.size(), 1u) << "nothing queued behind it";
    slow->finish_send(0);
    ASSERT_EQ(slow->pending_ticks.size(), 1u);
    slow->run_ticks();
    ASSERT_EQ(slow->sends.size(), 2u);
    EXPECT_EQ(slow->sends[1].text, fast->sends[2].text) << "the current message, the same bytes as the other's";

    fast->let_go();
    slow->let_go();
}

// A status message of several hundred KB goes out as one text frame with FIN
// set (no continuation frames), and two tablets read the same bytes.
TEST_F(EventsSocketTest, ALargeStatusMessageIsOneTextFrame) {
    {
        auto st = state_->state.lock();
        std::vector<Job> jobs;
        for (int i = 0; i < 1000; ++i) jobs.push_back(job(("job-" + std::to_string(i)).c_str(), JobState::Queued));
        (*st)->jobs = std::move(jobs);
    }
    std::string expected;
    {
        auto st = state_->state.lock();
        expected = write_events_message(take_events_message(**st));
    }
    ASSERT_GT(expected.size(), 300u * 1024);

    auto a = open(pair("a"));
    auto b = open(pair("b"));
    ASSERT_TRUE(a && b);
    for (auto* c : {a.get(), b.get()}) {
        Frame f = read_frame(*c);
        EXPECT_EQ(f.opcode, 1);
        EXPECT_TRUE(f.fin) << "the whole message in its first frame";
        EXPECT_EQ(f.payload.size(), expected.size());
        EXPECT_TRUE(f.payload == expected) << "the message as written";
    }
}
