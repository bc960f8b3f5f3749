// SPDX-License-Identifier: BSD-3-Clause
// The table of quadrel-cli's commands.
#include "cli/analysis.h"
#include "cli/batch.h"
#include "cli/command_table.h"
#include "cli/image_input.h"
#include "cli/output_file.h"
#include "cli/output_folder.h"
#include "cli/tables.h"
#include "core/feature_catalog.h"
#include "core/threshold.h"
#include "document/ddm_layout.h"
#include "persistence/table_writer.h"
#include "platform/image_file.h"
#include "platform/image_item_ahead.h"
#include "platform/row_watch.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quadrel::cli {

namespace {

namespace fs = std::filesystem;

// A failed write of OUT from the analysis of IN: names both once ("IN: OUT: reason"), since the reasons of the
// writers often name the file already.
std::string writeFailure(const std::string& in, const std::string& out, const std::string& reason) {
    return in + ": " + (reason.find(out) != std::string::npos ? reason : out + ": " + reason);
}

// Turns an errno value into the system's text for it. Callers read errno right after the failing
// call, before another call can change it.
std::string systemReason(int error) {
    return std::strerror(error);
}

// ---- inputs ----

std::vector<std::string> readList(const std::string& list) {
    // Reads LIST byte by byte ("-" is standard input) and returns its non-empty lines in order.
    // Reading stops at the first bad line, and that line's problem is thrown only after the file
    // is closed.
    std::vector<std::string> paths;
    // Standard input is used as it is and is never closed here; only a list opened by name is
    // closed below.
    std::FILE* in = list == "-" ? stdin : std::fopen(list.c_str(), "r");
    if (!in) throw std::runtime_error(list + ": cannot open: " + systemReason(errno));
    // A line is a path: no longer than the system allows, and without a NUL (/dev/zero is no list).
    std::string p, bad;
    size_t number = 1;
    // endLine strips trailing carriage returns, so a list with CRLF endings gives the same paths
    // as one with LF endings. Blank lines, including lines of only "\r", are dropped. `number`
    // still counts them, so a message names the line as an editor would.
    auto endLine = [&] {
        while (!p.empty() && p.back() == '\r')
            p.pop_back();
        // Where PATH_MAX is 4096, a 4095-byte line is kept as a path and a 4096-byte one is
        // reported, since the terminating NUL needs the last byte.
        if (p.size() >= PATH_MAX) // PATH_MAX counts the terminating NUL
            bad =
                "line " + std::to_string(number) + " is longer than any path (" + std::to_string(PATH_MAX) + " bytes)";
        else if (!p.empty())
            paths.push_back(std::move(p));
        p.clear();
        ++number;
    };
    int c;
    // Once p holds PATH_MAX+1 bytes, the next byte ends the line early and endLine reports it as
    // too long. So a huge line without a newline never makes p grow further. A PATH_MAX-byte path
    // followed by "\r" still fits: it is stripped and then judged as PATH_MAX bytes.
    while (bad.empty() && (c = std::getc(in)) != EOF) {
        if (c == '\n')
            endLine();
        else if (c == '\0')
            bad = "line " + std::to_string(number) + " holds a NUL byte, which no path can";
        else if (p.size() > PATH_MAX) // room for the path and a carriage return, no more
            endLine();
        else
            p += static_cast<char>(c);
    }
    // A last line without a trailing newline still counts, unless a bad line already ended the
    // reading.
    if (bad.empty() && !p.empty()) endLine();
    // ferror and errno are taken before fclose, which may change errno itself.
    const bool failed = std::ferror(in) != 0;
    const int e = errno;
    if (in != stdin) std::fclose(in);
    // A read error is reported ahead of a bad line, since the lines read so far may be incomplete.
    if (failed) throw std::runtime_error(list + ": cannot read: " + systemReason(e));
    if (!bad.empty()) throw std::runtime_error(list + ": " + bad);
    return paths;
}

} // namespace

