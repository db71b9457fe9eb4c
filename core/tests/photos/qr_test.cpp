/*
 * Tests the QR encoding used for photo links. The mode segments it picks are checked against a
 * brute-force search, and the rendered PNG is checked by its header fields and by decoding it with
 * zbarimg. The longest accepted link is found by binary search over encode_qr_symbol and needs
 * version 40. One more character is refused with the operator-facing error. Pixel sizing is
 * checked so every version renders between 720 and 885 pixels per side.
 */
#include "photos/qr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

#include "support/avahi.h"
#include "support/temp_dir.h"

namespace kestrova {
namespace {

// An independent shortest-stream search: the best split of every prefix into
// whole segments, each in a mode that takes all of its bytes.
std::size_t shortest_bits_by_splits(std::string_view data, int version) {
    const std::size_t n = data.size();
    // best[k] holds the fewest bits found for the first k bytes, with SIZE_MAX meaning no split
    // yet. Byte accepts every byte, so every entry gets filled, and empty data returns 0.
    std::vector<std::size_t> best(n + 1, SIZE_MAX);
    best[0] = 0;
    for (std::size_t end = 1; end <= n; ++end) {
        for (std::size_t begin = 0; begin < end; ++begin) {
            if (best[begin] == SIZE_MAX) continue;
            for (QrMode m : {QrMode::Numeric, QrMode::Alphanumeric, QrMode::Byte}) {
                bool ok = true;
                // Each mode is tried on the whole span from begin to end; a single byte outside
                // its set rules the mode out for that span.
                for (std::size_t i = begin; i < end && ok; ++i) {
                    auto c = static_cast<unsigned char>(data[i]);
                    if (m == QrMode::Numeric) ok = c >= '0' && c <= '9';
                    if (m == QrMode::Alphanumeric)
                        ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                             std::string_view(" $%*+-./:").find(static_cast<char>(c)) != std::string_view::npos;
                }
                if (!ok) continue;
                // A segment's cost is what qr_stream_bits gives for that segment on its own, added
                // to the best cost of the prefix before it.
                std::size_t bits = best[begin] + qr_stream_bits({{m, begin, end - begin}}, version);
                best[end] = std::min(best[end], bits);
            }
        }
    }
    return best[n];
}

TEST(QrSegments, AreAsShortAsAnySplitAndCoverTheData) {
    const std::string alphabet = "0123456789ABCXYZ:/.%-abcxyz?=&\xC3\xA9";
    std::mt19937 rng(7);
    for (int version : {1, 10, 27}) {
        for (int round = 0; round < 400; ++round) {
            std::string data;
            // Lengths run from 0 to 39, but a run of up to 6 copies can overshoot the target by as
            // much as 5 bytes.
            std::size_t len = rng() % 40;
            // Long runs of one class as well as noise, so switches are worth it or not.
            while (data.size() < len) {
                char c = alphabet[rng() % alphabet.size()];
                data.append(1 + rng() % 6, c);
            }
            auto runs = shortest_qr_runs(data, version);
            std::size_t pos = 0;
            for (const auto& r : runs) {
                // The runs must tile the data in order, with no gap, no overlap and no empty run.
                ASSERT_EQ(r.begin, pos) << data;
                ASSERT_GT(r.length, 0u);
                pos += r.length;
            }
            ASSERT_EQ(pos, data.size()) << data;
            EXPECT_EQ(qr_stream_bits(runs, version), shortest_bits_by_splits(data, version))
                << "version " << version << " data " << data;
        }
    }
}

TEST(QrSegments, TypicalLinkMixesModes) {
    // 13 digits are cheaper as their own numeric segment inside a byte link.
    std::string link = "https://drive.google.com/file/d/1234567890123/view";
    auto runs = shortest_qr_runs(link, 1);
    EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [](const QrRun& r) { return r.mode == QrMode::Numeric; }));
    // Splitting out the digits must cost fewer bits than one Byte segment over the whole link.
    EXPECT_LT(qr_stream_bits(runs, 1), qr_stream_bits({{QrMode::Byte, 0, link.size()}}, 1));
}

