// Lanczos resampling with radius 3, shared out over threads in bands of
// target rows. The result never depends on the number of threads.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "base/parallel.h"
#include "image/resize.h"

namespace kestrova::image {

namespace {

// Precomputed weights for one axis: target index i reads count[i] consecutive source indices from
// first[i], with their weights at weights[offset[i]]. max_count starts at 1, so a ring sized from
// it never has zero rows.
struct Axis {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weights;
    std::uint32_t max_count = 1;
};

// A normalized sinc; x = 0 is answered directly because sin(0)/0 would give NaN.
double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

// When reducing, fs = scale widens the kernel; enlarging keeps fs = 1. Example, src 1000 and dst
// 250: scale 4, support 12, and target 0 centres on 2.0 and reads sources 0 to 13, where s = 13
// gives x = 3.125 and so weight 0, which is trimmed later. Enlarging 100 to 200: target 0 centres
// on 0.25 and reads sources 0 to 3 at x = 0.25, 1.25, 2.25 and 3.25.
Axis lanczos_axis(std::uint32_t src, std::uint32_t dst) {
    Axis a;
    const double scale = static_cast<double>(src) / dst;
    const double fs = std::max(1.0, scale);
    const double support = 3.0 * fs;
    std::vector<float> w;
    for (std::uint32_t i = 0; i < dst; ++i) {
        const double center = (i + 0.5) * scale;
        // Clamping to [0, src) drops the taps past the edges; dividing by total afterwards makes
        // the remaining weights still sum to 1.
        const auto lo = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(center - support)), 0);
        const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(center + support)), src);
        w.clear();
        double total = 0;
        for (std::int64_t s = lo; s < hi; ++s) {
            const double x = (s + 0.5 - center) / fs;
            const double v = std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
            w.push_back(static_cast<float>(v));
            total += v;
        }
        std::uint32_t f = static_cast<std::uint32_t>(lo);
        // When no tap is left or the weights cancel to zero, the nearest source pixel,
        // floor(center) clamped to src − 1, is taken with weight 1, so there is never a division
        // by zero.
        if (w.empty() || total == 0.0) {
            f = static_cast<std::uint32_t>(std::min<double>(std::floor(center), src - 1));
            w.assign(1, 1.0f);
        } else {
            for (auto& v : w) v = static_cast<float>(v / total);
            // Zero weights are trimmed from both ends, but b stops before e, so at least one
            // weight always stays; first moves forward by the number trimmed at the front.
            std::size_t b = 0, e = w.size();
            while (b + 1 < e && w[b] == 0.0f) ++b;
            while (e - 1 > b && w[e - 1] == 0.0f) --e;
            f += static_cast<std::uint32_t>(b);
            w = std::vector<float>(w.begin() + static_cast<std::ptrdiff_t>(b), w.begin() + static_cast<std::ptrdiff_t>(e));
        }
        a.first.push_back(f);
        a.count.push_back(static_cast<std::uint32_t>(w.size()));
        a.offset.push_back(a.weights.size());
        a.weights.insert(a.weights.end(), w.begin(), w.end());
        a.max_count = std::max(a.max_count, static_cast<std::uint32_t>(w.size()));
    }
    return a;
}

