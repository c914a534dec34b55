#include <cstdlib>
#include <string>
#include <vector>

#include "tolmo.hpp"

int main(int argc, char** argv) {
    // Engine messages are English unless the user chose a language for them.
    setenv("QUORVEL_LANG", "en", 0);
    tolmo::install_ctrl_handler::install();
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    tolmo::hide_passwords(argc, argv);
    std::exit(tolmo::main_with(arguments));
}
