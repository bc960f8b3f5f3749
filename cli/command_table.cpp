// SPDX-License-Identifier: BSD-3-Clause
#include "cli/command_table.h"

#include "core/feature_catalog.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>

#ifndef QUADREL_VERSION
#error "QUADREL_VERSION comes from CMake's project()"
#endif

namespace quadrel::cli {

namespace {

// For example, short name 'o', name "output" and value "FILE" give "-o, --output FILE". Without a
// short name, four spaces keep the long names lined up under the others.
std::string optionHead(const OptionSpec& o) {
    std::string head = o.shortName ? std::string("-") + o.shortName + ", " : std::string("    ");
    head += "--" + o.name;
    if (!o.valueName.empty()) head += " " + o.valueName;
    return head;
}

// How bash completes an option's value or a command's arguments: words, paths, folders or nothing.
enum class ValueKind { None, Words, Path, Folder };

// The tests run in this order, so a '|' wins over everything else and "DIR" wins over "FILE".
// "mm|inch" gives words, "OUT" and any name with a dot give a path, and "N" gives nothing.
ValueKind valueKind(const std::string& valueName) {
    if (valueName.find('|') != std::string::npos) return ValueKind::Words;
    if (valueName.find("DIR") != std::string::npos) return ValueKind::Folder;
    if (valueName.find("FILE") != std::string::npos || valueName.find("LIST") != std::string::npos ||
        valueName.find('.') != std::string::npos || valueName == "OUT")
        return ValueKind::Path;
    return ValueKind::None;
}

// The literal words of "mm|inch" or "N|all"; a placeholder in capitals is no word to offer.
std::string words(const std::string& valueName) {
    std::string out;
    size_t start = 0;
    // The loop runs while start equals the size too, so the piece after the last bar is read. A
    // piece with no lowercase letter counts as a placeholder: "N|all" gives "all", and
    // "mm|inch|um" gives "mm inch um".
    while (start <= valueName.size()) {
        const size_t bar = std::min(valueName.find('|', start), valueName.size());
        const std::string w = valueName.substr(start, bar - start);
        const bool placeholder = std::none_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (!w.empty() && !placeholder) out += (out.empty() ? "" : " ") + w;
        start = bar + 1;
    }
    return out;
}

// Text for roff: backslashes and hyphens escaped, no line starting with a control character.
std::string roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char c : text) {
        // A '.' or a quote at the start of a line would be read as a request, and the zero-width
        // \& in front stops that. For example, ".x" becomes "\&.x" and "a-b" becomes "a\-b".
        if (lineStart && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        lineStart = c == '\n';
    }
    return out;
}

} // namespace

// Builds a CLI11 parser from the command's table. A flag counts how often it is given, and an
// option with a value collects every value given. After parsing, each count is checked against
// repeatable. Parse errors become UsageError.
Invocation parseArguments(const CommandSpec& command, const std::vector<std::string>& args) {
    CLI::App app{command.summary, "quadrel-cli " + command.name};
    app.set_help_flag(); // main() answers --help from the table
    app.allow_windows_style_options(false);
    std::map<std::string, std::vector<std::string>> values;
    std::map<std::string, int64_t> counts;
    for (const OptionSpec& o : command.options) {
        const std::string names = (o.shortName ? std::string("-") + o.shortName + "," : std::string()) + "--" + o.name;
        // Flags cannot take a value of their own. Options take exactly one value each time they
        // appear, and every occurrence is kept so a repeat can be detected below.
        if (o.valueName.empty())
            app.add_flag(names, counts[o.name])->disable_flag_override();
        else
            app.add_option(names, values[o.name])
                ->type_name(o.valueName)
                ->expected(1)
                ->allow_extra_args(false)
                ->take_all();
    }
    Invocation inv;
    app.add_option("arguments", inv.arguments);
    // CLI11 wants the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        throw UsageError(e.what());
    }
    for (const OptionSpec& o : command.options) {
        const size_t n = o.valueName.empty() ? static_cast<size_t>(counts[o.name]) : values[o.name].size();
        if (n == 0) continue;
        if (n > 1 && !o.repeatable) throw UsageError("option --" + o.name + " given twice");
        // A flag is stored as n empty strings, so flags and options share one map: presence is a
        // key, and the count is the vector's size.
        inv.options[o.name] = o.valueName.empty() ? std::vector<std::string>(n) : values[o.name];
    }
    // The argument count is checked only after the options, so a repeated option is reported
    // first.
    if (inv.arguments.size() < command.minArguments)
        throw UsageError("'" + command.name + "' needs " + command.arguments);
    if (inv.arguments.size() > command.maxArguments) throw UsageError("too many arguments for '" + command.name + "'");
    return inv;
}

