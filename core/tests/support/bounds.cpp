/*
 * Arms a process-wide SIGALRM that prints a message and ends the process with status 1, and reads
 * the process's peak resident memory from getrusage.
 */
#include "support/bounds.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

namespace kestrova::testing {

namespace {

const char* g_what = "";

// Uses only raw write calls and _exit, so no stdio buffer, atexit handler or destructor runs
// inside the signal handler.
void on_alarm(int) {
    const char head[] = "\nDeadline passed, still waiting: ";
    (void)!::write(2, head, sizeof head - 1);
    (void)!::write(2, g_what, std::strlen(g_what));
    (void)!::write(2, "\n", 1);
    ::_exit(1);
}

}  // namespace

Deadline::Deadline(unsigned seconds, const char* what) {
    g_what = what;
    struct sigaction sa {};
    sa.sa_handler = on_alarm;
    ::sigaction(SIGALRM, &sa, nullptr);
    ::alarm(seconds * kSlowdown);
}

Deadline::~Deadline() { ::alarm(0); }

std::uint64_t peak_rss_bytes() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in kilobytes, hence the factor of 1024.
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

}  // namespace kestrova::testing
