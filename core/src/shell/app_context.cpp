/*
 * Serves the console page from the Brotli-compressed file table built into the program, builds the
 * application context with its content security policy, and maps a served path's extension to its
 * content type. read decompresses the entry whose path matches exactly. build_app_context folds
 * the page's script hashes into script-src before it moves the table into the context.
 */
#include "shell/app_context.h"

#include <brotli/decode.h>

#include <fmt/format.h>

namespace kestrova {

std::optional<std::string> PageFiles::read(std::string_view path) const {
    for (const auto& f : files_) {
        if (path != f.path) continue;
        BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!dec) return std::nullopt;
        std::string out;
        std::size_t avail_in = f.size;
        const std::uint8_t* next_in = f.data;
        BrotliDecoderResult res;
        // The whole compressed input goes in at once, so the loop only has to drain output in 64
        // KiB chunks while the decoder reports a full buffer. Truncated or corrupt data answers
        // none, just as a missing path does.
        do {
            std::uint8_t buf[65536];
            std::size_t avail_out = sizeof buf;
            std::uint8_t* next_out = buf;
            res = BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
        } while (res == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
        BrotliDecoderDestroyInstance(dec);
        if (res != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

AppContext build_app_context(PageFiles pages) {
    AppContext ctx;
    ctx.main_window = WindowConfig{"main", "index.html", "Kestrova Assistant", 1180, 780, 960, 640, true};
    std::string script_src = "'self'";
    // Each hash follows 'self' after one space: two hashes give "'self' 'sha256-a' 'sha256-b'",
    // and with none script-src is just 'self'.
    for (const auto& h : pages.script_hashes()) script_src += " " + h;
    ctx.content_security_policy = fmt::format(
        "default-src 'self'; img-src 'self' data: asset: {}; style-src 'self' 'unsafe-inline'; script-src {}",
        kAssetOrigin, script_src);
    ctx.pages = std::move(pages);
    return ctx;
}

// The first matching suffix wins, and the match is case-sensitive, so "logo.PNG" falls through to
// application/octet-stream.
std::string_view content_type_for(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".map") || ends(".json")) return "application/json";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    if (ends(".ttf")) return "font/ttf";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".txt")) return "text/plain";
    return "application/octet-stream";
}

}  // namespace kestrova
