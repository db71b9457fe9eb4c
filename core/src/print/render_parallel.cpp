/*
 * Compresses a raster into one zlib stream by deflating slices of it on several threads at once,
 * and picks how many threads the sheet work gets. Small inputs go straight to the single-stream
 * flate_compress. Otherwise each slice is deflated raw, and every slice but the last ends with a
 * sync flush so the slices can be laid end to end. The slices' Adler-32 sums are then merged, and
 * the bytes are wrapped in one zlib header and trailer.
 */
#include "print/render_parallel.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/parallel.h"
#include "print/render_pdf.h"

namespace kestrova {

unsigned render_threads() {
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when the count is unknown; the clamp turns that into 1 and caps
    // large machines at 8.
    return std::clamp(n, 1u, 8u);
}


// ---- Flate ---------------------------------------------------------------------------

std::expected<std::string, std::string> flate_compress_parallel(std::span<const std::uint8_t> bytes, int level,
                                                                 unsigned threads) {
    constexpr std::size_t kMinPiece = 512 * 1024;
    // One slice per 512 KiB, at most `threads`: 3 MiB with 8 threads gives 6 slices, and anything
    // under 1 MiB gives 1 and is compressed in one call.
    const std::size_t pieces = std::clamp<std::size_t>(bytes.size() / kMinPiece, 1, threads);
    if (pieces == 1) return flate_compress(bytes, level);

    // Rounded-up slice size, so the last slice is the short one: 3 MiB + 1 byte in 6 slices gives
    // step 524289 and a last slice of 524284 bytes.
    const std::size_t step = (bytes.size() + pieces - 1) / pieces;
    std::vector<std::string> out(pieces);
    std::vector<std::string> errors(pieces);
    std::vector<uLong> adler(pieces);
    std::vector<std::size_t> len(pieces);
    // Each task writes only its own index in out, errors, adler and len, so the tasks share
    // nothing that needs a lock.
    parallel_for(static_cast<unsigned>(pieces), threads, [&](unsigned i) {
        const std::size_t begin = i * step;
        const std::size_t size = std::min(step, bytes.size() - begin);
        const Bytef* in = bytes.data() + begin;
        len[i] = size;
        adler[i] = adler32(adler32(0L, Z_NULL, 0), in, static_cast<uInt>(size));
        z_stream zs{};
        // Raw deflate: the pieces are joined under one zlib header.
        if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            errors[i] = zs.msg ? zs.msg : "deflateInit2 failed";
            return;
        }
        std::string& o = out[i];
        // deflateBound covers a finished stream; the extra room covers the marker a sync flush
        // appends.
        o.resize(deflateBound(&zs, static_cast<uLong>(size)) + 64);
        zs.next_in = const_cast<Bytef*>(in);
        zs.avail_in = static_cast<uInt>(size);
        zs.next_out = reinterpret_cast<Bytef*>(o.data());
        zs.avail_out = static_cast<uInt>(o.size());
        // Every piece but the last ends on a byte boundary without closing the stream.
        const int flush = i + 1 == pieces ? Z_FINISH : Z_SYNC_FLUSH;
        int rc = deflate(&zs, flush);
        // A middle slice needs all its input taken and output room left over, since a full buffer
        // could mean deflate still held output it had not written.
        const bool ok = flush == Z_FINISH ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0);
        if (!ok) errors[i] = zs.msg ? zs.msg : fmt::format("deflate failed ({})", rc);
        o.resize(zs.total_out);
        deflateEnd(&zs);
    });
    // Errors are checked only after every task has ended, and the first failing slice in order is
    // the one reported.
    for (const auto& e : errors)
        if (!e.empty()) return std::unexpected(e);

    uLong sum = adler[0];
    // adler32_combine needs the byte length of the sum being appended, so len[i] is the length of
    // slice i.
    for (std::size_t i = 1; i < pieces; ++i) sum = adler32_combine(sum, adler[i], static_cast<z_off_t>(len[i]));
    std::string z;
    // The two header bytes and the four Adler-32 bytes.
    std::size_t total = 6;
    for (const auto& o : out) total += o.size();
    z.reserve(total);
    z += '\x78';
    z += '\x01';  // deflate, 32 KiB window, fastest-level flag; (0x78 << 8 | 0x01) % 31 == 0
    for (const auto& o : out) z += o;
    // The Adler-32 trailer is stored most significant byte first.
    for (int shift = 24; shift >= 0; shift -= 8) z += static_cast<char>((sum >> shift) & 0xFF);
    return z;
}

}  // namespace kestrova