// Option heads are padded to column 30. A head of 30 characters or more stands on its own line,
// and its help starts on the next line at column 30.
std::string commandHelp(const CommandSpec& c) {
    std::ostringstream s;
    s << "usage: quadrel-cli " << c.name;
    if (!c.options.empty()) s << " [OPTIONS]";
    if (!c.arguments.empty()) s << " " << c.arguments;
    s << "\n\n" << c.summary << "\n";
    if (!c.description.empty()) s << "\n" << c.description << "\n";
    if (!c.options.empty()) {
        s << "\noptions:\n";
        for (const OptionSpec& o : c.options) {
            std::string head = "  " + optionHead(o);
            if (head.size() < 30)
                head.resize(30, ' ');
            else
                head += "\n" + std::string(30, ' ');
            s << head << o.help << (o.repeatable ? " (repeatable)" : "") << "\n";
        }
    }
    return s.str();
}

// Command names are padded to column 16, so every summary starts in the same column.
std::string toolHelp() {
    std::ostringstream s;
    s << "usage: quadrel-cli COMMAND [OPTIONS] [ARGUMENTS]\n"
         "       quadrel-cli --version | --help\n\n"
         "Counts and measures cells in microscope images without a window.\n\ncommands:\n";
    for (const CommandSpec& c : commands()) {
        std::string head = "  " + c.name;
        if (head.size() < 16) head.resize(16, ' ');
        s << head << c.summary << "\n";
    }
    s << "\n'quadrel-cli COMMAND --help' describes a command.\n";
    return s.str();
}

std::string versionText() {
    return std::string("quadrel-cli ") + QUADREL_VERSION;
}

// In the script, the first word completes command names. After that, each command has a case on
// the previous word that picks how the option's value completes, then falls back to options or
// arguments. Options with the same action share one case arm. Because byAction is an ordered map,
// the arms come out sorted by action text, so the script is the same on every run.
std::string bashCompletion() {
    std::ostringstream s;
    s << "# bash completion for quadrel-cli, made from its option table by 'quadrel-cli completion bash'\n"
         "_quadrel_cli() {\n"
         "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
         "    COMPREPLY=()\n"
         "    if [[ $COMP_CWORD -eq 1 ]]; then\n"
         "        COMPREPLY=($(compgen -W \"";
    for (const CommandSpec& c : commands())
        s << c.name << " ";
    s << "--help --version\" -- \"$cur\"))\n"
         "        return\n"
         "    fi\n"
         "    case ${COMP_WORDS[1]} in\n";
    for (const CommandSpec& c : commands()) {
        s << "    " << c.name << ")\n        case $prev in\n";
        std::map<std::string, std::vector<std::string>> byAction;
        for (const OptionSpec& o : c.options) {
            if (o.valueName.empty()) continue;
            std::string names = "--" + o.name;
            if (o.shortName) names = std::string("-") + o.shortName + "|" + names;
            std::string action;
            switch (valueKind(o.valueName)) {
            case ValueKind::Words:
                action = "COMPREPLY=($(compgen -W \"" + words(o.valueName) + "\" -- \"$cur\"))";
                break;
            case ValueKind::Path:
                action = "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))";
                break;
            case ValueKind::Folder:
                action = "compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- \"$cur\"))";
                break;
            case ValueKind::None:
                action = ":"; // a number or a name nobody can guess
                break;
            }
            byAction[action].push_back(names);
        }
        for (const auto& [action, names] : byAction) {
            s << "        ";
            for (size_t i = 0; i < names.size(); ++i)
                s << (i ? "|" : "") << names[i];
            s << ") " << action << "; return ;;\n";
        }
        // A word starting with '-' completes to the command's options, both long and short, plus
        // --help.
        s << "        esac\n        if [[ $cur == -* ]]; then\n            COMPREPLY=($(compgen -W \"--help";
        for (const OptionSpec& o : c.options)
            s << " --" << o.name << (o.shortName ? std::string(" -") + o.shortName : "");
        s << "\" -- \"$cur\"))\n        else\n";
        // A command whose arguments are "SHELL" offers only "bash". Any other argument completes
        // as a file name, and a command with no arguments offers nothing.
        if (c.arguments == "SHELL")
            s << "            COMPREPLY=($(compgen -W \"bash\" -- \"$cur\"))\n";
        else if (!c.arguments.empty())
            s << "            compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- \"$cur\"))\n";
        else
            s << "            :\n";
        s << "        fi\n        ;;\n";
    }
    s << "    esac\n"
         "}\n"
         "complete -F _quadrel_cli quadrel-cli\n";
    return s.str();
}

