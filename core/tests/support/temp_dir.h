#pragma once
#include <filesystem>
#include <string>

namespace kestrova::testing {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes a whole file, creating parent folders.
void write_text(const std::filesystem::path& path, const std::string& content);

}  // namespace kestrova::testing
