// kestrova-testhost [--port N] [--no-state]
// Prints one line "KESTROVA_TESTHOST <login url> <control token>" when ready.
#include <cstdlib>
#include <cstring>
#include <iostream>

#include <sys/prctl.h>
#include <csignal>

#include "app/run.h"
#include "shell/page_files.h"
#include "testhost_shell.h"

int main(int argc, char** argv) {
    // A test run that is killed (a timeout, Ctrl-C) must not leave its host
    // behind holding the fixed tablet port for every later run.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    kestrova::testhost::Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-state") == 0) {
            options.manage_state = false;
        } else if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
            options.port = static_cast<std::uint16_t>(std::atoi(argv[++i]));
        } else {
            std::cerr << "usage: kestrova-testhost [--port N] [--no-state]\n";
            return 2;
        }
    }
    return kestrova::run(
        [options](const kestrova::AppContext& ctx) { return kestrova::testhost::make_testhost_shell(ctx, options); },
        kestrova::embedded_page_files());
}
