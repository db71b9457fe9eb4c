#include "image/resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestrova::image {

Size fit_within(Size source, Size box) {
    if (source.width == 0 || source.height == 0) return {1, 1};
    const double ratio = std::min(static_cast<double>(box.width) / source.width,
                                  static_cast<double>(box.height) / source.height);
    auto side = [&](std::uint32_t v) {
        double r = std::round(static_cast<double>(v) * ratio);  // halves away from zero
        if (!(r >= 1.0)) return std::uint32_t{1};
        if (r > 4294967295.0) return std::uint32_t{4294967295u};
        return static_cast<std::uint32_t>(r);
    };
    return {side(source.width), side(source.height)};
}

namespace {

// Source span boundaries of a reducing axis: entry i is ceil(i × src / dst)
// computed in single precision, clamped and strictly increasing, entry dst = src.
std::vector<std::uint32_t> box_bounds(std::uint32_t src, std::uint32_t dst) {
    std::vector<std::uint32_t> b(dst + 1);
    const float step = static_cast<float>(src) / static_cast<float>(dst);
    for (std::uint32_t i = 0; i <= dst; ++i) {
        float v = std::ceil(static_cast<float>(i) * step);
        std::uint32_t u = v >= static_cast<float>(src) ? src : static_cast<std::uint32_t>(v);
        b[i] = u;
    }
    b[0] = 0;
    b[dst] = src;
    // Never an empty span: push starts forward, then pull them back from the end.
    for (std::uint32_t i = 1; i <= dst; ++i)
        if (b[i] <= b[i - 1]) b[i] = b[i - 1] + 1;
    for (std::uint32_t i = dst; i-- > 0;)
        if (b[i] >= b[i + 1]) b[i] = b[i + 1] - 1;
    return b;
}

template <int C>
void box_reduce(const Image& src, Image& dst, const std::vector<std::uint32_t>& bx,
                const std::vector<std::uint32_t>& by) {
    const std::uint32_t dw = dst.width;
    std::vector<std::uint32_t> acc(static_cast<std::size_t>(dw) * C);
    for (std::uint32_t ty = 0; ty < dst.height; ++ty) {
        std::fill(acc.begin(), acc.end(), 0u);
        for (std::uint32_t sy = by[ty]; sy < by[ty + 1]; ++sy) {
            const std::uint8_t* s = src.row(sy);
            std::uint32_t* a = acc.data();
            for (std::uint32_t tx = 0; tx < dw; ++tx, a += C) {
                std::uint32_t sum[C] = {};
                const std::uint8_t* p = s + static_cast<std::size_t>(bx[tx]) * C;
                const std::uint8_t* e = s + static_cast<std::size_t>(bx[tx + 1]) * C;
                for (; p < e; p += C)
                    for (int c = 0; c < C; ++c) sum[c] += p[c];
                for (int c = 0; c < C; ++c) a[c] += sum[c];
            }
        }
        const std::uint32_t rows = by[ty + 1] - by[ty];
        std::uint8_t* d = dst.row(ty);
        const std::uint32_t* a = acc.data();
        for (std::uint32_t tx = 0; tx < dw; ++tx, d += C, a += C) {
            const std::uint32_t n = (bx[tx + 1] - bx[tx]) * rows;
            for (int c = 0; c < C; ++c) d[c] = static_cast<std::uint8_t>((a[c] + n / 2) / n);
        }
    }
}

// One axis of a weighted resampling: for each target index, the first source
// index and the weights of the consecutive source indices from there.
struct Axis {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weights;
    std::uint32_t max_count = 0;

