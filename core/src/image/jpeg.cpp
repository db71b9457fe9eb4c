// JPEG through libjpeg(-turbo). libjpeg reports errors by a longjmp: every
// setjmp below lives in a small function whose state sits in a context owned
// by its caller, so nothing with a destructor is skipped by the jump.

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <jpeglib.h>
#include <jerror.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

#include "image/codecs.h"

namespace kestrova::image::detail {

namespace {

// Progressive files with thousands of scans cost unbounded time; real files
// have a dozen or so.
constexpr int kMaxScans = 500;

struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    int code;
};

[[noreturn]] void fail_with_message(j_common_ptr c) {
    auto* e = reinterpret_cast<ErrorMgr*>(c->err);
    e->code = c->err->msg_code;
    (*c->err->format_message)(c, e->message);
    std::longjmp(e->jump, 1);
}

void on_error(j_common_ptr c) { fail_with_message(c); }

// Warnings that mean pixels are missing or made up end the decode; the
// harmless ones (extraneous bytes, unknown JFIF revision) are ignored.
void on_message(j_common_ptr c, int level) {
    if (level >= 0) return;
    switch (c->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_ARITH_BAD_CODE:
        case JWRN_MUST_RESYNC:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_NOT_SEQUENTIAL:
            fail_with_message(c);
        default:
            return;
    }
}

void on_progress(j_common_ptr c) {
    auto* d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->input_scan_number > kMaxScans) {
        auto* e = reinterpret_cast<ErrorMgr*>(c->err);
        e->code = -1;
        std::snprintf(e->message, sizeof e->message, "more than %d scans", kMaxScans);
        std::longjmp(e->jump, 1);
    }
}

// A whole-picture coefficient array whose blocks live in the caller's arena.
// The decoder asks for these arrays through the memory manager's virtual-array
// methods; the ones below replace them for coefficient arrays only, with the
// same rules as the library's own arrays held in memory: rows are cleared the
// first time they are reached (the scans of a progressive file add to zeros),
// a writer may not skip rows, and access beyond the array is an error.
struct ArenaArray {
    JBLOCKARRAY rows;
    JDIMENSION blocks_per_row;
    JDIMENSION row_count;
    JDIMENSION max_access;
    JDIMENSION first_undefined;
    bool pre_zero;
};

struct DecodeCtx {
    jpeg_decompress_struct cinfo;
    ErrorMgr err;
    jpeg_progress_mgr progress;
    std::string_view data;
    DecodeOptions opts;
    bool header_only = false;
    DecodeCost* cost = nullptr;  // set: only the cost of the decode is wanted
    Size dims;
    Image* out = nullptr;
    std::vector<std::uint8_t> cmyk;  // one batch of CMYK rows before conversion
    std::string limit_error;
    // With an arena: the coefficient arrays asked for, and the library's own
    // method that places its other virtual arrays.
    std::vector<ArenaArray*> arrays;
    void (*library_realize)(j_common_ptr) = nullptr;
};

DecodeCtx& ctx_of(j_common_ptr c) { return *static_cast<DecodeCtx*>(c->client_data); }

jvirt_barray_ptr arena_request(j_common_ptr c, int pool_id, boolean pre_zero, JDIMENSION blocks_per_row,
                               JDIMENSION row_count, JDIMENSION max_access) {
    if (pool_id != JPOOL_IMAGE) ERREXIT1(c, JERR_BAD_POOL_ID, pool_id);
    auto* a = static_cast<ArenaArray*>((*c->mem->alloc_small)(c, pool_id, sizeof(ArenaArray)));
    *a = ArenaArray{nullptr, blocks_per_row, row_count, max_access, 0, pre_zero != FALSE};
    ctx_of(c).arrays.push_back(a);
    return reinterpret_cast<jvirt_barray_ptr>(a);
}

