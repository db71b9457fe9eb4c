#pragma once
// A bench's own application state in a new temporary folder.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "print/cups_backend.h"
#include "state/app_state.h"

namespace kestrova::bench {

struct TempState {
    std::filesystem::path dir;  // /tmp/kestrova-bench-<name>-XXXXXX, with `data` and `photos` in it
    std::unique_ptr<AppState> state;
};

// Opened as the application opens it, or none with the reason on standard error.
inline std::optional<TempState> open_temp_state(const std::string& name) {
    std::string tmpl = "/tmp/kestrova-bench-" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("cannot make a temporary folder");
        return std::nullopt;
    }
    const std::filesystem::path dir = tmpl;
    auto opened = open_app_state(dir / "data", dir / "photos", make_cups_backend());
    if (!opened) {
        std::fprintf(stderr, "cannot open the state: %s\n", opened.error().c_str());
        return std::nullopt;
    }
    return TempState{dir, std::move(*opened)};
}

}  // namespace kestrova::bench
