#pragma once
// Running a helper program to its end, within a time limit.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace kestrova {

// What a program that ran to its end left behind.
struct ProgramOutput {
    int status = 0;  // as waitpid gives it (WIFEXITED, WEXITSTATUS, ...)
    std::string out;
    std::string err;

    bool exited_zero() const;
};

// Why a program gave no ProgramOutput.
struct ProgramError {
    enum class Kind {
        Start,    // it could not be started (`err`: errno's value, e.g. ENOENT or EACCES)
        TimedOut, // it was still running at the deadline and was killed
    };
    Kind kind = Kind::Start;
    int err = 0;
};

// Runs argv[0] (a path: no search of PATH) with the arguments argv[1..]. Its
// standard input is /dev/null; its standard output and error are read
// together to their ends, so a program that fills one of them never blocks
// while the other is waited on. A program still running when `limit` has
// passed, even one that closed its outputs, is killed and reaped. `env`
// replaces this process's environment when given. The child starts with
// default signal handling and no blocked signal, whatever this process has,
// and with no descriptor open but its standard three.
std::expected<ProgramOutput, ProgramError> run_program(const std::vector<std::string>& argv,
                                                       std::chrono::milliseconds limit,
                                                       const std::vector<std::string>* env = nullptr);

}  // namespace kestrova