TEST(QrPicture, ModuleSizeKeepsEveryPictureAtLeast720) {
    struct Case { int version; int side; };
    for (auto c : {Case{1, 725}, Case{2, 726}, Case{5, 720}, Case{38, 885}, Case{40, 740}}) {
        // The side is 17 + 4 * version modules plus 8 modules of margin. Version 1 gives n = 21,
        // and 29 modules at 25 pixels make 725. Version 40 gives n = 177, and 185 modules at 4
        // pixels make 740.
        int n = 17 + 4 * c.version;
        EXPECT_EQ((n + 8) * qr_module_pixels(n), c.side) << "version " << c.version;
    }
    for (int v = 1; v <= 40; ++v) {
        int n = 17 + 4 * v;
        int side = (n + 8) * qr_module_pixels(n);
        EXPECT_GE(side, 720);
        EXPECT_LE(side, 885);
    }
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    // Reads the four bytes starting at at as a big-endian unsigned number, the byte order PNG
    // uses.
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// What zbarimg reads from the picture, as raw bytes.
std::string read_back(const std::string& png) {
    testing::TempDir dir;
    auto file = dir / "qr.png";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // zbarimg opens the file.
    std::ofstream(file, std::ios::binary) << png;
    auto r = testing::run_program({"zbarimg", "--raw", "-q", "-Sbinary", file.string()}, std::chrono::seconds(30));
    // Failures come back as bracketed text, so the comparison with the link fails and the message
    // shows why.
    if (!r) return "<" + r.error() + ">";
    if (r->status != 0) return "<zbarimg status " + std::to_string(r->status) + ">";
    std::string out = r->out;
    // zbarimg ends its output with a newline that is not part of the symbol's data.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The longest link of this shape that still fits a symbol.
std::string longest_link(char fill) {
    std::string base = "https://drive.google.com/drive/folders/";
    std::size_t lo = 0, hi = 8000;
    while (lo < hi) {
        // Rounding mid up stops lo = mid from looping forever when hi = lo + 1. lo only moves to
        // lengths that encoded, and hi only drops below lengths that failed.
        std::size_t mid = (lo + hi + 1) / 2;
        if (encode_qr_symbol(base + std::string(mid, fill))) lo = mid; else hi = mid - 1;
    }
    return base + std::string(lo, fill);
}

TEST(QrPicture, ReadsBackToExactlyTheLink) {
    std::vector<std::string> links = {
        "https://drive.google.com/drive/folders/1AbC",
        "https://docs.google.com/document/d/1xYz-_abc/edit?usp=sharing",
        "https://example.com/foto%20acara/Pesta%C3%A9?x=1&y=%2F",
        "https://example.com/ファイル/fête?ñ=é",
        "HTTPS://EXAMPLE.COM/0123456789/ABC",
        longest_link('a'),
        longest_link('7'),
    };
    for (const auto& link : links) {
        auto png = render_qr_png(link);
        ASSERT_TRUE(png) << png.error();
        // 33 bytes cover the 8-byte signature and the whole IHDR chunk. Width and height sit at
        // offsets 16 and 20, bit depth at 24 and colour type at 25.
        ASSERT_GE(png->size(), 33u);
        EXPECT_EQ(png->substr(1, 3), "PNG");
        std::uint32_t w = be32(*png, 16), h = be32(*png, 20);
        EXPECT_EQ(w, h);
        EXPECT_GE(w, 720u);
        EXPECT_EQ((*png)[24], 8) << "bit depth";
        EXPECT_EQ((*png)[25], 0) << "greyscale without alpha";
        auto symbol = encode_qr_symbol(link);
        ASSERT_TRUE(symbol);
        // Each module, margin included, spans a whole number of pixels.
        EXPECT_EQ(w % static_cast<std::uint32_t>(symbol->size + 8), 0u);
        EXPECT_EQ(read_back(*png), link) << "version " << symbol->version;
    }
    // The longest lower-case link needs the largest version, so the search reaches the top of the
    // version range.
    EXPECT_EQ(encode_qr_symbol(longest_link('a'))->version, 40);
}

TEST(QrPicture, RefusalsInTheOperatorsWords) {
    EXPECT_EQ(render_qr_png("").error(), "Tidak ada link untuk dijadikan QR");
    // Whitespace alone, including an ideographic space, counts as no link at all.
    EXPECT_EQ(render_qr_png(" \t\u3000").error(), "Tidak ada link untuk dijadikan QR");
    std::string too_long = longest_link('a') + "a";
    EXPECT_EQ(render_qr_png(too_long).error(), "Link tidak dapat dijadikan QR: data too long");
    // A string far past the version 40 limit gets the same refusal as one character over it.
    EXPECT_EQ(render_qr_png(std::string(3000, 'x')).error(), "Link tidak dapat dijadikan QR: data too long");
}

TEST(QrPicture, SmallestVersionAtLevelM) {
    // 14 bytes fill a version 1 symbol at level M exactly; 15 need version 2.
    EXPECT_EQ(encode_qr_symbol(std::string(14, 'a'))->version, 1);
    EXPECT_EQ(encode_qr_symbol(std::string(15, 'a'))->version, 2);
    // 34 digits fit version 1 at M (not at Q or H).
    EXPECT_EQ(encode_qr_symbol(std::string(34, '1'))->version, 1);
}

}  // namespace
}  // namespace kestrova
