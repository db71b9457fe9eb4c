#include "server/events_socket.h"

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>
#include <unordered_map>

#include "base/crypto.h"
#include "base/memory_give_back.h"
#include "base/thread_pool.h"
#include "base/time.h"
#include "json/json.h"
#include "server/api_error.h"
#include "server/auth.h"
#include "http/router.h"
#include "server/status.h"
#include "state/app_state.h"
#include "state/device_store.h"
#include "state/devices.h"

namespace kestrova {

namespace {

using Clock = std::chrono::steady_clock;

http::Response refusal(unsigned status, const char* text) { return http::Response::text(status, text); }

// Whether a comma-separated list of tokens holds `token` (ASCII case
// ignored). Reading stops at the first thing that is not a token, a comma or
// a blank, as the websocket layer's own reading does.
bool token_list_has(std::string_view list, std::string_view token) {
    auto is_tchar = [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    };
    bool need_comma = false;
    std::size_t i = 0;
    while (i < list.size()) {
        unsigned char c = static_cast<unsigned char>(list[i]);
        if (c == ' ' || c == '\t') {
            ++i;
        } else if (c == ',') {
            need_comma = false;
            ++i;
        } else if (is_tchar(c) && !need_comma) {
            std::size_t start = i;
            while (i < list.size() && is_tchar(static_cast<unsigned char>(list[i]))) ++i;
            if (http::iequals(list.substr(start, i - start), token)) return true;
            need_comma = true;
        } else {
            return false;
        }
    }
    return false;
}

// Whether a key is 16 bytes in base64: 22 digits of the alphabet and "==".
bool is_websocket_key(std::string_view key) {
    if (key.size() != 24 || key.substr(22) != "==") return false;
    return std::all_of(key.begin(), key.begin() + 22, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
    });
}

// The websocket checks, before anything of the device is looked at. They
// hold the request to everything the websocket layer asks of a handshake, so
// an upgrade accepted here is not refused by it after the device's session
// has been claimed.
std::optional<http::Response> upgrade_refusal(const http::Request& req) {
    if (req.method != "GET") return refusal(405, "Request method must be `GET`");
    const std::string* connection = req.header("Connection");
    if (!connection || !is_valid_utf8(*connection) || !token_list_has(*connection, "upgrade"))
        return refusal(400, "Connection header did not include 'upgrade'");
    const std::string* upgrade = req.header("Upgrade");
    if (!upgrade || !http::iequals(*upgrade, "websocket"))
        return refusal(400, "`Upgrade` header did not include 'websocket'");
    const std::string* key = req.header("Sec-WebSocket-Key");
    if (!key) return refusal(400, "`Sec-WebSocket-Key` header missing");
    if (!is_websocket_key(*key)) return refusal(400, "`Sec-WebSocket-Key` header is not 16 bytes in base64");
    const std::string* version = req.header("Sec-WebSocket-Version");
    if (!version || *version != "13") return refusal(400, "`Sec-WebSocket-Version` header did not include '13'");
    // An HTTP/1.0 connection cannot be switched to another protocol.
    if (req.version < 11)
        return refusal(426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    if (!req.header("Host")) return refusal(400, "`Host` header missing");
    return std::nullopt;
}

void write_sorted(json::Writer& w, const json::Value& v) {
    using T = json::Value::Type;
    switch (v.type) {
    case T::Null: w.null(); break;
    case T::Bool: w.value(v.boolean); break;
    case T::Int: w.value(v.int_value); break;
    case T::UInt: w.value(v.uint_value); break;
    case T::Float: w.value(v.float_value); break;
    case T::String: w.value(v.string); break;
    case T::Array:
        w.begin_array();
        for (const auto& item : v.items) write_sorted(w, item);
        w.end_array();
        break;
    case T::Object: {
        std::vector<const json::Member*> members;
        for (const auto& m : v.members) members.push_back(&m);
        // Byte order of the keys (char_traits compares as unsigned bytes).
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
        w.begin_object();
        for (const auto* m : members) {
            w.key(m->key);
            write_sorted(w, m->value);
        }
        w.end_object();
        break;
    }
    }
}

// The device's session entry, claimed when the upgrade is accepted and before
// the 101 answer is written: a tablet's newer socket can only be asked for
// after the older one's answer arrived, so claims follow the tablet's order
// however the handshakes' completions are scheduled.
//
// The entry goes back only to a session that opened and still lives. A
// handshake that never opens (the client went away before the 101 was
// written) and still owns the entry hands it to the newest earlier claim of
// the device whose session is open and has not ended, passing over
// handshakes that failed or are still under way; with none, the device is
// left without a session. A handshake passed over that opens later takes the
// entry back from the earlier session it displaced. Once open, a session
// never gives the entry back: when it ends, the device has no live session,
// as after any reconnect.
//
// A tablet paired again makes every claim made with a token that is no
// longer its own superseded: such a claim never takes the entry, and its
// session ends at its next tick or frame.
struct Claim {
    enum class Phase { pending, open, gone };
    std::string session_id = uuid_v4();
    const AppState* state = nullptr;
    std::string device_id;
    std::string token_hash;  // of the token the upgrade was made with
    Phase phase = Phase::pending;
    bool superseded = false;
    // The claim this one displaced, while that one had not ended: where the
    // entry may go back to. Dropped once this one opens.
    std::shared_ptr<Claim> previous;
    ~Claim();
};

// The claims by session id, to find the claim behind a device's entry. A
// leaf lock, taken inside the state lock or alone. A claim's own members
// change only under the state lock.
class ClaimBook {
public:
    void add(const std::shared_ptr<Claim>& claim) {
        std::lock_guard g(mutex_);
        by_session_[claim->session_id] = claim;
    }
    std::shared_ptr<Claim> find(const std::string& session_id) {
        std::lock_guard g(mutex_);
        auto it = by_session_.find(session_id);
        return it == by_session_.end() ? nullptr : it->second.lock();
    }
    // The claims of a device that are still held somewhere.
    std::vector<std::shared_ptr<Claim>> of_device(const AppState& state, const std::string& device_id) {
        std::lock_guard g(mutex_);
        std::vector<std::shared_ptr<Claim>> out;
        for (const auto& [id, weak] : by_session_)
            if (auto c = weak.lock(); c && c->state == &state && c->device_id == device_id) out.push_back(std::move(c));
        return out;
    }
    void remove(const std::string& session_id) {
        std::lock_guard g(mutex_);
        auto it = by_session_.find(session_id);
        if (it != by_session_.end() && it->second.expired()) by_session_.erase(it);
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<Claim>> by_session_;
};

// Never destroyed: a session that outlives the end of the program's static
// objects may still drop its claim.
ClaimBook& claim_book() {
    static ClaimBook* book = new ClaimBook;
    return *book;
}

Claim::~Claim() { claim_book().remove(session_id); }

// One tablet's session. Every callback runs on the socket's executor; the
// mutex only guards against a socket that would not serialise them.
class EventsSession : public std::enable_shared_from_this<EventsSession> {
public:
    EventsSession(std::shared_ptr<http::WebSocket> socket, AppState& state, std::string device_id,
                  std::shared_ptr<Claim> claim, std::string peer_ip)
        : socket_(std::move(socket)),
          state_(state),
          device_id_(std::move(device_id)),
          peer_ip_(std::move(peer_ip)),
          session_id_(claim->session_id),
          claim_(std::move(claim)) {}

    // The session already owns the device's entry (claimed at the upgrade).
    void start() {
        touch_device_presence(state_, device_id_, session_id_, peer_ip_);
        {
            std::lock_guard g(mutex_);
            started_ = last_activity_ = Clock::now();
        }
        // The socket keeps its callbacks for as long as it lives, and the
        // session keeps the socket: the callbacks hold the session weakly, so
        // the two never keep each other alive. The pending tick or send holds it.
        std::weak_ptr<EventsSession> weak = shared_from_this();
        socket_->start(
            [weak](http::WebSocket::FrameKind) {
                if (auto self = weak.lock()) self->on_frame();
            },
            [weak](std::string) {
                if (auto self = weak.lock()) self->end(true);
            });
        // The ticker's first tick falls at the start and sends nothing: the
        // first message goes out one period later.
        schedule_tick();
    }

private:
    void schedule_tick() {
        std::shared_ptr<http::WebSocket> socket;
        Clock::duration delay;
        {
            std::lock_guard g(mutex_);
            if (ended_) return;
            socket = socket_;
            // The next step of the 5 s grid counted from the start; steps
            // missed while a send was slow are skipped, never caught up.
            auto now = Clock::now();
            auto steps = (now - started_) / events::kPeriod + 1;
            delay = started_ + steps * events::kPeriod - now;
        }
        auto self = shared_from_this();
        socket->after(std::chrono::duration_cast<std::chrono::milliseconds>(delay) + std::chrono::milliseconds(1),
                      [self] { self->on_tick(); });
    }

    void on_frame() {
        if (is_ended()) return;
        if (!touch_device_presence(state_, device_id_, session_id_, peer_ip_)) return end(true);
        std::lock_guard g(mutex_);
        last_activity_ = Clock::now();
    }

    void on_tick() {
        bool idle;
        {
            std::lock_guard g(mutex_);
            if (ended_) return;
            idle = Clock::now() - last_activity_ > events::kIdleLimit;
        }
        if (idle || !still_live()) return end(true);

        auto text = shared_events_message(state_);
        if (!text) return end(false);  // poisoned since the check: no clean-up possible
        auto self = shared_from_this();
        std::shared_ptr<http::WebSocket> socket;
        {
            std::lock_guard g(mutex_);
            if (ended_) return;
            socket = socket_;
        }
        socket->send_text(std::move(*text), events::kSendLimit, [self](bool ok) {
            if (!ok) return self->end(true);
            self->schedule_tick();
        });
    }

    // Whether this is still the device's live session, the device is still
    // paired and its token is still the one the session opened with. A
    // revoked device has left the paired devices and a device paired again
    // has a new token: either way the socket ends at this tick, as the token
    // no longer answers anywhere else.
    bool still_live() {
        auto st = state_.state.lock();
        if (!st) return false;
        const MemoryState& m = **st;
        if (claim_->superseded) return false;
        auto entry = m.event_sessions.find(device_id_);
        if (entry == m.event_sessions.end() || entry->second != session_id_) return false;
        return std::any_of(m.devices.begin(), m.devices.end(),
                           [&](const PairedDevice& d) { return d.device_id == device_id_; });
    }

    bool is_ended() {
        std::lock_guard g(mutex_);
        return ended_;
    }

    void end(bool clean_up) {
        std::shared_ptr<http::WebSocket> socket;
        {
            std::lock_guard g(mutex_);
            if (ended_) return;
            ended_ = true;
            socket = std::move(socket_);
        }
        if (clean_up) {
            if (auto st = state_.state.lock()) {
                MemoryState& m = **st;
                claim_->phase = Claim::Phase::gone;
                auto entry = m.event_sessions.find(device_id_);
                if (entry != m.event_sessions.end() && entry->second == session_id_) {
                    m.event_sessions.erase(entry);
                    auto d = std::find_if(m.devices.begin(), m.devices.end(),
                                          [&](const PairedDevice& p) { return p.device_id == device_id_; });
                    if (d != m.devices.end()) {
                        d->online = false;
                        // Just past the online window, so the device shows offline from now on.
                        d->last_seen_ms = std::min<std::int64_t>(d->last_seen_ms, std::int64_t(now_ms()) - 15001);
                    }
                }
            }
        }
        if (socket) socket->close();
    }

    std::mutex mutex_;
    std::shared_ptr<http::WebSocket> socket_;
    AppState& state_;
    const std::string device_id_;
    const std::string peer_ip_;
    const std::string session_id_;
    const std::shared_ptr<Claim> claim_;
    Clock::time_point started_{};
    Clock::time_point last_activity_{};
    bool ended_ = false;
};

// The one thread that writes the status messages. What writing one takes
// (the jobs copied from the state, the text) comes from the allocator's pool
// of the thread that writes it, and a pool keeps much of what it once held:
// written on whichever server thread ticked, every message would leave some
// in another pool. Written here, the next message reuses what the last one
// freed. The caller waits for the message, as it would for writing it
// itself.
ThreadPool& message_writer() {
    // Never destroyed, like its thread: a tick may come while the program's
    // static objects end.
    static ThreadPool* writer = new ThreadPool(1);
    return *writer;
}

template <class Fn>
auto on_message_writer(Fn fn) -> decltype(fn()) {
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    message_writer().post([task] { (*task)(); });
    return result.get();
}

}  // namespace

std::string sort_json_keys(std::string_view json_text) {
    auto v = json::parse(json_text);
    if (!v) return std::string(json_text);
    std::string out;
    out.reserve(json_text.size());
    json::Writer w(out);
    write_sorted(w, *v);
    return out;
}

EventsMessage take_events_message(const MemoryState& mem, Guarded<TabletJobsText>* cache) {
    EventsMessage m;
    m.config_rev = mem.config_rev;
    m.jobs_revision = mem.jobs.revision();
    if (cache) {
        if (auto c = cache->lock(); c && (*c)->text && (*c)->revision == m.jobs_revision) m.jobs_text = (*c)->text;
    }
    if (!m.jobs_text) {
        for (const auto& job : mem.jobs)
            if (!is_terminal(job.state)) m.jobs.push_back(job);
    }
    m.printers = mem.roles;
    for (auto& b : m.printers) b.port = device_uri_for_tablets(b.port);  // no user name or password to tablets
    Readiness r = compute_readiness(mem);
    m.readiness = std::move(r.text);
    m.readiness_note = std::move(r.note);
    return m;
}

http::SharedText write_events_pieces(const EventsMessage& message, Guarded<TabletJobsText>* cache) {
    // The records are written in their own forms, then put in key order at
    // every depth; the message's own keys are written in that order.
    std::shared_ptr<const std::string> jobs = message.jobs_text;
    if (!jobs) {
        // Each job is put in key order on its own: the parsed form of one job
        // is small, where that of the whole array would take many times the
        // text's size on the writing thread. The text is given room for the
        // previous revision's size and a little more, so it is seldom grown.
        std::string records;
        if (cache) {
            if (auto c = cache->lock(); c && (*c)->text) records.reserve((*c)->text->size() + (*c)->text->size() / 16);
        }
        records.push_back('[');
        std::string one;
        for (const auto& job : message.jobs) {
            one.clear();
            json::Writer w(one);
            write_job(w, job);
            if (records.size() > 1) records.push_back(',');
            records += sort_json_keys(one);
        }
        records.push_back(']');
        // Written anew at each change of the queue, on whichever thread
        // ticks: once the last socket has sent it, what it took goes back to
        // the system.
        jobs = share_giving_back(std::move(records));
        if (cache) {
            // The queue's revision only grows: an older text never replaces a newer one.
            if (auto c = cache->lock(); c && (!(*c)->text || (*c)->revision < message.jobs_revision)) {
                (*c)->revision = message.jobs_revision;
                (*c)->text = jobs;
            }
        }
    }
    std::string printers;
    {
        json::Writer w(printers);
        w.begin_array();
        for (const auto& binding : message.printers) write_tablet_role_binding(w, binding);
        w.end_array();
    }
    // Written whole with an empty array in the jobs' place, then cut there.
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.member("configRev", message.config_rev);
    w.key("jobs");
    const std::size_t at = out.size();
    w.raw("[]");
    w.key("printers").raw(sort_json_keys(printers));
    w.member("readiness", message.readiness);
    w.member("readinessNote", message.readiness_note);
    w.member("type", "status");
    w.end_object();
    return {std::make_shared<const std::string>(out.substr(0, at)), std::move(jobs),
            std::make_shared<const std::string>(out.substr(at + 2))};
}

std::string write_events_message(const EventsMessage& message, Guarded<TabletJobsText>* cache) {
    const http::SharedText pieces = write_events_pieces(message, cache);
    std::string out;
    out.reserve(pieces[0]->size() + pieces[1]->size() + pieces[2]->size());
    for (const auto& piece : pieces) out += *piece;
    return out;
}

std::optional<http::SharedText> shared_events_message(AppState& state) {
    const auto now = std::chrono::steady_clock::now();
    // Held from here to the end: a tick that comes meanwhile waits for this
    // one's message rather than writing its own.
    auto cached = state.tablet_status.lock();
    if (cached && !(*cached)->pieces.empty() && now - (*cached)->checked_at < events::kRecheck)
        return (*cached)->pieces;
    std::optional<http::SharedText> written = on_message_writer([&]() -> std::optional<http::SharedText> {
        EventsMessage message;
        {
            auto st = state.state.lock();
            if (!st) return std::nullopt;
            message = take_events_message(**st, &state.tablet_jobs);
        }
        return write_events_pieces(message, &state.tablet_jobs);
    });
    if (!written) return std::nullopt;
    http::SharedText pieces = std::move(*written);
    if (!cached) return pieces;  // poisoned: this tick's own message
    TabletStatusText& c = **cached;
    c.checked_at = now;
    // Unchanged (the same jobs' text, as the queue's revision did not move,
    // and the same members around it): the bytes the other sockets may still
    // be sending go out again.
    if (c.pieces.size() == 3 && c.pieces[1] == pieces[1] && *c.pieces[0] == *pieces[0] && *c.pieces[2] == *pieces[2])
        return c.pieces;
    c.pieces = pieces;
    return pieces;
}

void supersede_device_sessions(AppState& state, const std::string& device_id) {
    // Held to the end: the token read here stays the device's while the
    // sessions are marked, and a handshake checks its token under this lock.
    auto db = state.db.lock();
    std::optional<std::string> current;
    if (db) {
        if (auto found = paired_device_token_hash(***db, device_id)) current = std::move(*found);
    }
    auto st = state.state.lock();
    if (!st) return;
    for (const auto& claim : claim_book().of_device(state, device_id))
        if (!current || claim->token_hash != *current) claim->superseded = true;
    auto& sessions = (*st)->event_sessions;
    auto entry = sessions.find(device_id);
    if (entry == sessions.end()) return;
    auto owner = claim_book().find(entry->second);
    if (!owner || owner->superseded) sessions.erase(entry);
}

bool touch_device_presence(AppState& state, const std::string& device_id, const std::string& session_id,
                           const std::string& peer_ip) {
    auto st = state.state.lock();
    if (!st) return false;
    MemoryState& m = **st;
    auto entry = m.event_sessions.find(device_id);
    if (entry == m.event_sessions.end() || entry->second != session_id) return false;
    return mark_device_seen(m, device_id, peer_ip, LinkKind::Wifi);
}

namespace {

class SessionClaim {
public:
    SessionClaim(AppState& state, std::string device_id, std::string token_hash)
        : state_(state), device_id_(std::move(device_id)) {
        claim_ = std::make_shared<Claim>();
        claim_->state = &state_;
        claim_->device_id = device_id_;
        claim_->token_hash = std::move(token_hash);
        claim_book().add(claim_);
        if (auto st = state_.state.lock()) {
            auto [entry, added] = (*st)->event_sessions.try_emplace(device_id_, claim_->session_id);
            if (added) return;
            auto displaced = claim_book().find(entry->second);
            if (displaced && displaced->phase != Claim::Phase::gone && !displaced->superseded)
                claim_->previous = std::move(displaced);
            entry->second = claim_->session_id;
        }
    }
    SessionClaim(const SessionClaim&) = delete;
    SessionClaim& operator=(const SessionClaim&) = delete;
    ~SessionClaim() {
        if (opened_) return;
        if (auto st = state_.state.lock()) {
            claim_->phase = Claim::Phase::gone;
            auto& sessions = (*st)->event_sessions;
            auto entry = sessions.find(device_id_);
            if (entry == sessions.end() || entry->second != claim_->session_id) return;
            const Claim* back = claim_->previous.get();
            while (back && (back->phase != Claim::Phase::open || back->superseded)) back = back->previous.get();
            if (back) entry->second = back->session_id;
            else sessions.erase(entry);
        }
    }

    void open(std::shared_ptr<http::WebSocket> socket, std::string peer_ip) {
        opened_ = true;
        if (auto st = state_.state.lock()) {
            claim_->phase = Claim::Phase::open;
            // Made with a token replaced since: the session opens without the
            // entry and ends at its first tick or frame.
            if (!claim_->superseded) {
                auto [entry, added] = (*st)->event_sessions.try_emplace(device_id_, claim_->session_id);
                if (!added && entry->second != claim_->session_id && displaced(entry->second))
                    entry->second = claim_->session_id;
            }
            claim_->previous.reset();
        }
        std::make_shared<EventsSession>(std::move(socket), state_, device_id_, claim_, std::move(peer_ip))->start();
    }

private:
    // Whether the entry's session is one this claim displaced (an earlier one).
    bool displaced(const std::string& session_id) const {
        for (const Claim* c = claim_->previous.get(); c; c = c->previous.get())
            if (c->session_id == session_id) return true;
        return false;
    }

    AppState& state_;
    const std::string device_id_;
    std::shared_ptr<Claim> claim_;
    bool opened_ = false;
};

}  // namespace

http::UpgradeAnswer events_upgrade(AppState& state, const http::Request& request) {
    http::UpgradeAnswer answer;
    if (auto refused = upgrade_refusal(request)) {
        answer.refusal = std::move(refused);
        return answer;
    }
    // The token is checked and the claim made under one hold of the database
    // lock: a registration that replaces the token stores it before or after
    // both, so it finds the claim to supersede or the token refused.
    auto token = bearer_token(request.header("Authorization"));
    if (!token) {
        answer.refusal = api_error_response(std::move(token.error()));
        return answer;
    }
    std::shared_ptr<SessionClaim> claim;
    {
        auto db = state.db.lock();
        if (!db) {
            answer.refusal = api_error_response(internal_error(db.error()));
            return answer;
        }
        auto device = authenticate_device(***db, request);
        if (!device) {
            answer.refusal = api_error_response(std::move(device.error()));
            return answer;
        }
        claim = std::make_shared<SessionClaim>(state, std::move(*device), token_hash(*token));
    }
    answer.on_open = [claim, peer_ip = request.peer.ip_text()](std::shared_ptr<http::WebSocket> socket) mutable {
        claim->open(std::move(socket), std::move(peer_ip));
    };
    return answer;
}

}  // namespace kestrova
