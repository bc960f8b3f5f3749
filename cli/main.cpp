// SPDX-License-Identifier: BSD-3-Clause
// quadrel-cli: the one place that finds the command, parses its arguments and turns failures into exit
// codes (0 success, 1 a file or the work failed, 2 a usage error).
#include "cli/analysis.h"
#include "cli/command_table.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace quadrel::cli;
    std::vector<std::string> args(argv + 1, argv + argc);
    // With no arguments at all the help is a usage error: it goes to stderr and the exit code is
    // 2. An explicit request prints it to stdout and exits with 0.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(toolHelp().c_str(), args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    if (args[0] == "--version" || args[0] == "-V") {
        std::printf("%s\n", versionText().c_str());
        // A failed flush, such as to a full disk or a closed pipe, turns into exit code 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (args[0] == "--man-page") { // for the build, which installs the page
        std::fputs(manPage().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const CommandSpec* command = nullptr;
    // If two entries share a name, the last one wins.
    for (const CommandSpec& c : commands())
        if (c.name == args[0]) command = &c;
    if (!command) {
        std::fprintf(stderr, "quadrel-cli: unknown command '%s'\n", printable(args[0]).c_str());
        std::fputs(toolHelp().c_str(), stderr);
        return 2;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Help is looked for before parsing, so it works even when the other arguments are invalid.
    // The scan stops at "--", so a "--help" after it stays an operand.
    for (const std::string& a : rest) {
        if (a == "--") break;
        if (a == "--help" || a == "-h") {
            std::fputs(commandHelp(*command).c_str(), stdout);
            return 0;
        }
    }
    // A UsageError exits with 2 and points to the command's help; any other std::exception exits
    // with 1.
    try {
        return command->run(parseArguments(*command, rest));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "quadrel-cli: %s\n(see 'quadrel-cli %s --help')\n", printable(e.what(), true).c_str(),
                     command->name.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quadrel-cli: %s\n", printable(failureText(e), true).c_str());
        return 1;
    }
}
