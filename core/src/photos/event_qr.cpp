/*
 * Turns an event's stored share link, or a link about to be shown on the live screen, into a QR
 * PNG with render_qr_png. The result is either returned as Base64 text or written into the event's
 * folder. The event paths read the link through load_event_share, which holds the database lock
 * for that one read. ensure_event_dir then receives the database handle itself.
 */
#include "photos/event_qr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "photos/event_share_store.h"
#include "photos/folder_actions.h"
#include "photos/qr.h"
#include "state/app_state.h"
#include "storage/event_dirs.h"

namespace fs = std::filesystem;

namespace kestrova {

namespace {

// The whole picture in one write, replacing the file of that name. A link or
// pipe planted under the name is replaced by the new file, never written through.
std::expected<void, std::string> write_qr_file(const fs::path& path, std::string_view bytes) {
    auto written = write_file_atomic(path, bytes, ".qr.part");
    if (!written) return std::unexpected(fmt::format("QR gagal disimpan: {}", written.error()));
    return {};
}

}  // namespace

std::expected<std::string, std::string> event_qr_png_base64(AppState& state, const std::optional<std::string>& event_id) {
    auto share = load_event_share(state, event_id);
    if (!share) return std::unexpected(share.error());
    auto png = render_qr_png(share->share_url);
    if (!png) return std::unexpected(png.error());
    return base64_encode(*png);
}

std::string event_qr_file_name(std::string_view folder_name) {
    // An empty name or one that is not UTF-8 falls back to "QR.png", so the file name is always
    // text. For example, a folder "Pesta A" gives "QR - Pesta A.png".
    if (folder_name.empty() || !is_valid_utf8(folder_name)) return "QR.png";
    return fmt::format("QR - {}.png", folder_name);
}

std::expected<std::string, std::string> save_event_qr_blocking(AppState& state, Opener* opener,
                                                               const std::optional<std::string>& event_id,
                                                               const std::optional<std::string>& event_name) {
    auto share = load_event_share(state, event_id);
    if (!share) return std::unexpected(share.error());
    // The picture is rendered before the folder is made, so an event without a usable link gets no
    // new folder.
    auto png = render_qr_png(share->share_url);
    if (!png) return std::unexpected(png.error());
    auto folder = ensure_event_dir(state.db, state.photo_root, event_id, event_name);
    if (!folder) return std::unexpected(folder.error());
    // The name comes from the folder's own name on disk, not from event_name, so the file matches
    // the folder it sits in.
    const fs::path file = *folder / event_qr_file_name(folder->filename().native());
    if (auto r = write_qr_file(file, *png); !r) return std::unexpected(r.error());
    // A failed reveal returns its error, but the file written just before stays.
    if (auto r = reveal_in_file_manager(opener, file); !r) return std::unexpected(r.error());
    return utf8_lossy(file.native());
}

std::expected<std::string, std::string> live_qr_png_base64(std::string_view url, bool (*valid)(std::string_view)) {
    // Trimming comes before validation, so blanks around a pasted link do not fail it, and only
    // the trimmed link is encoded.
    std::string_view link = trim_white_space(url);
    if (link.empty() || !valid(link)) return std::unexpected(std::string("Link tidak valid untuk QR"));
    auto png = render_qr_png(link);
    if (!png) return std::unexpected(png.error());
    return base64_encode(*png);
}

}  // namespace kestrova
