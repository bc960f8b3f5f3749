// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "cli/command_table.h"
#include "core/analysis_options.h"
#include "document/quadrel_doc.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quadrel::cli {

// The options every analysing command shares, in the table's form.
std::vector<OptionSpec> analysisOptions();

// The analysis a set of options asks for, checked once before any file is opened.
struct AnalysisPlan {
    // The program's defaults, changed by the options given; the document of the analysis takes it whole.
    AnalysisSettings settings;
    // The options of the settings that were given, with their text: they win over the settings a document
    // brings.
    std::vector<std::pair<const SettingOption*, std::string>> given;
    bool gaussian = false;             // smooth with settings.gaussianSize, then threshold again
    bool background = false;           // subtract the background (settings.backgroundRadius), then threshold again
    bool localThreshold = false;       // threshold against the window of each pixel (settings.localThreshold)
    std::optional<std::pair<double, double>> threshold; // grey levels, or sample units of a deep picture
    bool fillHoles = false;
    bool declump = false;              // split touching cells (settings.declump) after filling holes
    std::string roiFile;
    std::vector<std::string> classes;
    std::string features = "default";
    bool timings = false;
    std::string featuresFile; // a feature-list file instead of --features
    std::vector<std::string> rules; // class rule files whose classes are added
    std::optional<int> page;        // 0-based
    bool allPages = false;          // --page all: every page analysed on its own
    std::optional<int> channel;     // 0-based
    std::optional<PixelSize> pixelSize;
    std::string labelsFile;         // cells from a label image made elsewhere
    bool strict = false;            // a warning (a damaged part of a document) fails the file
    bool thresholdAfterRoi = false; // load the region before the automatic threshold
};
AnalysisPlan planFrom(const Invocation& inv);
// The measure unit code of --unit's value (0 mm, 1 inch, 2 um); a UsageError for anything else.
int unitTypeFrom(const std::string& unit);

// The document's messages are collected instead of shown; there are no dialogs to open.
class CliUi : public UiServices {
public:
    void showMessage(MessageKind kind, const std::string& text) override {
        (kind == MessageKind::Warning ? warnings : messages).push_back(text);
    }
    std::vector<std::string> messages;
    std::vector<std::string> warnings; // printed on stderr; with --strict they fail the file
};

struct Analysis {
    std::unique_ptr<CliUi> ui;
    std::unique_ptr<CQuadrelDoc> doc;
};

// What an analysis takes besides a file: a picture decoded already (the arrays of the Python package,
// named by the path), label samples in memory, and where warnings go.
struct AnalysisInput {
    const DecodedImage* picture = nullptr;
    NativePlanePtr labels;
    // Default: "quadrel-cli: FILE: warning: ..." on stderr.
    std::function<void(const std::string&)> warn;
    // A caller that only prints tables lets the pictures go once the cells are measured, so that they do
    // not sit beside the rows it builds.
    bool keepPictures = true;
    // How the caller's user turns the polarity round, for the doubts the analysis reports.
    std::string brightHint = "--bright", darkHint = "--dark";
};

// Opens a file into a fresh document (the bundled sample when the path is empty) and runs the plan.
// Throws std::runtime_error with the reason when the file cannot be opened or a step fails.
Analysis analyse(const std::string& path, const AnalysisPlan& plan, const AnalysisInput& input = {});

// The pages --page all walks through: every page of the file, or the page the plan names.
std::vector<std::optional<int>> pagesToAnalyse(const std::string& path, const AnalysisPlan& plan);

// The words for a failure: "out of memory" for an allocation that failed, the exception's text otherwise.
std::string failureText(const std::exception& e);

// The reason a decode failed, with the option that resolves it.
std::string decodeMessage(const DecodeResult& r);

// The features the plan asks for, in column order.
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
