/*
 * Encodes text as a QR symbol at error-correction level M and renders it as a grayscale PNG.
 * shortest_qr_runs picks, by dynamic programming over the bytes, which of the numeric,
 * alphanumeric and byte modes each byte is written in, for the character-count widths of one
 * version group. encode_qr_symbol tries the three version groups in order, building the segments
 * for each group's widths, and the library picks the smallest version in the group that holds
 * them. render_qr_png scales the modules so the picture with its quiet zone is at least
 * kMinPicture pixels wide.
 */
#include "photos/qr.h"

#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#include "base/utf8.h"
#include "image/image.h"

namespace kestrova {

namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

// Blank border, in modules, drawn around the symbol on every side.
constexpr int kQuietZone = 4;
constexpr int kMinPicture = 720;

// The three groups of versions that share their character-count widths.
constexpr std::array<std::array<int, 2>, 3> kVersionGroups{{{1, 9}, {10, 26}, {27, 40}}};

int count_bits(QrMode mode, int version) {
    // Character-count widths per mode (numeric, alphanumeric, byte) and version group; example: a
    // numeric segment in version 12 has a 12-bit count.
    static constexpr int widths[3][3] = {{10, 12, 14}, {9, 11, 13}, {8, 16, 16}};
    int group = version <= 9 ? 0 : version <= 26 ? 1 : 2;
    return widths[static_cast<int>(mode)][group];
}

bool is_alphanumeric(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if (c >= 'A' && c <= 'Z') return true;
    // strchr also finds the string's terminator for c == 0, so zero is excluded explicitly.
    return std::strchr(" $%*+-./:", c) != nullptr && c != 0;
}

bool fits(QrMode mode, unsigned char c) {
    switch (mode) {
        case QrMode::Numeric: return c >= '0' && c <= '9';
        case QrMode::Alphanumeric: return is_alphanumeric(c);
        case QrMode::Byte: return true;
    }
    return false;
}

// Costs in sixths of a bit, so that 3 digits (10 bits) and 2 alphanumeric
// characters (11 bits) cost whole numbers per character.
constexpr std::array<std::int64_t, 3> kCharCost{20, 33, 48};

// Example: one digit costs 20 sixths, rounded up to 24, that is 4 bits; two digits cost 40,
// rounded to 42, that is 7 bits, matching the counts in qr_stream_bits.
std::int64_t round_up_to_bit(std::int64_t sixths) { return (sixths + 5) / 6 * 6; }

}  // namespace

std::vector<QrRun> shortest_qr_runs(std::string_view data, int version) {
    const std::size_t n = data.size();
    if (n == 0) return {};
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max() / 4;
    constexpr QrMode kModes[3] = {QrMode::Numeric, QrMode::Alphanumeric, QrMode::Byte};

    // cost[j]: the cheapest stream of the bytes so far that ends with an open
    // segment of mode j (its header paid). via[i][j]: the mode byte i is
    // written in on that cheapest way.
    std::array<std::int64_t, 3> head{};
    // Each segment starts with a 4-bit mode indicator plus its count width; example: numeric in
    // version 1 costs (4 + 10) × 6 = 84 sixths.
    for (int j = 0; j < 3; ++j) head[j] = (4 + count_bits(kModes[j], version)) * 6;
    std::array<std::int64_t, 3> cost = head;
    std::vector<std::array<std::uint8_t, 3>> via(n);

    for (std::size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        std::array<std::int64_t, 3> direct{};
        for (int j = 0; j < 3; ++j) direct[j] = fits(kModes[j], c) ? cost[j] + kCharCost[j] : kNone;
        for (int j = 0; j < 3; ++j) {
            std::int64_t best = direct[j];
            int from = j;
            for (int k = 0; k < 3; ++k) {
                if (k == j || direct[k] == kNone) continue;
                // Writing byte i in mode k, closing that segment on a whole bit, then opening a
                // new segment of mode j after it.
                std::int64_t switched = round_up_to_bit(direct[k]) + head[j];
                if (switched < best) {
                    best = switched;
                    from = k;
                }
            }
            cost[j] = best;
            via[i][j] = static_cast<std::uint8_t>(from);
        }
    }

    int state = 0;
    for (int j = 1; j < 3; ++j) {
        // Ties keep the earlier mode, so numeric is preferred over alphanumeric and both over
        // byte.
        if (round_up_to_bit(cost[j]) < round_up_to_bit(cost[state])) state = j;
    }
    std::vector<QrMode> modes(n);
    // Walks backwards: the mode byte i was written in is also the open segment's mode before it,
    // so it becomes the state for byte i - 1.
    for (std::size_t i = n; i-- > 0;) {
        int m = via[i][state];
        modes[i] = kModes[m];
        state = m;
    }

    std::vector<QrRun> runs;
    for (std::size_t i = 0; i < n; ++i) {
        // Consecutive bytes in the same mode are merged into one run starting where the first of
        // them sits.
        if (runs.empty() || runs.back().mode != modes[i]) runs.push_back({modes[i], i, 0});
        ++runs.back().length;
    }
    return runs;
}

