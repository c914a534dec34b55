#pragma once
// One run of the program: the parsed options, the warnings recorded, and the command's work.
#include <atomic>
#include <string>
#include <vector>

#include "args.hpp"
#include "exit.hpp"
#include "json.hpp"

namespace tolmo::run {

// Set by the interrupt handler, never cleared. Read by progress callbacks and at the end.
extern std::atomic<bool> CANCELLED;

struct Run {
    args::Options options;
    std::vector<std::string> warnings;

    // Runs the parsed command; its JSON result object or a failure.
    exit::Outcome<json::Object> execute();
};

}  // namespace tolmo::run
