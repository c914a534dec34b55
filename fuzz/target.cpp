/*
 * Applies the shared bounds: memory through an environment variable, output through the progress
 * callback's answer.
 */
#include "target.hpp"

#include <cstdlib>
#include <string>

#include "quorvel/sevenz_memory.hpp"

namespace fuzz {

void bound_memory() {
    static const bool done = [] {
        const std::string name(quorvel::sevenz_memory::VARIABLE);
        return ::setenv(name.c_str(), std::to_string(MEMORY_LIMIT).c_str(), 1) == 0;
    }();
    (void)done;
}

quorvel::Progress bounded_progress() {
    // Exactly 4194304 bytes done still goes on; one more stops.
    return quorvel::Progress([](const quorvel::ProgressEvent& e) { return e.done <= OUTPUT_CAP; });
}

}  // namespace fuzz
