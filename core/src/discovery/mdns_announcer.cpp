/*
 * Keeps an mDNS announcement in step with the server status. Each pass writes a fresh address list
 * into the shared state and copies what it needs under the lock. It then withdraws, reads the
 * running responder's events, or starts a new responder and registers one record per service type.
 * Every outcome is written back as the discovery status. The pass returns how long to sleep, and
 * mdns_thread repeats it forever.
 */
#include "discovery/mdns_announcer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <thread>

#include "discovery/host_name.h"
#include "discovery/local_addresses.h"

namespace kestrova {

namespace {

// What a pass needs of the shared state, copied under the state lock.
struct Seen {
    bool readable = false;
    bool serving = false;
    std::string assistant_id;
    std::uint16_t protocol_version = 1;
    std::uint16_t port = 47115;
    std::vector<LinkAddress> addresses;
};

// When the lock gives no state, Seen keeps its defaults: serving is false, so the pass withdraws.
Seen look(AppState& state) {
    Seen s;
    auto st = state.state.lock();
    if (!st) return s;
    const MemoryState& m = **st;
    s.readable = true;
    s.serving = m.server.serving;
    s.assistant_id = m.assistant_id;
    s.protocol_version = m.server.protocol_version;
    s.port = m.server.port;
    s.addresses = m.server.addresses;
    return s;
}

// The addresses worth announcing: every non-virtual one that parses as
// IPv4, in ascending address order, each once.
std::vector<std::string> announceable(const std::vector<LinkAddress>& list) {
    std::vector<std::uint32_t> ips;
    for (const auto& a : list) {
        if (a.kind == LinkKind::Virtual) continue;
        in_addr parsed{};
        if (inet_pton(AF_INET, a.ip.c_str(), &parsed) != 1) continue;
        ips.push_back(ntohl(parsed.s_addr));
    }
    std::ranges::sort(ips);
    // After the sort, equal addresses from different interfaces are side by side, and only one is
    // kept.
    ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
    std::vector<std::string> out;
    for (auto ip : ips) {
        in_addr a{htonl(ip)};
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &a, text, sizeof text);
        out.emplace_back(text);
    }
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& s : items) {
        if (!out.empty()) out += sep;
        out += s;
    }
    return out;
}

}  // namespace

// The first 8 characters, counted as UTF-8: an id of "a1b2c3d4e5" gives "Kestrova Assistant
// (a1b2c3d4)".
std::string mdns_instance_name(const std::string& assistant_id) {
    return "Kestrova Assistant (" + first_chars(assistant_id, 8) + ")";
}

// Only letters and digits, lower-cased, make up the label, to at most 8 of them. "AB-12_cd-99"
// gives "kestrova-ab12cd99.local.", and an id with none of them gives the fixed name.
std::string mdns_host_name(const std::string& assistant_id) {
    std::string label;
    for (unsigned char c : assistant_id) {
        if (label.size() == 8) break;
        if (std::isalnum(c)) label += static_cast<char>(std::tolower(c));
    }
    if (label.empty()) return "kestrova-assistant.local.";
    return "kestrova-" + label + ".local.";
}

// The host name is read again on each call, and a fixed name is used when it cannot be read.
std::map<std::string, std::string> mdns_txt(const std::string& assistant_id, std::uint16_t protocol_version) {
    return {{"assistantId", assistant_id},
            {"protocol", std::to_string(protocol_version)},
            {"name", read_host_name().value_or("kestrova-assistant")}};
}

std::expected<MdnsServiceRecord, std::string> build_mdns_service(const std::string& type, const std::string& assistant_id,
                                                                 std::uint16_t protocol_version, std::uint16_t port,
                                                                 const std::vector<std::string>& addresses) {
    return make_mdns_record(type, mdns_instance_name(assistant_id), mdns_host_name(assistant_id), addresses, port,
                            mdns_txt(assistant_id, protocol_version));
}

// Does nothing when the state lock gives no state.
void set_mdns_status(AppState& state, DiscoveryState value, const std::string& detail) {
    auto st = state.state.lock();
    if (!st) return;
    (*st)->server.discovery.mdns = value;
    (*st)->server.discovery.mdns_detail = detail;
}

void set_mdns_retrying(AppState& state, std::string detail) {
    auto st = state.state.lock();
    if (!st) return;
    (*st)->server.discovery.mdns = DiscoveryState::Retrying;
    (*st)->server.discovery.mdns_detail = std::move(detail);
}

