/*
 * Runs RunReg on the arguments after the program name, using the standard streams.
 */
#include <iostream>

#include "reg_commands.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return regtool::RunReg(args, std::cin, std::cout, std::cerr);
}