void arena_realize(j_common_ptr c) {
    DecodeCtx& x = ctx_of(c);
    x.library_realize(c);  // any other virtual arrays, placed by the library
    std::uint64_t total = 0;
    for (const ArenaArray* a : x.arrays)
        if (!a->rows) total += static_cast<std::uint64_t>(a->blocks_per_row) * a->row_count * sizeof(JBLOCK);
    if (total == 0) return;
    // The decoding limit covers these arrays as it did the library's own.
    if (c->mem->max_memory_to_use > 0 && total > static_cast<std::uint64_t>(c->mem->max_memory_to_use))
        ERREXIT(c, JERR_NO_BACKING_STORE);
    if (total > SIZE_MAX) ERREXIT1(c, JERR_OUT_OF_MEMORY, 10);
    auto* next = static_cast<JBLOCK*>(x.opts.coefficients->take(static_cast<std::size_t>(total)));
    if (!next) ERREXIT1(c, JERR_OUT_OF_MEMORY, 11);
    for (ArenaArray* a : x.arrays) {
        if (a->rows) continue;
        a->rows = static_cast<JBLOCKARRAY>(
            (*c->mem->alloc_large)(c, JPOOL_IMAGE, static_cast<std::size_t>(a->row_count) * sizeof(JBLOCKROW)));
        for (JDIMENSION r = 0; r < a->row_count; ++r, next += a->blocks_per_row) a->rows[r] = next;
    }
}

JBLOCKARRAY arena_access(j_common_ptr c, jvirt_barray_ptr ptr, JDIMENSION start_row, JDIMENSION num_rows,
                         boolean writable) {
    auto* a = reinterpret_cast<ArenaArray*>(ptr);
    const JDIMENSION end_row = start_row + num_rows;
    if (end_row > a->row_count || end_row < start_row || num_rows > a->max_access || !a->rows)
        ERREXIT(c, JERR_BAD_VIRTUAL_ACCESS);
    if (a->first_undefined < end_row) {
        JDIMENSION undefined = a->first_undefined;
        if (undefined < start_row) {
            if (writable) ERREXIT(c, JERR_BAD_VIRTUAL_ACCESS);  // a writer skipped rows
            undefined = start_row;                              // a reader may look ahead
        }
        if (writable) a->first_undefined = end_row;
        if (a->pre_zero) {
            for (JDIMENSION r = undefined; r < end_row; ++r)
                std::memset(a->rows[r], 0, static_cast<std::size_t>(a->blocks_per_row) * sizeof(JBLOCK));
        } else if (!writable) {
            ERREXIT(c, JERR_BAD_VIRTUAL_ACCESS);  // reading rows never written
        }
    }
    return a->rows + start_row;
}

// Coefficient arrays come from the arena of the options, when they name one.
void use_arena(DecodeCtx& x) {
    if (!x.opts.coefficients) return;
    j_common_ptr c = reinterpret_cast<j_common_ptr>(&x.cinfo);
    c->client_data = &x;
    x.library_realize = c->mem->realize_virt_arrays;
    c->mem->request_virt_barray = arena_request;
    c->mem->realize_virt_arrays = arena_realize;
    c->mem->access_virt_barray = arena_access;
}

// libjpeg-turbo's scaled sizes are ceil(side × num / 8). The smallest scale
// whose result is at least the wanted size and then either exactly that size
// or at least twice it, so the box reduction that follows stays even.
int choose_scale(Size full, Size want) {
    for (int num : {1, 2, 4}) {
        std::uint64_t w = (static_cast<std::uint64_t>(full.width) * num + 7) / 8;
        std::uint64_t h = (static_cast<std::uint64_t>(full.height) * num + 7) / 8;
        if (w < want.width || h < want.height) continue;
        bool exact = w == want.width && h == want.height;
        bool roomy = w >= 2ull * want.width && h >= 2ull * want.height;
        if (exact || roomy) return num;
    }
    return 8;
}

