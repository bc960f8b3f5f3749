// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/analysis_options.h"
#include "document/quadrel_doc.h"
#include "persistence/table_writer.h"
#include "platform/image_source.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quadrel {

// One analysis from a file (a picture or a .ddm document), a decoded picture or a label image to cells and
// tables. The command line, the Python package and the batches are its clients: they turn their options into
// a request, run it and print or hand back what it made. The desktop program runs the same steps one command
// at a time on its document.

// What to do besides the settings: the steps of a run, the files it reads and what it measures. The defaults
// are the program's.
struct AnalysisRequest {
    // The program's defaults, changed by the options given; the document of the analysis takes it whole.
    AnalysisSettings settings;
    // The options of the settings that were given, with their text: they win over the settings a document
    // brings.
    std::vector<std::pair<const SettingOption*, std::string>> given;
    bool gaussian = false;                               // smooth with settings.gaussianSize, then threshold again
    bool background = false;     // subtract the background (settings.backgroundRadius), then threshold again
    bool localThreshold = false; // threshold against the window of each pixel (settings.localThreshold)
    std::optional<std::pair<double, double>> threshold; // grey levels, or sample units of a deep picture
    bool fillHoles = false;
    bool declump = false; // split touching cells (settings.declump) after filling holes
    std::string roiFile;
    bool thresholdAfterRoi = false;  // load the region before the automatic threshold
    std::vector<std::string> classes; // the classes whose cells are measured; all cells when empty
    std::vector<std::string> rules;   // class rule files whose classes are added
    std::string features = "default"; // default, all, or feature names separated by commas
    std::string featuresFile;         // a feature-list file instead of `features`
    std::optional<int> page;          // 0-based
    std::optional<int> channel;       // 0-based
    std::optional<PixelSize> pixelSize;
    std::string labelsFile; // cells from a label image made elsewhere
    bool strict = false;    // a warning (a damaged part of a document) fails the analysis
};

// What an analysis takes besides a file: a picture decoded already (the arrays of the Python package, or the
// bundled sample), label samples in memory, and how the caller's user turns the polarity round.
struct AnalysisSource {
    const DecodedImage* picture = nullptr;
    NativePlanePtr labels;
    // A caller that only prints tables lets the pictures go once the cells are measured, so that they do
    // not sit beside the rows it builds.
    bool keepPictures = true;
    std::string brightHint = "--bright", darkHint = "--dark";
    // How the caller's user chooses a page or a channel of a file with several.
    std::string pageHint = "--page N or --page all", channelHint = "--channel N";
    // What the caller's user calls the threshold's levels.
    std::string thresholdHint = "--threshold";
};

enum class AnalysisStatus {
    Ok,
    BadRequest,  // the request does not fit the picture (a threshold outside its levels, a missing class)
    Failed,      // a file could not be read, or a step failed
    OutOfMemory, // a step ran out of memory; nothing is half done
};

struct AnalysisOutcome {
    AnalysisStatus status = AnalysisStatus::Ok;
    std::string message; // why, when the status is not Ok
    // The document the analysis built: its cells, labels, features and classes. Null when it failed.
    std::unique_ptr<CQuadrelDoc> doc;
    // What the steps warned of (a damaged part of a document), then the doubts about the result (objects of
    // the wrong polarity, a unit without calibration). A failed analysis keeps those said before it failed.
    std::vector<std::string> warnings;
    std::vector<std::string> doubts;
    // Seconds: decoding the picture, making the cells (threshold, labels, the cells' measurement), the
    // feature table.
    double decodeSeconds = 0, cellSeconds = 0, featureSeconds = 0;

    bool ok() const { return status == AnalysisStatus::Ok; }
};

// Opens the file (or takes the source's picture, named by `name`) into a fresh document and runs the
// request's steps in the desktop program's order. Errors come back in the outcome; only cancellation
// throws.
AnalysisOutcome runAnalysis(const std::string& name, const AnalysisRequest& request, const AnalysisSource& source = {});

// The features the request asks for, in column order; nullopt with the reason in `error` when a name or
// the feature-list file is wrong.
std::optional<FeatureList> requestedFeatures(const AnalysisRequest& request, const CQuadrelDoc& doc,
                                             std::string& error);

// The tables of an analysed document, as quadrel-cli prints them (TableWriter writes them as CSV, TSV or
// JSON). The columns of the cells and statistics tables after their first ("Id", "Statistic") are the
// names of the document's features, in order.
std::vector<std::string> featureNames(const FeatureList& features);
// One row per measured cell: its label, then its features' values as every table prints them.
std::vector<TableRow> cellRows(CQuadrelDoc& doc);
// One row per statistic (Size, Sum, Mean, ...): its name, then the statistic of each feature.
std::vector<TableRow> statisticRows(CQuadrelDoc& doc);
// One row per class: its name, its size and the labels of its cells.
std::vector<TableRow> classRows(CQuadrelDoc& doc);

// The reason a decode failed, with the option that resolves it (the source's hints).
std::string decodeMessage(const DecodeResult& r, const AnalysisSource& source = {});

} // namespace quadrel
