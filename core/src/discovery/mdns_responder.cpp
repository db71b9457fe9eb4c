/*
 * Checks DNS-SD service records and registers them with the Avahi daemon through a client that
 * runs on Avahi's threaded poll. start() creates the poll and the client, then starts the poll
 * thread. register_service() holds the poll lock while it works: the first call creates one entry
 * group for the host's address records, and every call adds one entry group for its service. Avahi
 * callbacks run on the poll thread and write into Impl's mutex-guarded event list and `ended`
 * flag, which take_events() and ended() read from the owner's thread. The destructor stops the
 * poll thread before it frees the groups, the client and the poll.
 */
#include "discovery/mdns_responder.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <utility>

namespace kestrova {

namespace {

// Every failure in this file is reported as the library's text for an Avahi error code, never as
// the bare number.
std::string error_text(int code) { return avahi_strerror(code); }

// Only one trailing dot is removed, so "local.." becomes "local.".
std::string without_final_dot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// "_x._tcp.local." → ("_x._tcp", "local"); a type without a domain keeps an empty one.
std::pair<std::string, std::string> split_type(const std::string& full) {
    // Trace: "_kestrova-ast._tcp.local." loses its dot, "._tcp" is found at 13, end is 18, t[18]
    // is '.', and the result is ("_kestrova-ast._tcp", "local"). "._tcp" is tried before "._udp".
    std::string t = without_final_dot(full);
    for (const char* proto : {"._tcp", "._udp"}) {
        auto at = t.find(proto);
        if (at == std::string::npos) continue;
        // 5 is the length of "._tcp" and "._udp". A match followed by any character other than '.'
        // or the end falls through to the next protocol.
        auto end = at + 5;
        if (end == t.size()) return {t, ""};
        if (t[end] == '.') return {t.substr(0, end), t.substr(end + 1)};
    }
    return {t, ""};
}

// A key must be non-empty printable ASCII without '=', because '=' separates the key from the
// value in the TXT string.
bool valid_txt_key(const std::string& key) {
    if (key.empty()) return false;
    for (unsigned char c : key)
        if (c < 0x20 || c > 0x7e || c == '=') return false;
    return true;
}

}  // namespace

std::expected<MdnsServiceRecord, std::string> make_mdns_record(const std::string& full_type,
                                                               const std::string& instance,
                                                               const std::string& host_name,
                                                               const std::vector<std::string>& ipv4_addresses,
                                                               std::uint16_t port,
                                                               std::map<std::string, std::string> txt) {
    // The checks run in a fixed order: instance, type, domain, host, port, addresses, TXT. Only
    // the first refusal is reported.
    MdnsServiceRecord r;
    std::tie(r.type, r.domain) = split_type(full_type);
    r.instance = instance;
    r.host = without_final_dot(host_name);
    r.port = port;
    if (!avahi_is_valid_service_name(r.instance.c_str())) return std::unexpected(error_text(AVAHI_ERR_INVALID_SERVICE_NAME));
    if (!avahi_is_valid_service_type_generic(r.type.c_str()))
        return std::unexpected(error_text(AVAHI_ERR_INVALID_SERVICE_TYPE));
    // An empty domain is not checked here; register_service() then passes null, so the daemon uses
    // its default domain.
    if (!r.domain.empty() && !avahi_is_valid_domain_name(r.domain.c_str()))
        return std::unexpected(error_text(AVAHI_ERR_INVALID_DOMAIN_NAME));
    if (r.host.empty() || !avahi_is_valid_domain_name(r.host.c_str()))
        return std::unexpected(error_text(AVAHI_ERR_INVALID_HOST_NAME));
    if (port == 0) return std::unexpected(error_text(AVAHI_ERR_INVALID_PORT));
    // Each address must parse as IPv4, and order is kept. An empty list passes.
    for (const auto& a : ipv4_addresses) {
        AvahiAddress parsed;
        if (!avahi_address_parse(a.c_str(), AVAHI_PROTO_INET, &parsed))
            return std::unexpected(error_text(AVAHI_ERR_INVALID_ADDRESS));
        r.addresses.push_back(a);
    }
    for (const auto& [k, v] : txt) {
        // One TXT string is "key=value" behind a length byte.
        if (!valid_txt_key(k) || k.size() + 1 + v.size() > 255) return std::unexpected(error_text(AVAHI_ERR_INVALID_KEY));
    }
    r.txt = std::move(txt);
    return r;
}

// Holds the Avahi handles together with the queue the callbacks fill for the owner's thread.
struct MdnsResponder::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* host_group = nullptr;
    std::vector<AvahiEntryGroup*> service_groups;

    // Written by the responder's callbacks (on its own thread), read by the handle's owner.
    std::mutex mutex;
    std::vector<MdnsEvent> events;
    // Tells the daemon's first registering state apart from a later one that resets our records.
    bool running_once = false;
    bool ended = false;

    void push(MdnsEvent e) {
        std::lock_guard g(mutex);
        events.push_back(std::move(e));
    }

