#pragma once
// Page files for the window tests: compressed as the build embeds them, and
// the content policy's hash of an inline script.

#include <brotli/encode.h>
#include <glib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::gtk_tests {

struct Blob {
    std::string path;
    std::vector<std::uint8_t> data;
};

inline Blob compress(std::string path, const std::string& text) {
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 64;
    std::vector<std::uint8_t> out(size);
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
    out.resize(size);
    return {std::move(path), std::move(out)};
}

// The policy's source expression that lets `script` run.
inline std::string script_hash(const std::string& script) {
    GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar*>(script.data()), static_cast<gssize>(script.size()));
    guint8 digest[32];
    gsize len = sizeof digest;
    g_checksum_get_digest(sum, digest, &len);
    g_checksum_free(sum);
    gchar* b64 = g_base64_encode(digest, len);
    std::string out = "'sha256-" + std::string(b64) + "'";
    g_free(b64);
    return out;
}

}  // namespace kestrova::gtk_tests
