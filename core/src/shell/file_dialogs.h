#pragma once
// The desktop's file dialogs, as the core asks for them: a save dialog that
// proposes a file name, and an open dialog for one file or one folder. The
// product shows the toolkit's native chooser on the main thread; the test
// host answers what the test scripted. Both are called from a worker thread,
// which waits until the operator has chosen.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrova {

// The console's languages, as its page names them: a dialog that a console
// command asks for is titled in the language the console speaks.
enum class ConsoleLanguage : std::uint8_t { Indonesian, English };
inline constexpr std::string_view kConsoleLanguageNames[] = {"id", "en"};

// One file-type filter: its shown name and the extensions it lets through
// (without the dot, e.g. "csv").
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct SaveDialogRequest {
    std::string title;
    std::vector<FileFilter> filters;
    std::string proposed_name;  // the file name offered, no folder
};

struct OpenDialogRequest {
    std::string title;
    std::vector<FileFilter> filters;  // ignored when choosing a folder
    bool folder = false;              // choose one folder instead of one file
};

// What a dialog answers: the chosen local path, none when the operator
// cancelled, or the dialog service's own text when it could not be shown or
// the choice is not a local path.
using DialogChoice = std::expected<std::optional<std::filesystem::path>, std::string>;

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual DialogChoice save(const SaveDialogRequest& request) = 0;
    virtual DialogChoice open(const OpenDialogRequest& request) = 0;
};

// The answer of a command that needs a dialog in a shell without one.
inline constexpr const char* kNoFileDialogs = "Dialog file tidak tersedia";

}  // namespace kestrova
