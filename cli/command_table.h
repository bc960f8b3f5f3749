// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace quadrel::cli {

// A command-line option: "--name" alone, or "--name VALUE". The table is the one description of the tool:
// parsing, --help, the man page and the bash completion all come from it. A value name with "|" lists the
// accepted words; one with FILE, DIR or a file extension completes as a path.
struct OptionSpec {
    std::string name;
    std::string valueName; // empty: a flag
    std::string help;
    bool repeatable = false;
    char shortName = 0; // 'o' gives -o beside --output
};

// What a command received: its positional arguments and its options by name.
struct Invocation {
    std::vector<std::string> arguments;
    std::map<std::string, std::vector<std::string>> options;

    bool has(const std::string& name) const { return options.count(name) != 0; }
    const std::string& value(const std::string& name) const { return options.at(name).back(); }
    std::string valueOr(const std::string& name, const std::string& fallback) const {
        return has(name) ? value(name) : fallback;
    }
};

struct CommandSpec {
    std::string name;
    std::string arguments; // shown in the usage line, e.g. "[FILE...]"
    std::string summary;
    std::string description;
    size_t minArguments = 0;
    size_t maxArguments = static_cast<size_t>(-1);
    std::vector<OptionSpec> options;
    std::function<int(const Invocation&)> run;
};

// A mistake in how the tool was called: printed with a hint to --help, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Every command of the tool, in the order --help lists them.
const std::vector<CommandSpec>& commands();

// Parses the arguments that follow the command name against its table entry.
Invocation parseArguments(const CommandSpec& command, const std::vector<std::string>& args);

std::string commandHelp(const CommandSpec& command);
std::string toolHelp();
// "quadrel-cli 0.2.0"
std::string versionText();

// Text for the terminal: control characters (a line break too, unless kept) and bytes that are no UTF-8
// become \xHH, so that a file name cannot move the cursor, recolour or garble the terminal.
std::string printable(const std::string& text, bool keepLineBreaks = false);
// The bash completion script and the man page (roff), made from the same table.
std::string bashCompletion();
std::string manPage();

} // namespace quadrel::cli
