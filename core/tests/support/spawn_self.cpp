/*
 * Starts the current executable again, found through /proc/self/exe, as a child via posix_spawn.
 * The child gets a gtest filter, disabled tests enabled, and one extra environment entry placed
 * before the inherited ones.
 */
#include "support/spawn_self.h"

#include <spawn.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace kestrova::testing {

pid_t spawn_self(const std::string& filter, const std::string& env) {
    std::vector<std::string> envs{env};
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    std::vector<char*> envp;
    // envp points into the strings owned by envs, so envs must stay alive until posix_spawn
    // returns.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string arg = "--gtest_filter=" + filter;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), arg.data(), disabled.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
    return pid;
}

}  // namespace kestrova::testing
