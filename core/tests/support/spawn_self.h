#pragma once
// Runs this test program again as a child process, limited to the tests
// `filter` names (disabled ones included), with `env` ("NAME=value") added to
// its environment: how a suite runs a part of itself that it then kills, as a
// crash of the program would end it. The child's pid, or -1.

#include <string>

#include <sys/types.h>

namespace kestrova::testing {

pid_t spawn_self(const std::string& filter, const std::string& env);

}  // namespace kestrova::testing