std::string manPage() {
    std::ostringstream s;
    // No date: the page of a version is the same whenever it is built.
    s << ".TH QUADREL\\-CLI 1 \"\" \"" << roff(versionText()) << "\" \"User Commands\"\n"
      << ".SH NAME\nquadrel\\-cli \\- count and measure cells in microscope images from the command line\n"
      << ".SH SYNOPSIS\n.B quadrel\\-cli\n.I COMMAND\n[\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n.br\n"
      << ".B quadrel\\-cli\n\\fB\\-\\-version\\fR | \\fB\\-\\-help\\fR\n"
      << ".SH DESCRIPTION\n"
      << roff("quadrel-cli opens each file as the desktop program quadrel does (an image or a .ddm document), runs "
              "the analysis its options ask for and writes a table (CSV, TSV or JSON). Batches run on every core "
              "and can resume after a kill. Every command answers --help.")
      << "\n.SH COMMANDS\n";
    for (const CommandSpec& c : commands()) {
        s << ".SS \"" << roff(c.name + (c.arguments.empty() ? "" : " " + c.arguments)) << "\"\n"
          << roff(c.summary) << "\n";
        // Paragraphs stay paragraphs; single line breaks flow.
        const std::string& d = c.description;
        // Paragraphs are split on blank lines, and single line breaks become spaces: "a\nb\n\nc"
        // gives ".PP a b" and ".PP c". Setting begin to stop + 2 goes past the end of the text
        // after the last paragraph, which ends the loop.
        for (size_t begin = 0; begin < d.size();) {
            size_t stop = d.find("\n\n", begin);
            if (stop == std::string::npos) stop = d.size();
            std::string paragraph = d.substr(begin, stop - begin);
            for (char& ch : paragraph)
                if (ch == '\n') ch = ' ';
            s << ".PP\n" << roff(paragraph) << "\n";
            begin = stop + 2;
        }
        for (const OptionSpec& o : c.options) {
            s << ".TP\n";
            if (o.shortName) s << "\\fB\\-" << o.shortName << "\\fR, ";
            s << "\\fB" << roff("--" + o.name) << "\\fR";
            if (!o.valueName.empty()) s << " \\fI" << roff(o.valueName) << "\\fR";
            s << "\n" << roff(o.help + (o.repeatable ? " (repeatable)" : "")) << "\n";
        }
    }
    s << ".SH FEATURES\n"
      << roff("Every feature the measure and stats commands take by name (--features), with its unit in the default "
              "measure unit (mm; px for lengths in pixels) and its definition; quadrel-cli features lists them as "
              "a table.")
      << "\n";
    // Units are shown for mm, the default measure unit. A feature whose unit text is empty is
    // printed with no brackets.
    for (const FeatureEntry& f : featureCatalogue()) {
        const std::string unit = featureUnit(f, "mm");
        s << ".TP\n\\fB" << roff(f.name) << "\\fR" << (unit.empty() ? "" : " (" + roff(unit) + ")") << "\n"
          << roff(f.definition) << "\n";
    }
    s << ".SH EXIT STATUS\n"
      << roff("0 when every file was analysed; 1 when a file could not be opened or analysed (the others are "
              "still written) or the table could not be written; 2 for a usage error, which leaves every output "
              "untouched.")
      << "\n.SH ENVIRONMENT\n.TP\n.B SOURCE_DATE_EPOCH\n"
      << roff("When set, save writes the same .ddm bytes for the same input and options: the times stored in "
              "the document come from it.")
      << "\n.SH EXAMPLES\n.nf\n"
      << roff("quadrel-cli measure -f all --fill-holes -o cells.csv images/*.tif\n"
              "find images -name '*.tif' | quadrel-cli measure --files-from - -j 2 -o cells.csv\n"
              "quadrel-cli measure --files-from list.txt --output-dir tables --skip-done\n"
              "quadrel-cli stats --format json -o stats.json a.png b.png\n"
              "quadrel-cli features")
      << "\n.fi\n.SH SEE ALSO\n.BR quadrel (1)\n";
    return s.str();
}

// Escapes each C0 control byte and DEL as \x with two lowercase hex digits, keeping line feeds
// only when asked to. Well-formed UTF-8 passes through unchanged. For example, byte 0x1b becomes
// "\x1b", "é" (C3 A9) stays as it is, and a lone 0xff becomes "\xff".
std::string printable(const std::string& text, bool keepLineBreaks) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&](unsigned char c) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[c >> 4];
        out += digits[c & 15];
    };
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            if ((c < 0x20 && !(keepLineBreaks && c == '\n')) || c == 0x7f)
                escape(c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The length of a well-formed UTF-8 sequence starting here, or 0 (no overlong forms, no surrogates).
        size_t len = 0;
        // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms, and bytes above 0xF4
        // would go past U+10FFFF, so none of them get a length.
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            len = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            len = 4;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k)
            ok = (s[i + k] & 0xC0) == 0x80;
        // After 0xE0, a second byte below 0xA0 means an overlong form; after 0xED, a second byte
        // of 0xA0 or more encodes a surrogate (U+D800 to U+DFFF).
        if (ok && len == 3) {
            const unsigned char d = s[i + 1];
            ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
        }
        // After 0xF0, a second byte below 0x90 means an overlong form; after 0xF4, a second byte
        // of 0x90 or more means a value above U+10FFFF.
        if (ok && len == 4) {
            const unsigned char d = s[i + 1];
            ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
        }
        // C1 controls (U+0080 to U+009F) act on some terminals as their ESC forms do.
        if (ok && len == 2 && c == 0xC2 && s[i + 1] < 0xA0) ok = false;
        // Only the lead byte is escaped, and the scan goes on at the next byte. A bad sequence
        // such as C0 80 therefore comes out as "\xc0\x80", one byte at a time.
        if (!ok) {
            escape(c);
            ++i;
            continue;
        }
        out.append(text, i, len);
        i += len;
    }
    return out;
}

} // namespace quadrel::cli
