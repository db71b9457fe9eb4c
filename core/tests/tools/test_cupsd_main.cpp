// kestrova-test-cupsd: a private print scheduler for the browser tests.
// Prints "CUPS_SERVER=127.0.0.1:<port>" when ready, then reads one command a
// line from standard input and answers one line ("ok", "ok <value>" or
// "error <text>"). It stops the scheduler when input ends.
//   add <queue> <kind> [description...]   kind: pass, media-empty, offline, failing-filter, failing-backend
//   remove <queue> | pause <queue> [reason...] | resume <queue> | output <queue>
#include <iostream>
#include <sstream>

#include "support/cupsd.h"

using namespace kestrova::testing;

int main() {
    auto cups = Cupsd::start();
    if (!cups) {
        std::cout << "error " << cups.error() << std::endl;
        return 1;
    }
    std::cout << "CUPS_SERVER=" << (*cups)->server() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string verb, queue;
        in >> verb >> queue;
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        std::expected<void, std::string> r;
        if (verb == "add") {
            std::istringstream more(rest);
            std::string kind;
            more >> kind;
            std::string description;
            std::getline(more, description);
            if (!description.empty() && description.front() == ' ') description.erase(0, 1);
            CupsQueueOptions q{.name = queue, .description = description};
            if (kind == "media-empty") q.kind = CupsQueueKind::MediaEmpty;
            else if (kind == "offline") q.kind = CupsQueueKind::Offline;
            else if (kind == "failing-filter") q.kind = CupsQueueKind::FailingFilter;
            else if (kind == "failing-backend") q.kind = CupsQueueKind::FailingBackend;
            r = (*cups)->add_queue(q);
        } else if (verb == "remove") {
            r = (*cups)->remove_queue(queue);
        } else if (verb == "pause") {
            r = (*cups)->pause(queue, rest);
        } else if (verb == "resume") {
            r = (*cups)->resume(queue);
        } else if (verb == "output") {
            std::cout << "ok " << (*cups)->output_path(queue).string() << std::endl;
            continue;
        } else {
            r = std::unexpected("unknown command " + verb);
        }
        if (r) std::cout << "ok" << std::endl;
        else std::cout << "error " << r.error() << std::endl;
    }
    return 0;
}
