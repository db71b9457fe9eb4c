#pragma once
// A job's photo file as the console may use it: found only through the job's
// own stored row, never from a path the page names.

#include <expected>
#include <filesystem>
#include <string>

#include "proto/job.h"

namespace kestrova {

struct AppState;

inline constexpr const char* kJobNotFound = "Cetakan tidak ditemukan";
inline constexpr const char* kPhotoFileGone = "File foto sudah dihapus dari disk";

struct JobPhoto {
    Job job;
    std::filesystem::path path;
};

// The job's row with its photo path: the database's text on failure,
// kJobNotFound without a row, kPhotoFileGone when the row names no file or
// nothing is at its path.
std::expected<JobPhoto, std::string> job_photo(AppState& state, const std::string& job_id);

// Removes a stored photo and its previews; every job naming the file keeps
// its row with an empty path.
std::expected<void, std::string> delete_gallery_file(AppState& state, const std::string& job_id);

}  // namespace kestrova
