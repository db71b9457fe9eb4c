#pragma once
// Showing files and folders to the operator in the desktop's file manager.
//
// The core resolves every path itself, from its own state and rows, and
// checks what the path names before it asks; an Opener only starts the
// desktop's own program for it and never waits for that program to finish.

#include <expected>
#include <filesystem>
#include <string>

namespace kestrova {

class Opener {
public:
    virtual ~Opener() = default;

    // Opens a folder in the file manager. The error is the operating
    // system's text when nothing could be started.
    virtual std::expected<void, std::string> open(const std::filesystem::path& folder) = 0;

    // Shows a file's folder with the file selected (or, where the desktop
    // cannot select it, opens the folder that holds it).
    virtual std::expected<void, std::string> reveal(const std::filesystem::path& file) = 0;
};

}  // namespace kestrova
