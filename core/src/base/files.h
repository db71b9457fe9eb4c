#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// The operating system's text for an errno value (no trailing period), e.g.
// "Permission denied (os error 13)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Writes the whole content to a temporary file beside the target (the given
// suffix, made unique per process and thread) and renames it into place.
// A reader never sees a half-written target.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view content,
                                                   std::string_view temp_suffix = ".part");

// Reads a whole file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Whether `path` lies inside `root`, compared folder by folder (a sibling
// whose name merely begins with the root's name is outside).
// Writes every byte to `fd`, going on after interruptions. False when a
// write fails (errno's value in `err`, when given) or writes nothing (EIO).
bool write_all(int fd, std::string_view bytes, int* err = nullptr);

bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace kestrova