    // Runs on the poll thread while the owner may be reading the queue, so it takes the mutex
    // itself.
    static void on_client(AvahiClient* c, AvahiClientState s, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        std::lock_guard g(self->mutex);
        switch (s) {
        case AVAHI_CLIENT_S_RUNNING:
            self->running_once = true;
            break;
        case AVAHI_CLIENT_S_REGISTERING:
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon re-establishes its own host name and resets every
            // client's records; ours have to be registered afresh.
            if (self->running_once) self->ended = true;
            break;
        case AVAHI_CLIENT_FAILURE:
            self->ended = true;
            // push_back is called directly because push() would lock the mutex that is already
            // held, and std::mutex is not recursive.
            self->events.push_back({MdnsEvent::Kind::Error, error_text(avahi_client_errno(c))});
            break;
        default:
            break;
        }
    }

    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState s, void* userdata) {
        auto* self = static_cast<Impl*>(userdata);
        switch (s) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            // Only a service counts as announced; the address records are their support.
            if (g != self->host_group) self->push({MdnsEvent::Kind::Announced, {}});
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            self->push({MdnsEvent::Kind::Error, error_text(AVAHI_ERR_COLLISION)});
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            self->push({MdnsEvent::Kind::Error, error_text(avahi_client_errno(avahi_entry_group_get_client(g)))});
            break;
        default:
            break;
        }
    }

    // Holds the responder thread's lock for calls made from another thread.
    struct PollLock {
        // Makes the Avahi calls of register_service() and unregister_all() wait while the poll
        // thread is working on the client.
        AvahiThreadedPoll* p;
        explicit PollLock(AvahiThreadedPoll* poll) : p(poll) { avahi_threaded_poll_lock(p); }
        ~PollLock() { avahi_threaded_poll_unlock(p); }
    };

    // Freeing an entry group withdraws its records. Clearing the list and nulling host_group lets
    // a later call start over without freeing anything twice.
    void free_groups() {
        for (auto* g : service_groups) avahi_entry_group_free(g);
        service_groups.clear();
        if (host_group) avahi_entry_group_free(host_group);
        host_group = nullptr;
    }
};

MdnsResponder::MdnsResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Each failure frees what was already created, in reverse order. The Impl pointer given as
// callback userdata stays valid after the unique_ptr moves into the handle, because the object
// itself does not move.
std::expected<std::unique_ptr<MdnsResponder>, std::string> MdnsResponder::start() {
    auto impl = std::make_unique<Impl>();
    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) return std::unexpected(error_text(AVAHI_ERR_NO_MEMORY));
    int err = 0;
    impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll), AvahiClientFlags(0), &Impl::on_client,
                                    impl.get(), &err);
    if (!impl->client) {
        avahi_threaded_poll_free(impl->poll);
        return std::unexpected(error_text(err));
    }
    // The poll thread starts only once the client exists, so callbacks never see a null client.
    if (avahi_threaded_poll_start(impl->poll) < 0) {
        avahi_client_free(impl->client);
        avahi_threaded_poll_free(impl->poll);
        return std::unexpected(error_text(AVAHI_ERR_OS));
    }
    return std::unique_ptr<MdnsResponder>(new MdnsResponder(std::move(impl)));
}

MdnsResponder::~MdnsResponder() {
    // Stop the responder thread first: afterwards nothing else touches the client.
    avahi_threaded_poll_stop(impl_->poll);
    // The groups are freed before the client they belong to.
    impl_->free_groups();
    avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
}

std::expected<void, std::string> MdnsResponder::register_service(const MdnsServiceRecord& record) {
    // The lock is held for the whole call, so no callback runs while a group is half-built.
    Impl::PollLock lock(impl_->poll);
    Impl& s = *impl_;

    // Only the first call registers addresses. Later calls reuse the host group and ignore their
    // record's addresses.
    if (!s.host_group) {
        AvahiEntryGroup* g = avahi_entry_group_new(s.client, &Impl::on_group, &s);
        if (!g) return std::unexpected(error_text(avahi_client_errno(s.client)));
        s.host_group = g;
        for (const auto& a : record.addresses) {
            AvahiAddress addr;
            if (!avahi_address_parse(a.c_str(), AVAHI_PROTO_INET, &addr))
                return std::unexpected(error_text(AVAHI_ERR_INVALID_ADDRESS));
            // No reverse record: the daemon already answers for the
            // addresses of its own interfaces, and a second PTR would collide.
            int rc = avahi_entry_group_add_address(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                                   record.host.c_str(), &addr);
            if (rc < 0) return std::unexpected(error_text(rc));
        }
        if (int rc = avahi_entry_group_commit(g); rc < 0) return std::unexpected(error_text(rc));
    }

    // A null list is Avahi's empty list, so a record without TXT pairs still registers.
    AvahiStringList* txt = nullptr;
    for (const auto& [k, v] : record.txt) txt = avahi_string_list_add_pair(txt, k.c_str(), v.c_str());

    AvahiEntryGroup* g = avahi_entry_group_new(s.client, &Impl::on_group, &s);
    if (!g) {
        avahi_string_list_free(txt);
        return std::unexpected(error_text(avahi_client_errno(s.client)));
    }
    int rc = avahi_entry_group_add_service_strlst(g, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                  record.instance.c_str(), record.type.c_str(),
                                                  record.domain.empty() ? nullptr : record.domain.c_str(),
                                                  record.host.c_str(), record.port, txt);
    avahi_string_list_free(txt);
    // The commit runs only after a successful add. On any failure the new group is freed, and only
    // committed groups are kept for withdrawal.
    if (rc >= 0) rc = avahi_entry_group_commit(g);
    if (rc < 0) {
        avahi_entry_group_free(g);
        return std::unexpected(error_text(rc));
    }
    s.service_groups.push_back(g);
    return {};
}

void MdnsResponder::unregister_all() {
    // After this, the next register_service() builds a fresh host group.
    Impl::PollLock lock(impl_->poll);
    impl_->free_groups();
}

std::vector<MdnsEvent> MdnsResponder::take_events() {
    std::lock_guard g(impl_->mutex);
    // The queue is left empty, and events keep their arrival order.
    return std::exchange(impl_->events, {});
}

bool MdnsResponder::ended() {
    std::lock_guard g(impl_->mutex);
    // Nothing in this file clears the flag once it is set, so the owner has to start a new
    // responder.
    return impl_->ended;
}

}  // namespace kestrova
