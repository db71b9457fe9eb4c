#pragma once
// A small handle on the system's mDNS responder (avahi-daemon, reached over
// the system D-Bus through the Avahi client library).
//
// The announcer drives it with a handful of operations: start, register a
// service record, drain the events the responder reported, withdraw
// everything, release. The responder runs its own thread (an Avahi threaded
// poll); events reach this handle through a small queue.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova {

// One DNS-SD service as it will be registered: instance, type and domain,
// the host name that carries the address records, the port and TXT pairs.
struct MdnsServiceRecord {
    std::string instance;                 // "Kestrova Assistant (3f2a9c1e)"
    std::string type;                     // "_kestrova-ast._tcp"
    std::string domain;                   // "local"
    std::string host;                     // "kestrova-3f2a9c1e.local"
    std::vector<std::string> addresses;   // IPv4, dotted decimal
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;
};

// Checks and assembles one record. The service type and host name may be
// written with the ".local." ending; it is split off here. Answers the
// responder library's own text for the first part it refuses.
std::expected<MdnsServiceRecord, std::string> make_mdns_record(const std::string& full_type,
                                                               const std::string& instance,
                                                               const std::string& host_name,
                                                               const std::vector<std::string>& ipv4_addresses,
                                                               std::uint16_t port,
                                                               std::map<std::string, std::string> txt);

struct MdnsEvent {
    enum class Kind { Announced, Error, Other };
    Kind kind = Kind::Other;
    std::string text;  // the error text for Error
};

class MdnsResponder {
public:
    // Connects to the responder. Fails with its text when the daemon (or the
    // system bus) cannot be reached.
    static std::expected<std::unique_ptr<MdnsResponder>, std::string> start();

    // Release: whatever is still registered is withdrawn and the connection closed.
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // Registers one service record. The host's address records are
    // registered with the first service; later services must name the same
    // host and addresses.
    std::expected<void, std::string> register_service(const MdnsServiceRecord& record);

    // Withdraws every record registered through this handle. Each withdrawal
    // is a call to the daemon answered on the bus; a refusal is ignored.
    void unregister_all();

    // Every event reported since the last call, oldest first; never blocks.
    std::vector<MdnsEvent> take_events();

    // Whether the responder has gone away (daemon stopped, bus lost, or the
    // daemon withdrew our records when its own host name changed).
    bool ended();

    struct Impl;

private:
    explicit MdnsResponder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova
