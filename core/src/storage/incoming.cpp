/*
 * Each staging file gets a fresh UUID name with the ".part" ending. create and cut_uploads share
 * one mutex and the cut flag, so a staging file is either opened before the stop's sweep and
 * removed by it, or refused afterwards.
 */
#include "storage/incoming.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/crypto.h"

namespace kestrova {

namespace {

constexpr std::string_view kStagingEnding = ".part";

}  // namespace

std::filesystem::path IncomingFolder::new_staging_path() const {
    return dir_ / fmt::format("{}{}", uuid_v4(), kStagingEnding);
}

int IncomingFolder::create(const std::filesystem::path& path) {
    // Made under the lock, so that the stop's sweep either finds the file or
    // is seen here first.
    std::lock_guard g(mutex_);
    if (cut_) {
        errno = ECANCELED;
        return -1;
    }
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool IncomingFolder::cut() const {
    std::lock_guard g(mutex_);
    return cut_;
}

void IncomingFolder::cut_uploads() {
    std::lock_guard g(mutex_);
    cut_ = true;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_, ec);
    // The flag is already set, so even when the folder cannot be listed no new staging file is
    // made.
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        std::error_code type_ec;
        // Waiting previews, named "<uuid>.display.jpg" or "<uuid>.tile.jpg", do not end in ".part"
        // and stay.
        if (!name.ends_with(kStagingEnding) || !it->is_regular_file(type_ec)) continue;
        (void)::unlink(it->path().c_str());
    }
}

}  // namespace kestrova
