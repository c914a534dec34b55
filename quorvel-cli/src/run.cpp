#include "run.hpp"

#include <fmt/format.h>

namespace tolmo::run {

std::atomic<bool> CANCELLED{false};

exit::Outcome<json::Object> Run::execute() {
    // The engine side of the commands is not built yet: say so plainly rather than pretend.
    return exit::fail(fmt::format("the {} command is not available in this build yet",
                                  args::short_name(options.command)),
                      exit::FATAL);
}

}  // namespace tolmo::run