// nearbyint follows the current rounding mode. The clamp is needed because the kernel's negative
// lobes can push a sum below 0 or above 255.
std::uint8_t to_u8(float v) {
    v = std::nearbyint(v);
    if (v <= 0.0f) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

// One band of target rows [t0, t1): the source rows it needs are resampled
// across into a small ring, then each target row is a weighted sum of ring rows.
template <int C>
void resample_band(const Image& src, Image& dst, const Axis& ax, const Axis& ay, std::uint32_t t0,
                   std::uint32_t t1) {
    const std::size_t tw = static_cast<std::size_t>(dst.width) * C;
    const std::uint32_t ring_rows = ay.max_count;
    // The ring holds max_count rows, each at its source row modulo ring_rows; any n ≤ ring_rows
    // consecutive rows fall into distinct slots.
    std::vector<float> ring(tw * ring_rows);
    std::vector<float> row(tw);
    // The highest source row already resampled in this band. Starting at −1 makes the first target
    // row resample all of its rows. Each band keeps its own ring, so rows needed by two bands are
    // resampled in both.
    std::int64_t done = -1;
    auto across = [&](std::uint32_t sy) {
        float* d = ring.data() + (sy % ring_rows) * tw;
        const std::uint8_t* s = src.row(sy);
        for (std::uint32_t tx = 0; tx < dst.width; ++tx, d += C) {
            const float* w = ax.weights.data() + ax.offset[tx];
            const std::uint8_t* p = s + static_cast<std::size_t>(ax.first[tx]) * C;
            float acc[C] = {};
            for (std::uint32_t k = 0; k < ax.count[tx]; ++k, p += C)
                for (int c = 0; c < C; ++c) acc[c] += w[k] * p[c];
            for (int c = 0; c < C; ++c) d[c] = acc[c];
        }
    };
    for (std::uint32_t ty = t0; ty < t1; ++ty) {
        const std::uint32_t f = ay.first[ty], n = ay.count[ty];
        // Only rows past done are resampled; rows shared with the previous target row are reused
        // from the ring.
        for (std::int64_t sy = std::max<std::int64_t>(done + 1, f); sy < static_cast<std::int64_t>(f) + n; ++sy)
            across(static_cast<std::uint32_t>(sy));
        done = std::max<std::int64_t>(done, static_cast<std::int64_t>(f) + n - 1);
        const float* w = ay.weights.data() + ay.offset[ty];
        float* out = row.data();
        {
            // The first term is assigned rather than added to a zeroed row, which keeps one fixed
            // summation order for each target row.
            const float* r = ring.data() + (f % ring_rows) * tw;
            const float w0 = w[0];
            for (std::size_t i = 0; i < tw; ++i) out[i] = w0 * r[i];
        }
        for (std::uint32_t k = 1; k < n; ++k) {
            const float* r = ring.data() + ((f + k) % ring_rows) * tw;
            const float wk = w[k];
            for (std::size_t i = 0; i < tw; ++i) out[i] += wk * r[i];
        }
        std::uint8_t* d = dst.row(ty);
        for (std::size_t i = 0; i < tw; ++i) d[i] = to_u8(out[i]);
    }
}

}  // namespace

Image resize_lanczos3(const Image& img, Size to, unsigned threads) {
    to.width = std::max<std::uint32_t>(to.width, 1);
    to.height = std::max<std::uint32_t>(to.height, 1);
    // An equal size returns the input as it is.
    if (img.size() == to) return img;
    Image out = Image::blank(to.width, to.height, img.format);
    out.source = img.source;
    // An empty source yields the blank target without any resampling.
    if (img.width == 0 || img.height == 0) return out;
    const Axis ax = lanczos_axis(img.width, to.width);
    const Axis ay = lanczos_axis(img.height, to.height);
    // Bands of at least 64 rows keep the rows shared by neighbouring bands
    // (resampled twice) a small part of the work.
    const unsigned bands = std::clamp<unsigned>(to.height / 64, 1, threads * 2);
    // Example: height 1000 with 4 threads gives 1000 / 64 = 15 bands, clamped to 8. Each band
    // writes only its own rows of out and only reads img, ax and ay.
    parallel_for(bands, threads, [&](unsigned b) {
        // The 64-bit product keeps height × b from overflowing; for height 1000 in 8 bands, band 3
        // covers rows 375 to 499.
        const auto t0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(to.height) * b / bands);
        const auto t1 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(to.height) * (b + 1) / bands);
        switch (img.channels()) {
            case 1: resample_band<1>(img, out, ax, ay, t0, t1); break;
            case 2: resample_band<2>(img, out, ax, ay, t0, t1); break;
            case 3: resample_band<3>(img, out, ax, ay, t0, t1); break;
            // Four channels take this branch.
            default: resample_band<4>(img, out, ax, ay, t0, t1); break;
        }
    });
    return out;
}

}  // namespace kestrova::image
