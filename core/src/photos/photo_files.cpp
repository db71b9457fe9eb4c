#include "photos/photo_files.h"

#include "state/load_state.h"

namespace kestrova {

std::expected<JobPhoto, std::string> job_photo(AppState& state, const std::string& job_id) {
    auto row = load_job_row(state, job_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(std::string(kJobNotFound));
    auto& [job, file_path] = **row;
    if (file_path.empty()) return std::unexpected(std::string(kPhotoFileGone));
    std::error_code ec;
    std::filesystem::path path(file_path);
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) 
        return std::unexpected(std::string(kPhotoFileGone));
    return JobPhoto{std::move(job), std::move(path)};
}

}  // namespace kestrova