std::size_t qr_stream_bits(const std::vector<QrRun>& runs, int version) {
    std::size_t bits = 0;
    for (const auto& r : runs) {
        bits += 4 + static_cast<std::size_t>(count_bits(r.mode, version));
        switch (r.mode) {
            // Example: 7 digits cost 2 × 10 + 4 = 24 bits, plus the header.
            case QrMode::Numeric: bits += r.length / 3 * 10 + (r.length % 3 == 1 ? 4 : r.length % 3 == 2 ? 7 : 0); break;
            case QrMode::Alphanumeric: bits += r.length / 2 * 11 + (r.length % 2) * 6; break;
            case QrMode::Byte: bits += r.length * 8; break;
        }
    }
    return bits;
}

namespace {

std::vector<QrSegment> make_segments(std::string_view data, const std::vector<QrRun>& runs) {
    std::vector<QrSegment> segs;
    segs.reserve(runs.size());
    for (const auto& r : runs) {
        std::string_view part = data.substr(r.begin, r.length);
        switch (r.mode) {
            case QrMode::Numeric: segs.push_back(QrSegment::makeNumeric(std::string(part).c_str())); break;
            case QrMode::Alphanumeric: segs.push_back(QrSegment::makeAlphanumeric(std::string(part).c_str())); break;
            case QrMode::Byte:
                segs.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(part.begin(), part.end())));
                break;
        }
    }
    return segs;
}

}  // namespace

std::expected<QrSymbol, std::string> encode_qr_symbol(std::string_view data) {
    try {
        for (const auto& [lo, hi] : kVersionGroups) {
            // Runs are chosen with the group's lowest version because every version in a group
            // shares the same count widths.
            auto segs = make_segments(data, shortest_qr_runs(data, lo));
            try {
                // Level M exactly: the level is never raised, even when it would fit.
                QrCode code = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, lo, hi, -1, false);
                QrSymbol s;
                s.version = code.getVersion();
                s.size = code.getSize();
                s.mask = code.getMask();
                s.dark.resize(static_cast<std::size_t>(s.size) * static_cast<std::size_t>(s.size));
                for (int y = 0; y < s.size; ++y)
                    for (int x = 0; x < s.size; ++x)
                        s.dark[static_cast<std::size_t>(y) * s.size + x] = code.getModule(x, y) ? 1 : 0;
                return s;
            } catch (const qrcodegen::data_too_long&) {
                // Too long for this group's largest version: try the next widths.
            }
        }
        return std::unexpected(std::string("data too long"));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

int qr_module_pixels(int size) {
    // Example: a 21-module symbol plus 8 quiet modules is 29; ceil(720 / 29) is 25 pixels per
    // module, giving a 725-pixel side.
    int total = size + 2 * kQuietZone;
    return std::max(1, (kMinPicture + total - 1) / total);
}

std::expected<std::string, std::string> render_qr_png(std::string_view link) {
    // A link of only white space is refused before encoding; the link itself is encoded untrimmed.
    if (trim_white_space(link).empty()) return std::unexpected(std::string("Tidak ada link untuk dijadikan QR"));
    auto symbol = encode_qr_symbol(link);
    if (!symbol) return std::unexpected(fmt::format("Link tidak dapat dijadikan QR: {}", symbol.error()));

    const int m = qr_module_pixels(symbol->size);
    const int side = (symbol->size + 2 * kQuietZone) * m;
    // Starts all white, so the quiet zone and light modules need no painting.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side) * side, 255);
    for (int y = 0; y < symbol->size; ++y) {
        // Paint one pixel row of the module row, then repeat it m times.
        std::uint8_t* first = pixels.data() + static_cast<std::size_t>((y + kQuietZone) * m) * side;
        for (int x = 0; x < symbol->size; ++x) {
            if (symbol->dark[static_cast<std::size_t>(y) * symbol->size + x])
                std::memset(first + (x + kQuietZone) * m, 0, static_cast<std::size_t>(m));
        }
        // Copies the painted pixel row down to the module's other m - 1 pixel rows.
        for (int r = 1; r < m; ++r) std::memcpy(first + static_cast<std::size_t>(r) * side, first, side);
    }

    auto png = image::encode_png_gray(pixels.data(), side, side);
    if (!png) return std::unexpected(fmt::format("Gambar QR gagal dibuat: {}", png.error()));
    return std::move(*png);
}

}  // namespace kestrova
