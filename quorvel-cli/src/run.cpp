/*
 * Defines the flag that marks a run as interrupted and the switch that sends the parsed command to
 * the Run method doing its work.
 */
#include "run.hpp"

#include <fmt/format.h>

namespace tolmo::run {

std::atomic<bool> CANCELLED{false};

exit::Outcome<json::Object> Run::execute() {
    using args::Command;
    switch (options.command) {
        case Command::List:
        case Command::ListTechnical:
        case Command::ListBare:
            // Commands that share a method are told apart there by options.command.
            return list();
        case Command::Test:
            return test();
        case Command::Delete:
            return remove();
        case Command::Print:
            return print();
        case Command::Repair:
            return repair();
        case Command::Extract:
        case Command::ExtractFlat:
            return extract();
        case Command::Add:
        case Command::Move:
        case Command::Update:
        case Command::Freshen:
            return add();
        case Command::Help:
            break;
    }
    // Reached by Help, which breaks out of the switch, and by a value no case names.
    return exit::fail(fmt::format("the {} command is not available in this build yet",
                                  args::short_name(options.command)),
                      exit::FATAL);
}

}  // namespace tolmo::run
