// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "cli/command_table.h"
#include "core/analysis_options.h"
#include "document/analysis.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quadrel::cli {

// The options every analysing command shares, in the table's form.
std::vector<OptionSpec> analysisOptions();

// The analysis a set of options asks for, checked once before any file is opened: the library's request
// and what only the command line does with it.
struct AnalysisPlan : AnalysisRequest {
    bool timings = false;
    bool allPages = false; // --page all: every page analysed on its own
};
AnalysisPlan planFrom(const Invocation& inv);
// The measure unit code of --unit's value (0 mm, 1 inch, 2 um); a UsageError for anything else.
int unitTypeFrom(const std::string& unit);

struct Analysis {
    std::unique_ptr<CQuadrelDoc> doc;
};

// What an analysis takes besides a file, and where its warnings go (default: "quadrel-cli: FILE: warning:
// ..." on stderr).
struct AnalysisInput : AnalysisSource {
    std::function<void(const std::string&)> warn;
};

// Opens a file into a fresh document (the bundled sample when the path is empty) and runs the plan
// (runAnalysis). Throws UsageError when the plan does not fit the picture, std::bad_alloc when memory ran
// out, std::runtime_error with the reason when the file cannot be opened or a step fails.
Analysis analyse(const std::string& path, const AnalysisPlan& plan, const AnalysisInput& input = {});

// The pages --page all walks through: every page of the file, or the page the plan names.
std::vector<std::optional<int>> pagesToAnalyse(const std::string& path, const AnalysisPlan& plan);

// The words for a failure: "out of memory" for an allocation that failed, the exception's text otherwise.
std::string failureText(const std::exception& e);

// The features the plan asks for, in column order; std::runtime_error when the feature-list file is wrong.
FeatureList featuresFor(const AnalysisPlan& plan, const CQuadrelDoc& doc);

// Shows which file is being analysed when several are and stderr is a terminal.
class Progress {
public:
    explicit Progress(size_t total);
    ~Progress();
    void step(size_t index, const std::string& name);
    // Clears the line so a message can be printed.
    void clear();

private:
    size_t m_total;
    bool m_active;
};

} // namespace quadrel::cli