void cmyk_to_rgb(const std::uint8_t* s, std::uint8_t* d, std::size_t n, bool inverted) {
    for (std::size_t i = 0; i < n; ++i, s += 4, d += 3) {
        unsigned c = s[0], m = s[1], y = s[2], k = s[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        d[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
        d[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
        d[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    }
}

bool run_decode(DecodeCtx& x) {
    j_decompress_ptr ci = &x.cinfo;
    if (setjmp(x.err.jump)) {
        jpeg_destroy_decompress(ci);
        return false;
    }
    jpeg_create_decompress(ci);
    if (x.opts.max_bytes > 0)
        ci->mem->max_memory_to_use = static_cast<long>(std::min<std::uint64_t>(x.opts.max_bytes, LONG_MAX));
    use_arena(x);
    x.progress.progress_monitor = on_progress;
    ci->progress = &x.progress;
    jpeg_mem_src(ci, reinterpret_cast<const unsigned char*>(x.data.data()), static_cast<unsigned long>(x.data.size()));
    jpeg_read_header(ci, TRUE);
    x.dims = {ci->image_width, ci->image_height};
    if (x.header_only) {
        jpeg_destroy_decompress(ci);
        return true;
    }

    bool cmyk = ci->jpeg_color_space == JCS_CMYK || ci->jpeg_color_space == JCS_YCCK;
    if (ci->jpeg_color_space == JCS_GRAYSCALE)
        ci->out_color_space = JCS_GRAYSCALE;
    else if (cmyk)
        ci->out_color_space = JCS_CMYK;
    else
        ci->out_color_space = JCS_EXT_RGB;
    if (x.opts.at_least) {
        ci->scale_num = static_cast<unsigned>(choose_scale(x.dims, *x.opts.at_least));
        ci->scale_denom = 8;
        // The picture is reduced further after this: the faster IDCT and
        // plain chroma upsampling make no visible difference there.
        ci->dct_method = JDCT_IFAST;
        ci->do_fancy_upsampling = FALSE;
        ci->do_block_smoothing = FALSE;
    }
    jpeg_calc_output_dimensions(ci);
    const PixelFormat pf = ci->out_color_space == JCS_GRAYSCALE ? PixelFormat::Gray8 : PixelFormat::Rgb8;
    if (x.cost) {
        x.cost->pixels = static_cast<std::uint64_t>(ci->output_width) * ci->output_height * channel_count(pf);
        // A file in several scans is decoded from a buffer of every block of
        // every component, whatever the output scale.
        x.cost->coefficients = 0;
        if (ci->progressive_mode || ci->comps_in_scan < ci->num_components) {
            for (int i = 0; i < ci->num_components; ++i) {
                const jpeg_component_info& c = ci->comp_info[i];
                const std::uint64_t h = c.h_samp_factor > 0 ? static_cast<std::uint64_t>(c.h_samp_factor) : 1;
                const std::uint64_t v = c.v_samp_factor > 0 ? static_cast<std::uint64_t>(c.v_samp_factor) : 1;
                const std::uint64_t w_blocks = (c.width_in_blocks + h - 1) / h * h;
                const std::uint64_t h_blocks = (c.height_in_blocks + v - 1) / v * v;
                x.cost->coefficients += w_blocks * h_blocks * DCTSIZE2 * sizeof(JCOEF);
            }
        }
        jpeg_destroy_decompress(ci);
        return true;
    }
    if (auto over = check_limit(ci->output_width, ci->output_height, channel_count(pf), x.opts.max_bytes)) {
        x.limit_error = *over;
        jpeg_destroy_decompress(ci);
        return false;
    }
    Image& img = *x.out;
    img.width = ci->output_width;
    img.height = ci->output_height;
    img.format = pf;
    img.source = x.dims;
    img.pixels.resize(img.row_bytes() * img.height);

    jpeg_start_decompress(ci);
    const std::size_t in_row = static_cast<std::size_t>(ci->output_width) * ci->output_components;
    constexpr int kBatch = 16;
    if (cmyk) x.cmyk.resize(in_row * kBatch);
    JSAMPROW rows[kBatch];
    while (ci->output_scanline < ci->output_height) {
        const JDIMENSION y0 = ci->output_scanline;
        const int want = static_cast<int>(std::min<JDIMENSION>(kBatch, ci->output_height - y0));
        for (int i = 0; i < want; ++i)
            rows[i] = cmyk ? x.cmyk.data() + i * in_row : img.row(y0 + static_cast<JDIMENSION>(i));
        JDIMENSION got = jpeg_read_scanlines(ci, rows, static_cast<JDIMENSION>(want));
        if (cmyk)
            for (JDIMENSION i = 0; i < got; ++i)
                cmyk_to_rgb(x.cmyk.data() + i * in_row, img.row(y0 + i), ci->output_width, ci->saw_Adobe_marker);
    }
    // The end of the file after the last scanline is not read: a missing EOI
    // marker after complete pixel data is no reason to refuse a photo.
    jpeg_destroy_decompress(ci);
    return true;
}

std::string error_text(const DecodeCtx& x) {
    if (!x.limit_error.empty()) return x.limit_error;
    if (x.err.code == JERR_NO_BACKING_STORE || x.err.code == JERR_OUT_OF_MEMORY)
        return fmt::format("JPEG: the image needs more memory than the decoding limit of {} bytes", x.opts.max_bytes);
    return fmt::format("JPEG: {}", x.err.message);
}

std::unique_ptr<DecodeCtx> make_ctx(std::string_view data) {
    auto x = std::make_unique<DecodeCtx>();
    std::memset(&x->cinfo, 0, sizeof x->cinfo);
    std::memset(&x->progress, 0, sizeof x->progress);
    x->cinfo.err = jpeg_std_error(&x->err.pub);
    x->err.pub.error_exit = on_error;
    x->err.pub.emit_message = on_message;
    x->err.code = 0;
    x->err.message[0] = 0;
    x->data = data;
    return x;
}

struct EncodeCtx {
    jpeg_compress_struct cinfo;
    ErrorMgr err;
    const Image* img = nullptr;
    int quality = 75;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
};

bool run_encode(EncodeCtx& x) {
    j_compress_ptr ci = &x.cinfo;
    if (setjmp(x.err.jump)) {
        jpeg_destroy_compress(ci);
        return false;
    }
    jpeg_create_compress(ci);
    jpeg_mem_dest(ci, &x.buf, &x.size);
    const Image& img = *x.img;
    ci->image_width = img.width;
    ci->image_height = img.height;
    ci->input_components = img.channels();
    ci->in_color_space = img.format == PixelFormat::Gray8 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(ci);
    jpeg_set_quality(ci, x.quality, TRUE);
    jpeg_start_compress(ci, TRUE);
    while (ci->next_scanline < ci->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(img.row(ci->next_scanline));
        jpeg_write_scanlines(ci, &row, 1);
    }
    jpeg_finish_compress(ci);
    jpeg_destroy_compress(ci);
    return true;
}

}  // namespace

std::expected<Size, std::string> jpeg_dimensions(std::string_view data) {
    auto x = make_ctx(data);
    x->header_only = true;
    if (!run_decode(*x)) return std::unexpected(error_text(*x));
    return x->dims;
}

std::expected<DecodeCost, std::string> jpeg_decode_cost(std::string_view data, const DecodeOptions& opts) {
    DecodeCost cost;
    auto x = make_ctx(data);
    x->opts = opts;
    x->cost = &cost;
    if (!run_decode(*x)) return std::unexpected(error_text(*x));
    return cost;
}

std::expected<Image, std::string> decode_jpeg(std::string_view data, const DecodeOptions& opts) {
    Image img;
    auto x = make_ctx(data);
    x->opts = opts;
    x->out = &img;
    const bool ok = run_decode(*x);
    if (opts.coefficients) opts.coefficients->trim();
    if (!ok) return std::unexpected(error_text(*x));
    return img;
}

}  // namespace kestrova::image::detail

namespace kestrova::image {

CoefficientArena::~CoefficientArena() { std::free(buffer_); }

void* CoefficientArena::take(std::size_t bytes) {
    if (bytes <= size_) return buffer_;
    // The old buffer goes first, so the two are never held at once.
    std::free(buffer_);
    buffer_ = nullptr;
    size_ = 0;
    const std::size_t rounded = (bytes + 63) / 64 * 64;
    if (rounded < bytes) return nullptr;
    buffer_ = std::aligned_alloc(64, rounded);
    if (buffer_) size_ = rounded;
    return buffer_;
}

void CoefficientArena::trim() {
    if (size_ <= keep_) return;
    std::free(buffer_);
    buffer_ = nullptr;
    size_ = 0;
}

std::expected<std::string, std::string> encode_jpeg(const Image& img, int quality) {
    if (img.width == 0 || img.height == 0) return std::unexpected(std::string("JPEG: the image is empty"));
    const Image* src = &img;
    Image converted;
    if (img.format == PixelFormat::GrayAlpha8) {
        converted = convert(img, PixelFormat::Gray8);
        src = &converted;
    } else if (img.format == PixelFormat::Rgba8) {
        converted = convert(img, PixelFormat::Rgb8);
        src = &converted;
    }
    auto x = std::make_unique<detail::EncodeCtx>();
    std::memset(&x->cinfo, 0, sizeof x->cinfo);
    x->cinfo.err = jpeg_std_error(&x->err.pub);
    x->err.pub.error_exit = detail::on_error;
    x->err.code = 0;
    x->err.message[0] = 0;
    x->img = src;
    x->quality = std::clamp(quality, 1, 100);
    bool ok = detail::run_encode(*x);
    std::string out;
    if (ok) out.assign(reinterpret_cast<const char*>(x->buf), x->size);
    std::free(x->buf);
    if (!ok) return std::unexpected(fmt::format("JPEG: {}", x->err.message));
    return out;
}

}  // namespace kestrova::image