// Opening a file ourselves first gives the system's reason, which the decoders do not keep.
void checkReadable(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer. The descriptor serves
    // only fstat and is closed at once; the decoders open the path again.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("cannot open: " + systemReason(errno));
    struct stat st {};
    const int r = ::fstat(fd, &st);
    ::close(fd);
    // A directory can be opened read-only, so it is turned into the system's EISDIR text here.
    // FIFOs, devices and sockets are refused on the next line. If fstat itself fails, neither
    // check applies and the path passes.
    if (r == 0 && S_ISDIR(st.st_mode)) throw std::runtime_error("cannot open: " + systemReason(EISDIR));
    if (r == 0 && !S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
}

namespace {

// The analysis options of the command line, with the files they name opened once: a mistyped --roi, --rule
// or --labels is the caller's mistake, found before any work, not a failure of every input in turn.
AnalysisPlan checkedPlan(const Invocation& inv) {
    // planFrom reads the analysis options; checkedPlan then opens every file they name and returns
    // the same plan.
    AnalysisPlan plan = planFrom(inv);
    // Each file is paired with the option that named it, so a missing rule file reads as "--rule
    // r.txt: cannot open: ..." and exits as a usage mistake, not as a failure of the first
    // picture.
    std::vector<std::pair<const char*, std::string>> files;
    if (!plan.roiFile.empty()) files.emplace_back("--roi", plan.roiFile);
    if (!plan.labelsFile.empty()) files.emplace_back("--labels", plan.labelsFile);
    for (const std::string& rule : plan.rules)
        files.emplace_back("--rule", rule);
    for (const auto& [option, file] : files) {
        try {
            checkReadable(file);
        } catch (const std::runtime_error& e) {
            throw UsageError(std::string(option) + " " + file + ": " + e.what());
        }
    }
    // The plan is returned unchanged; runTable calls this only for its checks and discards the
    // result.
    return plan;
}

// A table never replaces what the run reads: a picture, a list, a file an option names.
void refuseOutputOverInputs(const Invocation& inv, const std::vector<std::string>& outputs,
                            std::vector<std::string> read) {
    // `read` arrives holding the inputs and is taken by value, so these option files can be added
    // to it. An output may not replace any of them either.
    for (const char* option : {"files-from", "features-file", "roi", "labels", "rule"})
        if (inv.has(option))
            for (const std::string& v : inv.options.at(option))
                read.push_back(v);
    // outputOverInput gives the clash as (output, input). When the two strings differ, the output
    // is another name for that input file, and the message names both.
    if (const auto clash = outputOverInput(outputs, read))
        throw UsageError(clash->first + " is " +
                         (clash->first == clash->second ? "an input" : "the same file as the input " + clash->second) +
                         ": the table would replace it");
}

// The inputs of a table command: the arguments, the lines of --files-from, "-" for standard input; the
// bundled sample with --sample. No input at all is a mistake (an empty list piped through xargs must not
// give a table of something else); a --files-from list that is empty gives a table without rows.
struct Inputs {
    // `names` can mix arguments and list lines: the arguments come first, then the lines of
    // --files-from in file order.
    std::vector<std::string> names; // as shown: the path given, "-" or "sample"
    bool fromList = false;
    bool sample = false; // --sample: the bundled sample
    // Present only when some name is "-"; runTable makes it before any job runs.
    std::unique_ptr<StdinCopy> stdinCopy;

    // The path to open; empty for the bundled sample.
    std::string pathOf(size_t i) const {
        // "-" resolves to the copy of standard input, so stdinCopy must exist before pathOf meets
        // a "-". The sample test comes second, since under --sample the only name is "sample".
        if (names[i] == "-") return stdinCopy->path();
        if (sample) return "";
        return names[i];
    }
};

// Collects and checks the inputs; every mistake is a UsageError, and the list file is read here,
// before any analysis.
Inputs gatherInputs(const Invocation& inv) {
    Inputs in;
    in.names = inv.arguments;
    // --sample must stand alone; with a FILE or a list beside it, it is not clear which inputs the
    // table covers.
    if (inv.has("sample")) {
        if (!in.names.empty() || inv.has("files-from"))
            throw UsageError("--sample analyses the bundled sample alone: give it without FILE or --files-from");
        in.names.push_back("sample");
        in.sample = true;
        return in;
    }
    // With a list given, an empty list is allowed and leaves `names` empty (or holding only the
    // arguments), so the run writes a table without rows.
    if (inv.has("files-from")) {
        in.fromList = true;
        const std::string list = inv.value("files-from");
        // A list read from standard input cannot share it with a picture given as "-". A "-" line
        // inside the list is caught by the count of dashes below.
        if (list == "-" && std::count(in.names.begin(), in.names.end(), "-"))
            throw UsageError("standard input cannot hold both the list and a picture");
        std::vector<std::string> listed = readList(list);
        in.names.insert(in.names.end(), std::make_move_iterator(listed.begin()), std::make_move_iterator(listed.end()));
    } else if (in.names.empty()) {
        throw UsageError("no input: give FILE..., --files-from LIST, - for standard input, or --sample for the "
                         "bundled sample picture");
    }
    // Counts "-" over the arguments and the list lines together: "-" as an argument plus a "-"
    // line in a file list is refused too.
    const auto dashes = std::count(in.names.begin(), in.names.end(), "-");
    if (dashes > 1) throw UsageError("standard input can be read only once");
    return in;
}

// ---- table options ----

struct TableOptions {
    TableFormat format = TableFormat::Csv;
    // Units: as Auto, with each feature's unit in its column name ("Area (µm²)").
    enum class Header { Auto, Always, Never, Units } header = Header::Auto;
    bool withFile = false;
    // Overwritten in tableOptionsFrom by the number of available cores unless --jobs is given.
    int jobs = 1;
    bool quiet = false;
    bool verbose = false;
    // An empty name or "-" both mean standard output; --output-dir takes its place when set.
    std::string output;    // "" or "-": standard output
    std::string outputDir; // one table per input
    bool skipDone = false;
};

// Turns the table options into TableOptions; each wrong value or combination throws UsageError
// before any input is read.
TableOptions tableOptionsFrom(const Invocation& inv) {
    TableOptions t;
    if (inv.has("format")) {
        const auto f = tableFormatFromName(inv.value("format"));
        if (!f) throw UsageError("--format takes csv, tsv or json, not '" + inv.value("format") + "'");
        t.format = *f;
    }
    if (inv.has("header")) {
        const std::string h = inv.value("header");
        if (h == "auto")
            t.header = TableOptions::Header::Auto;
        else if (h == "always")
            t.header = TableOptions::Header::Always;
        else if (h == "never")
            t.header = TableOptions::Header::Never;
        else if (h == "units")
            t.header = TableOptions::Header::Units;
        else
            throw UsageError("--header takes never, always, auto or units, not '" + h + "'");
        // The format is read first, so --header with json is refused whichever of the two options
        // came first on the line.
        if (t.format == TableFormat::Json) throw UsageError("--header applies to csv and tsv, not json");
    }
    t.jobs = availableCores();
    if (inv.has("jobs")) {
        const std::string j = inv.value("jobs");
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(j.c_str(), &end, 10);
        // "8" passes; "", "8x", "0", "1025" and a number too large for long (errno set by strtol)
        // are refused with the same message.
        if (j.empty() || *end != '\0' || errno != 0 || v < 1 || v > 1024)
            throw UsageError("--jobs takes a number of processes from 1 to 1024, not '" + j + "'");
        t.jobs = static_cast<int>(v);
    }
    t.quiet = inv.has("quiet");
    t.verbose = inv.has("verbose");
    if (t.quiet && t.verbose) throw UsageError("--quiet and --verbose exclude each other");
    t.output = inv.valueOr("output", "");
    t.outputDir = inv.valueOr("output-dir", "");
    t.skipDone = inv.has("skip-done");
    // "-o -" counts as an --output too, so it also conflicts with --output-dir.
    if (!t.output.empty() && !t.outputDir.empty()) throw UsageError("--output and --output-dir exclude each other");
    if (t.skipDone && t.outputDir.empty()) throw UsageError("--skip-done needs --output-dir");
    // Catches an empty folder name such as --output-dir "", which valueOr alone would take for no
    // option.
    if (inv.has("output-dir") && t.outputDir.empty()) throw UsageError("--output-dir needs a folder");
    return t;
}

} // namespace

// ---- the table commands ----

namespace {

// The feature columns of measure and stats are the names of the chosen features, in their list
// order.
std::vector<std::string> featureColumns(const FeatureList& features) { return featureNames(features); }

// The classes table has three fixed columns whatever features are chosen.
std::vector<std::string> classColumns(const FeatureList&) {
    return {"Class", "Size", "Cells"};
}


} // namespace

// The fields are, in order, the leading column, the key the rows are filed under, the column maker
// and the row maker. An empty leading column is how the code below recognises the classes kind.
const TableKind kMeasure{"Id", "cells", featureColumns, cellRows};
const TableKind kStats{"Statistic", "statistics", featureColumns, statisticRows};
const TableKind kClasses{"", "classes", classColumns, classRows};

// Builds the column list and the writer once per run, so that every input's block fits the same
// header.
TableSetup tableSetup(const Invocation& inv, const TableKind& kind, bool withFile, TableFormat format, bool verbose) {
    AnalysisPlan plan = planFrom(inv);
    // The columns come from the options alone, so every file and every chunk of a batch has the same ones.
    CQuadrelDoc blank;
    const FeatureList features = featuresFor(plan, blank);
    std::vector<std::string> columns;
    // Column order: leading column, File, Page, then the kind's columns. For measure over a list
    // with all pages: Id, File, Page, Area, ...
    if (!kind.firstColumn.empty()) columns.push_back(kind.firstColumn);
    if (withFile) columns.push_back("File");
    if (plan.allPages) columns.push_back("Page");
    for (std::string& c : kind.columns(features))
        columns.push_back(std::move(c));
    // Set only for "--header units"; tableBlock then builds a header with units from each analysed
    // document.
    const bool unitsHeader = inv.has("header") && inv.value("header") == "units";
    TableWriter writer(format, columns, kind.rowsKey);
    return TableSetup{&kind, std::move(plan), inv, withFile, verbose, std::move(writer), unitsHeader};
}

// Rewrites the feature titles with the document's units and returns the writer's header line for
// them. With titles Id, File, Area, Perimeter and two features, c starts at 4 - 2 = 2, so only
// Area and Perimeter are renamed.
std::string unitsHeader(const TableWriter& writer, const CQuadrelDoc& doc) {
    std::vector<std::string> titles = writer.columns();
    const FeatureList& features = *doc.GetFeatures();
    // The feature columns are the last ones, in the document's order.
    size_t c = titles.size() - std::min(titles.size(), features.size());
    for (const auto& [pos, f] : features) {
        titles[c] = columnTitle(titles[c], doc.FeatureUnit(f));
        ++c;
    }
    return writer.header(titles);
}

// Analyses one input and returns its table block, its notes, its header with units and its page
// errors. The path is empty for the bundled sample.
FileOutcome tableBlock(const TableSetup& setup, const std::string& shown, const std::string& path) {
    const TableKind& kind = *setup.kind;
    const AnalysisPlan& plan = setup.plan;
    FileOutcome o;
    // The sample has no path to check; a named file gets the system's reason here rather than a
    // decoder's.
    if (!path.empty()) checkReadable(path);
    for (const std::optional<int>& page : pagesToAnalyse(path, plan)) {
        // Each page gets its own copy of the plan with only the page changed.
        AnalysisPlan one = plan;
        one.page = page;
        try {
            AnalysisInput input;
            input.keepPictures = false;
            Analysis a = analyse(path, one, input);
            std::vector<TableRow> rows = kind.rows(*a.doc);
            // Extra columns go right after Id, or first when there is no leading column (classes).
            const auto at = kind.firstColumn.empty() ? 0 : 1;
            for (TableRow& r : rows) {
                // Page is inserted first and File then at the same place, which pushes Page one
                // right: Id, File, Page, as tableSetup orders them. Pages print 1-based, and no
                // page chosen prints 1.
                if (plan.allPages) r.insert(r.begin() + at, int64_t{page.value_or(0) + 1});
                if (setup.withFile) r.insert(r.begin() + at, shown);
            }
            // describe gives the block's metadata (used by JSON) and the lines -v prints.
            Described d = describe(shown, path, *a.doc, one, setup.inv, a.doc->WorkingCells().size());
            // The classes table has no feature columns to name the units of.
            if (kind.firstColumn.empty())
                std::erase_if(d.meta, [](const auto& member) { return member.first == "units"; });
            // The first successful page sets the header and unit. A later page with another header
            // throws inside this try, so with all pages it becomes that page's error and the pages
            // before keep their rows.
            if (setup.unitsHeader && !kind.firstColumn.empty()) {
                // Pages of one file may be calibrated apart; a block holds one header's units.
                std::string header = unitsHeader(setup.writer, *a.doc);
                if (o.ok && header != o.header)
                    throw std::runtime_error("its lengths are in " + a.doc->LengthUnit() +
                                             ", those of the pages before in " + o.lengthUnit +
                                             ": one header cannot name both");
                o.header = std::move(header);
                o.lengthUnit = a.doc->LengthUnit();
            }
            // A separator goes only between blocks of successive pages, never before the first.
            if (o.ok) o.block += setup.writer.separator();
            o.block += setup.writer.block(d.meta, rows);
            o.ok = true;
            if (setup.verbose) o.notes += d.verbose;
        } catch (const UsageError&) {
            throw;
        } catch (const std::exception& e) {
            // For a single page the failure leaves tableBlock as it is. With all pages each
            // failure becomes a "page N: reason" line, the lines are joined by newlines, and the
            // pages that worked still give rows.
            if (!plan.allPages) throw;
            o.error += (o.error.empty() ? "" : "\n") + std::string("page ") + std::to_string(page.value_or(0) + 1) +
                       ": " + failureText(e);
        }
    }
    return o;
}

namespace {

// Shared body of measure, stats and classes. All checks come first, then either one table per
// input in --output-dir or one table for all inputs.
int runTable(const Invocation& inv, const TableKind& kind) {
    // Every check that can fail on the command line comes before any output is touched.
    checkedPlan(inv);
    const TableOptions opts = tableOptionsFrom(inv);
    Inputs inputs = gatherInputs(inv);
    const size_t count = inputs.names.size();
    // File is shown with --with-file, with any list (even one holding a single path) or with
    // several inputs. So the chunks of a batch have the same columns.
    const bool withFile = inv.has("with-file") || inputs.fromList || count > 1;

    std::vector<fs::path> perInput;
    if (!opts.outputDir.empty()) {
        // Maps each output name to the first input that claimed it. If two inputs such as
        // a/cells.png and b/cells.png would give the same name, the run stops before writing
        // anything.
        std::map<std::string, size_t> seen;
        for (size_t i = 0; i < count; ++i) {
            if (inputs.names[i] == "-") throw UsageError("--output-dir needs named inputs, not standard input");
            const std::string name = outputName(inputs.names[i], opts.format);
            if (auto [it, fresh] = seen.emplace(name, i); !fresh)
                throw UsageError("'" + inputs.names[it->second] + "' and '" + inputs.names[i] + "' would both write " +
                                 name + " in --output-dir");
            perInput.push_back(fs::path(opts.outputDir) / name);
        }
    }
    // The --output value is checked even when empty. The per-input tables are checked against the
    // inputs as well.
    std::vector<std::string> outputs{opts.output};
    for (const fs::path& p : perInput)
        outputs.push_back(p.string());
    // The bundled sample is no file on disk, so there is no input to protect.
    refuseOutputOverInputs(inv, outputs, inputs.sample ? std::vector<std::string>{} : inputs.names);
    // The copy of standard input is made only once the command line has passed every check above.
    if (std::count(inputs.names.begin(), inputs.names.end(), "-")) inputs.stdinCopy = std::make_unique<StdinCopy>();

    const TableSetup setup = tableSetup(inv, kind, withFile, opts.format, opts.verbose);
    const TableWriter& writer = setup.writer;
    // The job captures setup and inputs by reference; both outlive every call of runOrdered below.
    const FileJob job = [&](size_t i) { return tableBlock(setup, inputs.names[i], inputs.pathOf(i)); };

    int status = 0;
    // A count of zero gives Progress nothing to show, which is how --quiet hides the line.
    Progress progress(opts.quiet ? 0 : count);
    // Handles one finished input: clears the progress line, prints its notes and errors, sets the
    // exit status, then shows the next input's name.
    auto report = [&](size_t i, FileOutcome& o) {
        progress.clear();
        if (!o.notes.empty()) std::fputs(printable(o.notes, true).c_str(), stderr);
        if (!o.error.empty()) {
            // One line per failure: a file, or pages of it.
            size_t start = 0;
            // Splits the error text at newlines: "page 2: x\npage 4: y" for f.tif prints
            // "quadrel-cli: f.tif: page 2: x" and "quadrel-cli: f.tif: page 4: y".
            while (start < o.error.size()) {
                const size_t end = std::min(o.error.find('\n', start), o.error.size());
                std::fprintf(stderr, "quadrel-cli: %s: %s\n", printable(inputs.names[i]).c_str(),
                             printable(o.error.substr(start, end - start)).c_str());
                start = end + 1;
            }
            status = 1;
        } else if (!o.ok) {
            status = 1;
        }
        if (i + 1 < count) progress.step(i + 1, printable(inputs.names[i + 1]));
    };
    const bool header = opts.header != TableOptions::Header::Never;
    const bool withUnits = opts.header == TableOptions::Header::Units;
    // With units, the header built from the outcome's own document is used; otherwise the writer's
    // plain header.
    auto headerOf = [&](const FileOutcome& o) { return withUnits && !o.header.empty() ? o.header : writer.header(); };

    if (!opts.outputDir.empty()) {
        makeFolder(opts.outputDir);
        // The record keeps, per table name in the folder, the settings string the table was made
        // with; --skip-done compares against it.
        TableRecord record(opts.outputDir);
        const std::string settings = tableSettings(inv, kind, opts.format, writer);
        installOutputCleanup();
        // Decides for input i whether its existing table can stay. Only a table recorded with
        // exactly the current settings is kept; a missing record or other settings make it again.
        auto skip = [&](size_t i) {
            std::error_code ec;
            // Without --skip-done, or when the table is absent (or existence cannot be told), the
            // input is analysed.
            if (!opts.skipDone || !fs::exists(perInput[i], ec)) return false;
            const std::string name = perInput[i].filename().string();
            const std::optional<std::string> madeWith = record.settingsOf(name);
            if (madeWith == settings) {
                if (opts.verbose)
                    std::fprintf(stderr, "quadrel-cli: %s: skipped, %s exists\n", printable(inputs.names[i]).c_str(),
                                 printable(perInput[i].string()).c_str());
                return true;
            }
            if (!opts.quiet)
                std::fprintf(stderr, "quadrel-cli: %s: %s %s: made again\n", printable(inputs.names[i]).c_str(),
                             printable(perInput[i].string()).c_str(),
                             madeWith ? "was made by another command, options or columns"
                                      : "carries no record of the options that made it");
            return false;
        };
        runOrdered(
            count, opts.jobs, job,
            [&](size_t i, FileOutcome&& o) {
                // Only inputs that gave rows write a table; a failed input leaves an old table in
                // place.
                if (o.ok) {
                    const std::string name = perInput[i].filename().string();
                    try {
                        OutputFile out(perInput[i].string());
                        // Each table is its own file, so auto, always and units all give it a
                        // header; only never leaves it out.
                        out.write(writer.begin() + (header ? headerOf(o) : "") + o.block + writer.end());
                        // Whatever the record says of the old table stops holding before the new one is there.
                        if (const auto old = record.settingsOf(name); old && *old != settings) record.forget(name);
                        out.commit();
                        // The settings are recorded only after commit, so the record never claims
                        // settings for a table that is not in place.
                        record.made(name, settings);
                    } catch (const std::exception& e) {
                        // A write or commit failure becomes this input's error and is reported
                        // with it.
                        o.ok = false;
                        o.error = failureText(e);
                    }
                }
                report(i, o);
            },
            skip);
        return status;
    }

    installOutputCleanup();
    // One table for every input; nothing replaces the named file until commit.
    OutputFile out(opts.output);
    out.write(writer.begin());
    bool headerWritten = false, anyBlock = false;
    // With always, the plain header is written before any file, so it is there even when no file
    // gives rows; units never takes this path.
    if (opts.header == TableOptions::Header::Always) {
        out.write(writer.header());
        headerWritten = true;
    }
    if (count > 0) progress.step(0, printable(inputs.names[0]));
    // Set from the first successful outcome under a units header. Every later file's lengths must
    // be in this unit.
    std::string headerUnit; // the length unit the header names
    runOrdered(count, opts.jobs, job, [&](size_t i, FileOutcome&& o) {
        // If the first file measured in mm fixed the header, a later file whose lengths are in px
        // is refused here, and its rows stay out of the table.
        if (o.ok && withUnits && headerWritten && o.lengthUnit != headerUnit) {
            // Its rows under this header would carry units they are not in.
            o.ok = false;
            o.error = "its lengths are in " + o.lengthUnit + ", the header's in " + headerUnit +
                      ": give --pixel-size or --unit px, or write one table per file with --output-dir";
        }
        if (o.ok) {
            // Under auto or units, the header is written once, just before the first block that
            // has rows.
            if (header && !headerWritten) {
                out.write(headerOf(o));
                headerUnit = o.lengthUnit;
            }
            // Set also when headers are off, so the units check above compares only under a units
            // header.
            headerWritten = true;
            if (anyBlock) out.write(writer.separator());
            out.write(o.block);
            anyBlock = true;
        }
        report(i, o);
    });
    // The closing part is written even with no block, so a JSON table stays a complete array.
    out.write(writer.end());
    // Without a single row (every input failed) an existing table is worth more than an empty one.
    if (!anyBlock && out.replacesFile()) return status;
    out.commit();
    return status;
}

// The three table commands differ only in the TableKind they pass.
int runMeasure(const Invocation& inv) {
    return runTable(inv, kMeasure);
}
int runStats(const Invocation& inv) {
    return runTable(inv, kStats);
}
int runClasses(const Invocation& inv) {
    return runTable(inv, kClasses);
}

// Lists the feature catalogue; no picture is read, so the only options are format, output and
// unit.
int runFeatures(const Invocation& inv) {
    TableFormat format = TableFormat::Csv;
    if (inv.has("format")) {
        const auto f = tableFormatFromName(inv.value("format"));
        if (!f) throw UsageError("--format takes csv, tsv or json, not '" + inv.value("format") + "'");
        format = *f;
    }
    // Without --unit, the unit type 0 is passed to measureUnitName.
    const std::string unit = measureUnitName(inv.has("unit") ? unitTypeFrom(inv.value("unit")) : 0);
    const std::vector<std::string> columns = {"Id", "Name", "Kind", "Unit", "Calibrated", "Definition"};
    const TableWriter writer(format, columns, "features");
    std::vector<TableRow> rows;
    for (const FeatureEntry& f : featureCatalogue())
        rows.push_back({int64_t{f.id}, std::string(f.name), std::string(unitKindName(f.kind)), featureUnit(f, unit),
                        std::string(f.calibrated ? "yes" : "no"), std::string(f.definition)});
    installOutputCleanup();
    OutputFile out(inv.valueOr("output", ""));
    // JSON is built here, not by the writer: an array with one object per feature, Id as a number
    // and the other columns as strings, in column order.
    if (format == TableFormat::Json) {
        JsonValue::Array all;
        for (const TableRow& r : rows) {
            JsonValue::Object o{{"Id", std::get<int64_t>(r[0])}};
            for (size_t c = 1; c < columns.size(); ++c) o.emplace_back(columns[c], std::get<std::string>(r[c]));
            all.emplace_back(std::move(o));
        }
        std::string text;
        JsonValue(std::move(all)).write(text);
        out.write(text + "\n");
    } else {
        // CSV and TSV always carry the header and no per-file metadata.
        out.write(writer.header() + writer.block({}, rows));
    }
    out.commit();
    return 0;
}

// Analyses one picture and saves it as a document. Every failure after the command-line checks is
// prefixed with the input's name.
int runSave(const Invocation& inv) {
    const AnalysisPlan plan = checkedPlan(inv);
    // A document holds one page, so --page must pick it.
    if (plan.allPages) throw UsageError("save writes one page: choose it with --page N");
    // The table entry asks for exactly two arguments, so both indexes exist.
    const std::string& in = inv.arguments[0];
    const std::string& out = inv.arguments[1];
    try {
        checkReadable(in);
    } catch (const std::exception& e) {
        throw std::runtime_error(in + ": " + failureText(e));
    }
    std::optional<Analysis> a;
    // The image item is compressed on the second core while the picture is decoded.
    ImageItemAhead ahead;
    try {
        {
            // The braces end the watch before finish is called, so decoding no longer reports rows
            // to it.
            RowWatchScope watch(ahead.enabled() ? &ahead : nullptr);
            a.emplace(analyse(in, plan));
        }
        a->doc->OfferPreparedImageItem(ahead.finish(a->doc->GetImage(kSlotSource)));
    } catch (const UsageError&) {
        throw;
    } catch (const std::exception& e) {
        throw std::runtime_error(in + ": " + failureText(e));
    }
    // Printed before saving, so the analysis shows even when the write fails.
    if (inv.has("verbose"))
        std::fputs(printable(describe(in, in, *a->doc, plan, inv, a->doc->WorkingCells().size()).verbose, true).c_str(),
                   stderr);
    std::string error;
    const auto t0 = std::chrono::steady_clock::now();
    try {
        // A false result with an empty error text still fails, with a generic reason.
        if (!a->doc->OnSaveDocument(out, error))
            throw std::runtime_error(error.empty() ? "the document could not be written" : error);
    } catch (const std::exception& e) {
        throw std::runtime_error(writeFailure(in, out, failureText(e)));
    }
    // Timings report only the save itself, measured from t0.
    if (plan.timings)
        std::fprintf(stderr, "%s: save=%.3fs\n", out.c_str(),
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return 0;
}

// Writes the picture, the label image or the region mask of one analysis, in the format OUT's
// extension chooses.
int runExportImage(const Invocation& inv) {
    // Option conflicts are checked before the plan's files are opened and before any decoding.
    if (inv.has("label") && inv.has("roi-mask")) throw UsageError("--label and --roi-mask exclude each other");
    if (inv.has("integer") && !inv.has("label")) throw UsageError("--integer goes with --label");
    const AnalysisPlan plan = checkedPlan(inv);
    if (plan.allPages) throw UsageError("export-image writes one page: choose it with --page N");
    try {
        checkReadable(inv.arguments[0]);
    } catch (const std::exception& e) {
        throw std::runtime_error(inv.arguments[0] + ": " + failureText(e));
    }
    Analysis a = analyse(inv.arguments[0], plan);
    if (inv.has("verbose"))
        std::fputs(describe(inv.arguments[0], inv.arguments[0], *a.doc, plan, inv, a.doc->WorkingCells().size())
                       .verbose.c_str(),
                   stderr);
    // --integer is tested first: the check above ensures it always comes with --label, and it
    // selects the integer form of the labels.
    const auto kind = inv.has("integer")    ? CQuadrelDoc::ExportKind::LabelsInteger
                      : inv.has("label")    ? CQuadrelDoc::ExportKind::Labels
                      : inv.has("roi-mask") ? CQuadrelDoc::ExportKind::RegionMask
                                            : CQuadrelDoc::ExportKind::Image;
    std::string error;
    // ExportImage reports through its error text; writeFailure names IN and OUT once each.
    if (!a.doc->ExportImage(kind, inv.arguments[1], error))
        throw std::runtime_error(writeFailure(inv.arguments[0], inv.arguments[1], error));
    return 0;
}

// The smallest and largest sample of a decoded page: the plane's, or the colour bytes of a picture.
std::pair<double, double> sampleRange(const DecodedImage& img) {
    // A decoded plane knows its own range; only an 8-bit or colour bitmap is scanned.
    if (img.plane) return {img.plane->minimum(), img.plane->maximum()};
    const Bitmap& b = *img.picture;
    // Starting at 255 and 0, a bitmap with no pixels returns (255, 0).
    int lo = 255, hi = 0;
    const bool grey = b.pixelFormat() == PixelFormat::Indexed8;
    for (int y = 0; y < b.height(); ++y)
        for (int x = 0; x < b.width(); ++x) {
            if (grey) {
                const int v = b.row(y)[x];
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            } else {
                const uint32_t p = b.row32(y)[x];
                // Three colour bytes are read and the top byte is left out: a pixel 0xFF102030
                // gives 0x30, 0x20 and 0x10, so lo is 16 and hi 48.
                for (int shift : {0, 8, 16}) {
                    const int v = static_cast<int>((p >> shift) & 0xFF);
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            }
        }
    return {lo, hi};
}

// A document: its picture (one page, one channel) as the document holds it, with the calibration it was
// saved with, or the one --pixel-size gives; `analysis` is the line -v prints about its cells.
TableRow documentInfo(const std::string& file, const Invocation& inv, std::string& analysis) {
    // Analyses the document as the tool would, then describes its picture and calibration as one
    // row of the info table.
    const AnalysisPlan plan = planFrom(inv);
    Analysis a = analyse(file, plan);
    CQuadrelDoc& doc = *a.doc;
    analysis = describe(file, file, doc, plan, inv, doc.WorkingCells().size()).verbose;
    DecodedImage img;
    // The source picture is the fallback; a native plane, when present, gives the range, type and
    // bits.
    img.picture = doc.GetImage(kSlotSource);
    img.plane = doc.GetNativePlane();
    if (!img.picture) throw std::runtime_error("the document holds no picture");
    const auto [lo, hi] = sampleRange(img);
    const bool colour = !img.plane && img.picture->pixelFormat() != PixelFormat::Indexed8;
    const SampleType type = img.plane ? img.plane->type() : SampleType::UInt8;
    // Without a plane the picture is 8-bit, as SampleType UInt8 says.
    const int bits = img.plane ? img.plane->fileBits() : 8;
    // The pixel size as for a picture: in mm, in um below 0.1 mm; a document without calibration measures in
    // pixels.
    const FeatureScale scale = doc.CalibrationScale(); // measure units per pixel
    // --pixel-size counts as calibration even when the document holds none.
    const bool calibrated = plan.pixelSize || doc.IsCalibrated();
    const int32_t unitType = doc.ReportedUnitType();
    // The factor turns the document's measure unit per pixel into millimetres. With factor 1 and
    // sx 0.0005, px is 0.0005 mm, under 0.1, so the row shows 0.5 um.
    const double mm = unitType == 1 ? 25.4 : unitType == 2 ? 0.001 : 1.0;
    const double px = scale.sx * mm, py = scale.sy * mm;
    const bool micro = px < 0.1;
    const std::string unit = !calibrated ? "px" : micro ? "um" : "mm";
    // Field order matches the column list of runInfo's writer; a document reports one page.
    return {file,
            std::string("Quadrel document"),
            int64_t{img.picture->width()},
            int64_t{img.picture->height()},
            int64_t{1},
            int64_t{colour ? 3 : 1},
            std::string(sampleTypeName(type)),
            int64_t{bits},
            TableNumber{lo, 9},
            TableNumber{hi, 9},
            TableNumber{!calibrated ? 1.0 : micro ? px * 1000 : px, 9},
            TableNumber{!calibrated ? 1.0 : micro ? py * 1000 : py, 9},
            unit,
            std::string(plan.pixelSize ? "--pixel-size" : calibrated ? "document" : "none")};
}

// One row per FILE. A file that fails is reported on stderr and skipped, and the exit status is
// then 1.
int runInfo(const Invocation& inv) {
    std::optional<PixelSize> given;
    // Only an explicit --pixel-size overrides the files' own calibration.
    if (inv.has("pixel-size")) given = planFrom(inv).pixelSize;
    const TableWriter writer(TableFormat::Csv,
                             {"File", "Format", "Width", "Height", "Pages", "Channels", "SampleType", "Bits", "Minimum",
                              "Maximum", "PixelWidth", "PixelHeight", "PixelUnit", "Calibration"});
    refuseOutputOverInputs(inv, {inv.valueOr("output", "")}, inv.arguments);
    installOutputCleanup();
    OutputFile out(inv.valueOr("output", ""));
    // The header is written even if every file fails.
    out.write(writer.header());
    int status = 0;
    for (const std::string& file : inv.arguments) {
        try {
            checkReadable(file);
            // A document is described through its analysis; the image readers below handle
            // pictures only.
            if (isDdmDocument(file)) {
                std::string analysis;
                out.write(writer.block({}, {documentInfo(file, inv, analysis)}));
                if (inv.has("verbose")) std::fputs(printable(analysis, true).c_str(), stderr);
                continue;
            }
            ImageLayout layout;
            // The probe gives the layout without decoding samples; each plane is then decoded in
            // turn to find the range.
            DecodeResult r = probeImageFile(file, layout);
            if (!r.ok()) throw std::runtime_error(decodeMessage(r));
            // The value range covers every page and channel, read one plane at a time.
            double lo = 0, hi = 0;
            bool any = false;
            PictureCalibration cal;
            // An ordinary picture is read once per page with no channel chosen; other layouts are
            // read channel by channel.
            const int channels = layout.ordinaryPicture ? 1 : layout.channels;
            for (int page = 0; page < layout.pages; ++page)
                for (int channel = 0; channel < channels; ++channel) {
                    ImageChoice choice;
                    choice.page = page;
                    if (!layout.ordinaryPicture) choice.channel = channel;
                    DecodedImage img;
                    r = readImageFile(file, choice, img);
                    if (!r.ok()) throw std::runtime_error(decodeMessage(r));
                    // The calibration comes from the first plane read, page 0 and channel 0.
                    if (!any) cal = pictureCalibration(img, given);
                    const auto [a, b] = sampleRange(img);
                    // `any` makes the first plane's range the start, rather than the 0 that lo and
                    // hi were set to.
                    lo = any ? std::min(lo, a) : a;
                    hi = any ? std::max(hi, b) : b;
                    any = true;
                }
            // A pixelsPerBaseUnit of 2000 gives px 0.0005 mm, under 0.1, so the row shows 0.5 um.
            const double px = 1.0 / cal.x.pixelsPerBaseUnit(), py = 1.0 / cal.y.pixelsPerBaseUnit();
            const bool micro = px < 0.1;
            // Without calibration a pixel is 1 px wide, whatever stands in for the calibration.
            const bool none = !cal.x.calibrated && !cal.y.calibrated;
            const TableRow row = {file,
                                  layout.container,
                                  int64_t{layout.width},
                                  int64_t{layout.height},
                                  int64_t{layout.pages},
                                  int64_t{layout.channels},
                                  std::string(sampleTypeName(layout.sampleType)),
                                  int64_t{layout.bitsPerSample},
                                  TableNumber{lo, 9},
                                  TableNumber{hi, 9},
                                  TableNumber{micro ? px * 1000 : px, 9},
                                  TableNumber{micro ? py * 1000 : py, 9},
                                  std::string(none ? "px" : micro ? "um" : "mm"),
                                  cal.source};
            // The row is written only once complete, so a file that fails leaves nothing in the
            // table.
            out.write(writer.block({}, {row}));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "quadrel-cli: %s: %s\n", printable(file).c_str(), printable(failureText(e)).c_str());
            status = 1;
        }
    }
    // Committed even when files failed: the rows of the files that worked are kept.
    out.commit();
    return status;
}

int runCompletion(const Invocation& inv) {
    if (inv.arguments[0] != "bash") throw UsageError("completion is made for bash, not '" + inv.arguments[0] + "'");
    std::fputs(bashCompletion().c_str(), stdout);
    // A failed flush of standard output (closed pipe, full disk) gives status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The options of the commands that write tables, before the analysis options.
std::vector<OptionSpec> withTableOptions(std::vector<OptionSpec> options) {
    // Shared by measure, stats and classes; o and j are the short forms of --output and --jobs.
    const std::vector<OptionSpec> table = {
        {"output", "FILE",
         "write the table to FILE (- is standard output, the default); FILE is replaced only "
         "when the run finished",
         false, 'o'},
        {"output-dir", "DIR",
         "write one table per input into DIR, named after the input (cells.png gives "
         "cells.png.csv)"},
        {"skip-done", "",
         "with --output-dir: skip inputs whose table is there already, made by the same command with the same "
         "options and columns (resume a batch); a table made otherwise is made again"},
        {"files-from", "LIST", "also analyse the files listed in LIST, one path a line (- is standard input)"},
        {"sample", "", "analyse the bundled sample picture (instead of FILE)"},
        {"format", "csv|tsv|json", "the table format (default csv)"},
        {"header", "never|always|auto|units",
         "the line of column names: auto (default) writes it above the first "
         "file's rows, always also when no file gave any, never leaves it out; units is auto with each "
         "feature's unit in its column name, such as Area (\u00B5m\u00B2) or Area (px\u00B2)"},
        {"with-file", "", "add the File column even for one input (it is there for several and --files-from)"},
        {"jobs", "N", "analyse N files at a time (default: the number of cores); rows keep the input order", false,
         'j'},
    };
    // The table options go first, so help lists them ahead of the analysis options.
    options.insert(options.begin(), table.begin(), table.end());
    return options;
}

std::vector<OptionSpec> withVerbose(std::vector<OptionSpec> options) {
    options.push_back({"verbose", "",
                       "print per file the calibration and its source, the threshold level and "
                       "the cell count on stderr",
                       false, 'v'});
    return options;
}

// The commands that go through many files also show their progress, unless told not to.
std::vector<OptionSpec> withReporting(std::vector<OptionSpec> options) {
    // quiet comes before verbose, in the order help lists them.
    options.push_back({"quiet", "", "no progress line on the terminal", false, 'q'});
    return withVerbose(std::move(options));
}

// Shared by the help of measure, stats and classes, which read inputs alike.
const char* const kFilesNote =
    "Each FILE is an image (.bmp, .png, .jpg, .tif) or a .ddm document, opened as the program opens it:\n"
    "calibrated from its resolution (a picture without calibration is measured in pixels, px), restricted\n"
    "to the image minus its outer pixel ring, thresholded automatically (cells given with --labels reach the\n"
    "picture's edge). '-' reads one from standard input.\n"
    "No input at all is a usage error; --sample analyses the bundled sample picture. A file that cannot be\n"
    "opened is reported on stderr as 'quadrel-cli: FILE: REASON' and skipped; the exit status is then 1.\n\n"
    "The table is CSV (',' between fields, '.' as decimal point, quotes only where needed), TSV or JSON (an\n"
    "array with one object per file: file, program, calibration, units (of every feature column), threshold,\n"
    "options, cell_count and the rows). The columns depend on the options only: File is there with several\n"
    "inputs, with --files-from or --with-file, so the tables of the chunks of a batch can be joined.";

} // namespace

const std::vector<CommandSpec>& commands() {
    // Built once on the first call and kept for the program's life. Each entry gives the name,
    // usage arguments, summary, description, lowest and highest argument count, options and the
    // function to run; size_t(-1) sets no upper limit.
    static const std::vector<CommandSpec> table = {
        {"measure", "[FILE...]", "Prints the feature table: one row per working cell, one column per feature.",
         std::string(kFilesNote) +
             "\n\nThe first column, Id, is the cell's label value (0xFF000001 prints as 4278190081); File\n"
             "follows when it is there. Values are single-precision numbers, printed with the fewest digits that\n"
             "read back as the same number (11.45); the Label feature is the whole label value, as Id.",
         0, static_cast<size_t>(-1), withReporting(withTableOptions(analysisOptions())), runMeasure},
        {"stats", "[FILE...]", "Prints the statistics of every feature over the working cells.",
         std::string(kFilesNote) +
             "\n\nRows: Size, Sum, Mean, Minimum, Maximum, Std Dev, CV, Skewness, Kurtosis, Std Dev (n-1);\n"
             "values are doubles, printed with the fewest digits that read back as the same number.",
         0, static_cast<size_t>(-1), withReporting(withTableOptions(analysisOptions())), runStats},
        {"classes", "[FILE...]", "Prints every class with its size and its cells.", kFilesNote, 0,
         static_cast<size_t>(-1), withReporting(withTableOptions(analysisOptions())), runClasses},
        {"features",
         "",
         "Lists every feature with its identifier, kind, unit and definition.",
         "Kinds: length, area, volume and moment are powers of a length; those marked calibrated are in the\n"
         "measure unit (--unit, default mm; px for a picture without calibration), the others in pixels (px)\n"
         "whatever the calibration. Angles are in degrees; intensities sum or summarise the samples; ratio and\n"
         "count have no unit.",
         0,
         0,
         {{"output", "FILE", "write the list to FILE (- is standard output, the default)", false, 'o'},
          {"format", "csv|tsv|json", "the list format (default csv)"},
          {"unit", "mm|inch|um|px", "the measure unit the units are shown in (default mm)"}},
         runFeatures},
        {"save", "FILE OUT.ddm", "Analyses FILE and saves the analysis as a document.",
         "The document holds the image, the label image the options produced and the region of interest;\n"
         "opening it again measures exactly like FILE did. An existing OUT.ddm is replaced. With\n"
         "SOURCE_DATE_EPOCH set, the same input and options give the same bytes.",
         2, 2, withVerbose(analysisOptions()), runSave},
        {"export-image", "FILE OUT", "Writes the image, the label image or the region mask of FILE's analysis.",
         "The format follows OUT's extension (.bmp, .jpg, .tif, .png; .ddm writes a document holding the\n"
         "picture). The label image carries 0xFF000000 + n on the pixels of cell n and 0 elsewhere; the region\n"
         "mask is 255 inside the region of interest and 0 outside.",
         2, 2,
         [] {
             // The export choices go ahead of the analysis options in help.
             auto o = withVerbose(analysisOptions());
             o.insert(o.begin(), {{"label", "", "write the label image"},
                                  {"integer", "",
                                   "with --label: write cell numbers (Id - 4278190080) as 16 or 32-bit integers "
                                   "(TIFF)"},
                                  {"roi-mask", "", "write the mask of the region of interest"}});
             return o;
         }(),
         runExportImage},
        {"info",
         "FILE...",
         "Prints what each picture holds: size, pages, channels, samples, range, calibration.",
         "One row per file: the container (TIFF, BigTIFF, OME-TIFF, ImageJ TIFF, PNG, JPEG, BMP), width and\n"
         "height, pages and channels to choose among with --page and --channel, the sample type and bits, the\n"
         "smallest and largest sample over every page and channel, the pixel size (in um below 0.1 mm) and\n"
         "where the calibration comes from: OME, ImageJ, TIFF/PNG/JPEG resolution, --pixel-size, or 'none'\n"
         "(the pixel size is then 1 px, and the analysis measures in pixels). A .ddm document is described by\n"
         "the picture it holds (container 'Quadrel document') and the calibration it was saved with\n"
         "('document'); -v adds its analysis on stderr.",
         1,
         static_cast<size_t>(-1),
         {{"output", "FILE", "write the table to FILE (- is standard output, the default)", false, 'o'},
          {"pixel-size", "SIZE[UNIT]", "the pixel size to report instead of the file's"},
          {"verbose", "",
           "for a .ddm document, print its analysis on stderr: calibration, threshold and the number of cells",
           false, 'v'}},
         runInfo},
        {"completion",
         "SHELL",
         "Prints the completion script of the shell (bash).",
         "Installed packages load it by themselves; otherwise: source <(quadrel-cli completion bash)",
         1,
         1,
         {},
         runCompletion},
    };
    // The reference stays valid for the whole run, since the table is static.
    return table;
}

} // namespace quadrel::cli
