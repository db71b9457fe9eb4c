#pragma once
// The mDNS announcer: keeps this assistant's two DNS-SD services registered
// with the system's mDNS responder while the HTTP server is serving and there
// is an address to announce, withdraws them otherwise, refreshes the local
// address list in the state, and reports what happened in the discovery
// status (`mdns`, `mdnsDetail`).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "discovery/mdns_responder.h"
#include "state/app_state.h"

namespace kestrova {

// Both service types, in registration order.
inline constexpr const char* kMdnsServiceTypes[] = {"_kestrova-ast._tcp.local.", "_kestrova-assistant._tcp.local."};

// "Kestrova Assistant (3f2a9c1e)": the first 8 characters of the assistant id.
std::string mdns_instance_name(const std::string& assistant_id);
// "kestrova-3f2a9c1e.local.": the first 8 ASCII letters and digits of the id,
// lower-cased; "kestrova-assistant.local." when it has none.
std::string mdns_host_name(const std::string& assistant_id);
// The TXT properties: assistantId, protocol, name (the host name, or
// "kestrova-assistant" when it cannot be read).
std::map<std::string, std::string> mdns_txt(const std::string& assistant_id, std::uint16_t protocol_version);

// One service record of one type for the given addresses.
std::expected<MdnsServiceRecord, std::string> build_mdns_service(const std::string& type, const std::string& assistant_id,
                                                                 std::uint16_t protocol_version, std::uint16_t port,
                                                                 const std::vector<std::string>& addresses);

void set_mdns_status(AppState& state, DiscoveryState value, const std::string& detail);
void set_mdns_retrying(AppState& state, std::string detail);

class MdnsAnnouncer {
public:
    using AddressSource = std::function<std::vector<LinkAddress>()>;

    // `addresses` lists the local addresses at each pass (local_addresses
    // unless a test gives its own).
    explicit MdnsAnnouncer(AppState& state, AddressSource addresses = nullptr);
    // Withdraws whatever is registered.
    ~MdnsAnnouncer();
    MdnsAnnouncer(const MdnsAnnouncer&) = delete;
    MdnsAnnouncer& operator=(const MdnsAnnouncer&) = delete;

    // One pass; answers how long to sleep before the next one.
    std::chrono::seconds pass();

    // Whether records are registered with a running responder now.
    bool announcing() const { return responder_ != nullptr; }

private:
    void withdraw();
    void drain();

    AppState& state_;
    AddressSource addresses_;
    std::unique_ptr<MdnsResponder> responder_;
    std::vector<std::string> announced_;
    int pause_ = 2;
};

// The thread body started at start-up; never returns.
[[noreturn]] void mdns_thread(AppState& state);

}  // namespace kestrova
