#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "shell/shell.h"

namespace kestrova::testhost {

struct Options {
    std::uint16_t port = 0;     // 0: any free port
    bool manage_state = true;   // false: start without registering the state
};

// A shell for browser tests: serves the page on 127.0.0.1 behind a random
// token (exchanged for a cookie at /__login) and an Origin check; one
// websocket per page carries commands, events and shell operations; dialogs
// answer what the test scripted through /__control, where a test's own
// snapshot also holds the core's pushes back until it is released.
std::expected<std::unique_ptr<Shell>, std::string> make_testhost_shell(const AppContext& ctx, Options options);

}  // namespace kestrova::testhost
