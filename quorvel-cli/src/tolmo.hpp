#pragma once
// The program entry: one invocation from its argument texts to its exit code.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "exit.hpp"

namespace tolmo {

// The whole invocation; writes everything it prints and answers the exit code.
std::int32_t main_with(std::span<const std::string> arguments);

// Shows a failure (an "ERROR:" line, or the JSON failure envelope) and answers its code.
std::int32_t report_failure(const exit::Failure& failure, bool json,
                            const std::vector<std::string>& warnings);

namespace install_ctrl_handler {
// Sets run::CANCELLED and nothing else.
void handler(int signal);
// Installs the handler for SIGINT and SIGTERM (without SA_RESTART, so a blocking read at the
// password prompt ends) and ignores SIGPIPE, so a closed pipe is an ordinary write error.
void install();
}  // namespace install_ctrl_handler

// Overwrites the values of password switches in the process's argument memory, so that the
// password no longer shows in the process list.
void hide_passwords(int argc, char** argv);

}  // namespace tolmo