    void add(std::uint32_t f, const std::vector<float>& w) {
        first.push_back(f);
        count.push_back(static_cast<std::uint32_t>(w.size()));
        offset.push_back(weights.size());
        weights.insert(weights.end(), w.begin(), w.end());
        max_count = std::max(max_count, static_cast<std::uint32_t>(w.size()));
    }
};

// Area weights: reducing uses the whole-pixel spans above; enlarging weighs
// each source pixel by its share of the target pixel's area.
Axis area_axis(std::uint32_t src, std::uint32_t dst) {
    Axis a;
    if (src >= dst) {
        auto b = box_bounds(src, dst);
        for (std::uint32_t i = 0; i < dst; ++i) {
            std::uint32_t n = b[i + 1] - b[i];
            a.add(b[i], std::vector<float>(n, 1.0f / static_cast<float>(n)));
        }
        return a;
    }
    const double step = static_cast<double>(src) / dst;
    for (std::uint32_t i = 0; i < dst; ++i) {
        double lo = i * step, hi = (i + 1) * step;
        auto f = static_cast<std::uint32_t>(std::floor(lo));
        std::vector<float> w;
        for (std::uint32_t s = f; s < src && s < hi; ++s) {
            double ov = std::min(hi, s + 1.0) - std::max(lo, static_cast<double>(s));
            if (ov > 0) w.push_back(static_cast<float>(ov / step));
        }
        if (w.empty()) w.push_back(1.0f), f = std::min(f, src - 1);
        a.add(f, w);
    }
    return a;
}



std::uint8_t to_u8(float v) {
    v = std::round(v);
    if (v <= 0.0f) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

// Separable weighted resampling: each source row needed is resampled across
// once into a small ring of rows, then every target row is the weighted sum of
// its ring rows. Memory stays a few rows, whatever the image size.
Image resample(const Image& img, Size to, const Axis& ax, const Axis& ay) {
    Image out = Image::blank(to.width, to.height, img.format);
    out.source = img.source;
    const int C = img.channels();
    const std::size_t tw = static_cast<std::size_t>(to.width) * C;
    const std::uint32_t ring_rows = std::max<std::uint32_t>(ay.max_count, 1);
    std::vector<float> ring(tw * ring_rows);
    std::int64_t done = -1;  // highest source row already in the ring
    auto across = [&](std::uint32_t sy) {
        float* d = ring.data() + (sy % ring_rows) * tw;
        const std::uint8_t* s = img.row(sy);
        for (std::uint32_t tx = 0; tx < to.width; ++tx) {
            const float* w = ax.weights.data() + ax.offset[tx];
            const std::uint8_t* p = s + static_cast<std::size_t>(ax.first[tx]) * C;
            float acc[4] = {0, 0, 0, 0};
            for (std::uint32_t k = 0; k < ax.count[tx]; ++k, p += C)
                for (int c = 0; c < C; ++c) acc[c] += w[k] * p[c];
            for (int c = 0; c < C; ++c) d[tx * C + c] = acc[c];
        }
    };
    std::vector<float> row(tw);
    for (std::uint32_t ty = 0; ty < to.height; ++ty) {
        const std::uint32_t f = ay.first[ty], n = ay.count[ty];
        for (std::int64_t sy = std::max<std::int64_t>(done + 1, f); sy < static_cast<std::int64_t>(f + n); ++sy)
            across(static_cast<std::uint32_t>(sy));
        done = std::max<std::int64_t>(done, f + n - 1);
        std::fill(row.begin(), row.end(), 0.0f);
        const float* w = ay.weights.data() + ay.offset[ty];
        for (std::uint32_t k = 0; k < n; ++k) {
            const float* r = ring.data() + ((f + k) % ring_rows) * tw;
            const float wk = w[k];
            for (std::size_t i = 0; i < tw; ++i) row[i] += wk * r[i];
        }
        std::uint8_t* d = out.row(ty);
        for (std::size_t i = 0; i < tw; ++i) d[i] = to_u8(row[i]);
    }
    return out;
}

}  // namespace

Image resize_area(const Image& img, Size to) {
    to.width = std::max<std::uint32_t>(to.width, 1);
    to.height = std::max<std::uint32_t>(to.height, 1);
    if (img.size() == to) return img;
    if (img.width == 0 || img.height == 0) return Image::blank(to.width, to.height, img.format);
    if (img.width >= to.width && img.height >= to.height) {
        // Whole-pixel spans on both axes: exact integer averages.
        Image out = Image::blank(to.width, to.height, img.format);
        out.source = img.source;
        auto bx = box_bounds(img.width, to.width);
        auto by = box_bounds(img.height, to.height);
        switch (img.channels()) {
            case 1: box_reduce<1>(img, out, bx, by); break;
            case 2: box_reduce<2>(img, out, bx, by); break;
            case 3: box_reduce<3>(img, out, bx, by); break;
            default: box_reduce<4>(img, out, bx, by); break;
        }
        return out;
    }
    return resample(img, to, area_axis(img.width, to.width), area_axis(img.height, to.height));
}


}  // namespace kestrova::image
