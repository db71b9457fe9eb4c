// kestrova-test-cupsd: a private print scheduler for the browser tests and
// for trying the assistant without a printer. Prints
// "CUPS_SERVER=127.0.0.1:<port>" when ready, then reads one command a line
// from standard input and answers one line ("ok", "ok <value>" or
// "error <text>"). It stops the scheduler when input ends. The commands are
// in kUsage below.
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "support/cupsd.h"

using namespace kestrova::testing;

namespace {

// Printed for --help. Its kind names are the ones queue_kind maps and kKinds lists, so all three
// change together when a kind is added.
constexpr const char* kUsage = R"(Usage: kestrova-test-cupsd [--help]

Runs a CUPS scheduler of its own on 127.0.0.1 (a free port) whose queues print
into files, apart from the machine's CUPS. Once ready it prints
CUPS_SERVER=127.0.0.1:<port>, then reads one command a line and answers each
with "ok", "ok <value>" or "error <text>":

  add <queue> <kind> [description]   adds (or replaces) a queue; kind is one of
      pass              prints the sheet's PDF into the queue's file
      media-empty       prints, then reports the paper out
      offline           holds the job as an offline printer does
      failing-filter    the filter fails: the job stops
      failing-backend   the printer refuses the job: it is aborted
  remove <queue>
  pause <queue> [reason]
  resume <queue>
  output <queue>     the file the queue prints into; each print replaces
                     it, so it holds the last print only (a queue added in
                     this session)

It stops, removing its queues, when its input ends (Ctrl-D).)";

// Quoted in the error for an unknown or missing kind.
constexpr const char* kKinds = "pass, media-empty, offline, failing-filter, failing-backend";

// Exact, case-sensitive match; anything else, including the empty name left when no kind was
// given, gives nullopt.
std::optional<CupsQueueKind> queue_kind(std::string_view kind) {
    if (kind == "pass") return CupsQueueKind::PassThrough;
    if (kind == "media-empty") return CupsQueueKind::MediaEmpty;
    if (kind == "offline") return CupsQueueKind::Offline;
    if (kind == "failing-filter") return CupsQueueKind::FailingFilter;
    if (kind == "failing-backend") return CupsQueueKind::FailingBackend;
    return std::nullopt;
}

// An answer stays on one line, whatever the CUPS tools wrote into an error.
std::string one_line(std::string text) {
    // CR and LF become spaces, then trailing spaces are dropped: "denied\n" answers as "denied".
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Drops the one blank that separates a word from the rest of the line.
std::string rest_of(std::istringstream& in) {
    std::string rest;
    std::getline(in, rest);
    // Only one blank goes: after "pause q  two" the rest is " two".
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    return rest;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        // Only a single "--help" or "-h" prints usage and exits 0; any other argument exits 2.
        if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
            std::cout << kUsage << std::endl;
            return 0;
        }
        std::cerr << "kestrova-test-cupsd: unknown argument: " << argv[1] << "\nUsage: kestrova-test-cupsd [--help]"
                  << std::endl;
        return 2;
    }

    // On failure one error line is printed and the program exits 1, so a reader sees either this
    // line or CUPS_SERVER=, never both.
    auto cups = Cupsd::start();
    if (!cups) {
        std::cout << "error " << one_line(cups.error()) << std::endl;
        return 1;
    }
    std::cout << "CUPS_SERVER=" << (*cups)->server() << std::endl;
    std::set<std::string> queues;  // the queues this session added and has not removed
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, queue;
        in >> verb >> queue;
        std::string rest = rest_of(in);
        std::expected<void, std::string> r;
        if (verb == "add") {
            // The rest is split again: its first word is the kind, and the remaining text, minus
            // one leading blank, is the description.
            std::istringstream more(rest);
            std::string kind_name;
            more >> kind_name;
            auto kind = queue_kind(kind_name);
            // The queue is checked before the kind, so a bare "add" reports the missing queue.
            if (queue.empty()) {
                std::cout << "error add needs a queue and a kind: add <queue> <kind> [description]" << std::endl;
                continue;
            }
            if (!kind) {
                std::cout << "error unknown kind " << (kind_name.empty() ? "(none)" : kind_name) << ": one of " << kKinds
                          << std::endl;
                continue;
            }
            r = (*cups)->add_queue({.name = queue, .description = rest_of(more), .kind = *kind});
            // Only successful adds are tracked, which is all the output command consults.
            if (r) queues.insert(queue);
        } else if (verb == "remove") {
            r = (*cups)->remove_queue(queue);
            if (r) queues.erase(queue);
        } else if (verb == "pause") {
            // The reason is the whole rest of the line and may be empty.
            r = (*cups)->pause(queue, rest);
        } else if (verb == "resume") {
            r = (*cups)->resume(queue);
        } else if (verb == "output") {
            // Refuses any queue not added, or already removed, in this session, without asking the
            // scheduler.
            if (!queues.contains(queue)) {
                std::cout << "error no queue " << (queue.empty() ? "(none)" : queue)
                          << " here: add it first (add <queue> <kind>)" << std::endl;
                continue;
            }
            std::cout << "ok " << (*cups)->output_path(queue).string()
                      << " (each print replaces this file: it holds the last print only)" << std::endl;
            // output prints its own answer and skips the shared ok/error print below.
            continue;
        } else {
            // A default-constructed r means success, so each branch that can fail assigns its own
            // result.
            r = std::unexpected("unknown command " + verb);
        }
        if (r) std::cout << "ok" << std::endl;
        else std::cout << "error " << one_line(r.error()) << std::endl;
    }
    return 0;
}
