#pragma once
// QR images of links: the one QR encoder of the system.
//
// A link becomes a QR Code symbol at error-correction level M, its UTF-8
// bytes split into numeric, alphanumeric and byte segments so that the bit
// stream is as short as the standard allows (no ECI header, never Kanji),
// in the smallest version that holds it. The picture is an 8-bit greyscale
// PNG (255 light, 0 dark) with a quiet zone of 4 modules, each module a
// square of max(1, ceil(720 / (n + 8))) pixels, so it is never below 720
// pixels on a side. Pure computation: no lock, no file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

enum class QrMode : std::uint8_t { Numeric, Alphanumeric, Byte };

// One segment of the data: `length` bytes from `begin`, in one mode.
struct QrRun {
    QrMode mode;
    std::size_t begin;
    std::size_t length;
    bool operator==(const QrRun&) const = default;
};

// The segments that make the shortest bit stream for the character-count
// widths of `version` (the widths change at versions 10 and 27).
std::vector<QrRun> shortest_qr_runs(std::string_view data, int version);

// The bit length of the stream of these segments at `version`'s widths
// (mode indicators, counts and data; no terminator or padding).
std::size_t qr_stream_bits(const std::vector<QrRun>& runs, int version);

// A symbol without its quiet zone: `size` x `size` modules, row by row.
struct QrSymbol {
    int version = 0;
    int size = 0;
    int mask = 0;
    std::vector<std::uint8_t> dark;  // 1 for a dark module
};

// The symbol of the data, or the encoder's reason ("data too long").
std::expected<QrSymbol, std::string> encode_qr_symbol(std::string_view data);

// Pixels per module for a symbol of `size` modules.
int qr_module_pixels(int size);

// The PNG bytes of a link's QR image, or the text for the operator:
// "Tidak ada link untuk dijadikan QR" (only white space),
// "Link tidak dapat dijadikan QR: {}" (the encoder's reason),
// "Gambar QR gagal dibuat: {}" (the PNG writer's reason).
// The link is encoded as given: callers pass it trimmed.
std::expected<std::string, std::string> render_qr_png(std::string_view link);

}  // namespace kestrova