// An empty source falls back to reading this computer's addresses.
MdnsAnnouncer::MdnsAnnouncer(AppState& state, AddressSource addresses)
    : state_(state), addresses_(addresses ? std::move(addresses) : AddressSource(local_addresses)) {}

MdnsAnnouncer::~MdnsAnnouncer() { withdraw(); }

// Clearing announced_ makes the next pass start a responder again, even for the same addresses.
void MdnsAnnouncer::withdraw() {
    if (responder_) {
        responder_->unregister_all();
        responder_.reset();
    }
    announced_.clear();
}

void MdnsAnnouncer::drain() {
    if (!responder_) return;
    bool error_seen = false;
    // Announced sets the status to published, and Error sets it to retrying. After an error, or
    // when the responder has ended, everything is withdrawn so that the next pass starts again.
    for (auto& e : responder_->take_events()) {
        if (e.kind == MdnsEvent::Kind::Announced) {
            set_mdns_status(state_, DiscoveryState::Published, "Alamat server telah diumumkan di jaringan lokal");
        } else if (e.kind == MdnsEvent::Kind::Error) {
            set_mdns_retrying(state_, fmt::format("Pengumuman jaringan belum berhasil: {}", e.text));
            error_seen = true;
        }
    }
    // Announce afresh, after the pause, when the responder gave up on us.
    if (error_seen || responder_->ended()) withdraw();
}

std::chrono::seconds MdnsAnnouncer::pass() {
    // 1. Refresh the address list of the server status.
    std::vector<LinkAddress> fresh = addresses_();
    // The list is stored before look() copies the state, so this pass decides on the fresh list.
    if (auto st = state_.state.lock()) (*st)->server.addresses = std::move(fresh);

    // 2-3. What to announce, and whether there is a server to announce.
    Seen seen = look(state_);
    std::vector<std::string> current = announceable(seen.addresses);

    // Nothing to announce, or no server: withdraw and wait with a retrying status.
    if (current.empty() || !seen.serving) {
        withdraw();
        set_mdns_status(state_, DiscoveryState::Retrying,
                        seen.serving ? "Menunggu jaringan: belum ada alamat yang bisa diumumkan"
                                     : "Menunggu server cetak lokal tersedia");
    } else if (responder_ && current == announced_) {
        // Same addresses still announced: only the responder's events are read.
        drain();
    } else {
        // The addresses changed, or no responder runs: start from scratch.
        withdraw();
        auto started = MdnsResponder::start();
        if (!started) {
            set_mdns_retrying(state_, fmt::format("Layanan mDNS tidak dapat dijalankan: {}", started.error()));
        } else {
            responder_ = std::move(*started);
            std::string failure;
            // The first failing record stops the loop, and the withdraw below removes the records
            // already registered.
            for (const char* type : kMdnsServiceTypes) {
                auto record = build_mdns_service(type, seen.assistant_id, seen.protocol_version, seen.port, current);
                if (!record) {
                    failure = record.error();
                    break;
                }
                if (auto reg = responder_->register_service(*record); !reg) {
                    failure = reg.error();
                    break;
                }
            }
            if (!failure.empty()) {
                withdraw();
                set_mdns_retrying(state_, fmt::format("Gagal mengumumkan: {}", failure));
            } else {
                // The status stays retrying until drain sees an Announced event.
                set_mdns_retrying(state_, fmt::format("Menunggu pengumuman jaringan pada {}", join(current, ", ")));
                announced_ = current;
                // A later failure backs off again from 2 seconds.
                pause_ = 2;
                // Reads any events the responder already has.
                drain();
            }
        }
    }

    // No local-network permission exists on Linux: nothing can be blocked.
    if (auto st = state_.state.lock()) (*st)->server.discovery.local_network_blocked = false;

    // While a responder runs, the pass repeats every 5 seconds. Without one, the wait doubles from
    // pause_ with a cap: 2, 4, 8, 16, 30, 30, ...
    if (responder_) return std::chrono::seconds(5);
    auto sleep = std::chrono::seconds(pause_);
    pause_ = 2 * std::min(pause_, 15);
    return sleep;
}

// The loop never ends, so the announcer's withdraw in its destructor never runs here.
void mdns_thread(AppState& state) {
    MdnsAnnouncer announcer(state);
    for (;;) std::this_thread::sleep_for(announcer.pass());
}

}  // namespace kestrova
