// SPDX-License-Identifier: BSD-3-Clause
#include "cli/analysis.h"

#include "cli/image_input.h"
#include "core/analysis_options.h"
#include "core/feature_catalog.h"
#include "core/threshold.h"
#include "document/query_rules.h"
#include "persistence/stream_file.h"
#include "document/ddm_layout.h"
#include "persistence/storage_document.h"
#include "platform/codec_limits.h"
#include "platform/length_units.h"

#include <chrono>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace quadrel::cli {

namespace {

// Parses all of text with strtod; empty text, trailing characters or an infinite or NaN result
// raise a UsageError naming the option, so '12x' fails and '1e3' gives 1000.
double number(const std::string& text, const std::string& option) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v))
        throw UsageError("--" + option + " needs a number, not '" + text + "'");
    return v;
}

// Any whole value passes, so '3', '3.0' and '1e3' are accepted while '2.5' is refused.
int integer(const std::string& text, const std::string& option) {
    const double v = number(text, option);
    if (v != static_cast<int>(v)) throw UsageError("--" + option + " needs a whole number, not '" + text + "'");
    return static_cast<int>(v);
}

} // namespace

// Builds the option table in three parts: the entries here, one entry per setting option in their
// table's order, then the rest; rule and class carry true in the fourth field and are the two
// planFrom reads as lists through inv.options.
std::vector<OptionSpec> analysisOptions() {
    std::vector<OptionSpec> options = {
        {"features", "LIST", "default, all, or feature names separated by commas", false, 'f'},
        {"features-file", "F.fts", "the features of a feature-list file"},
        {"rule", "RULE.slt", "add the classes a class rule file makes", true},
        {"threshold", "LO:HI",
         "threshold the levels LO to HI instead of the automatic level (sample units: 0 to 65535 for 16-bit)"},
        {"fill-holes", "", "fill the holes of the cells"},
        {"declump", "", "split touching cells by a watershed (after --fill-holes)"},
    };
    // The options of the analysis settings come from their table.
    for (const SettingOption& o : settingOptions()) options.push_back({o.name, o.valueName, o.help});
    options.insert(options.end(), {
        {"roi", "TEMPLATE.xml", "restrict the work to the region of a template; the cells inside it are measured"},
        {"page", "N|all", "the page of a stack to analyse (1-based), or all: every page on its own"},
        {"channel", "N", "the channel of a picture with several to analyse (1-based)"},
        {"pixel-size", "SIZE[UNIT]", "the pixel size, e.g. 0.65um, 2.5nm, 0.01mm (default unit mm); overrides the file"},
        {"labels", "LABELS.tif", "take the cells from a label image (integers, 0 background) and measure them"},
        {"threshold-after-roi", "", "with --roi: load the region first and take the automatic level from its pixels"},
        {"max-pixels", "N", "refuse pictures of more than N pixels before decoding them (default 268435456)"},
        {"strict", "", "a damaged part of a document (the saved label image) fails the file instead of a warning"},
        {"class", "NAME", "measure the cells of this class", true},
        {"timings", "", "print on stderr how long decoding, the analysis and its stages (and saving) took"},
    });
    return options;
}

// Any name unitTypeFromName does not know becomes a UsageError.
int unitTypeFrom(const std::string& u) {
    const std::optional<int32_t> unit = unitTypeFromName(u);
    if (!unit) throw UsageError("--unit takes mm, inch, um or px, not '" + u + "'");
    return *unit;
}

// Checks the command line option by option and throws a UsageError at the first conflict;
// --max-pixels changes the process-wide limit as soon as it is read, before the feature names are
// checked.
AnalysisPlan planFrom(const Invocation& inv) {
    AnalysisPlan p;
    if (inv.has("bright") && inv.has("dark")) throw UsageError("--bright and --dark exclude each other");
    for (const SettingOption& o : settingOptions()) {
        if (!inv.has(o.name)) continue;
        // Each setting option applies its value to p.settings and returns an error text when it
        // refuses it; given keeps the option and its raw text.
        if (std::optional<std::string> error = o.set(p.settings, inv.value(o.name))) throw UsageError(*error);
        p.given.emplace_back(&o, inv.value(o.name));
    }
    if (inv.has("threshold")) {
        const std::string t = inv.value("threshold");
        // Splits at the first colon: '10:200' gives 10 and 200, '1:2:3' fails because '2:3' is no
        // number, and LO equal to HI is accepted.
        const size_t colon = t.find(':');
        if (colon == std::string::npos) throw UsageError("--threshold takes LO:HI, not '" + t + "'");
        const double lo = number(t.substr(0, colon), "threshold"), hi = number(t.substr(colon + 1), "threshold");
        if (lo > hi) throw UsageError("--threshold needs LO <= HI");
        p.threshold = std::make_pair(lo, hi);
    }
    p.gaussian = inv.has("gaussian");
    p.background = inv.has("background");
    p.localThreshold = inv.has("local-threshold");
    if ((inv.has("local-window") || inv.has("local-k")) && !p.localThreshold)
        throw UsageError("--local-window and --local-k set up --local-threshold, which is missing");
    if (p.localThreshold && inv.has("threshold")) throw UsageError("--local-threshold and --threshold exclude each other");
    p.fillHoles = inv.has("fill-holes");
    p.declump = inv.has("declump");
    if ((inv.has("declump-depth") || inv.has("declump-by")) && !p.declump)
        throw UsageError("--declump-depth and --declump-by set up --declump, which is missing");
    // Declumping by both weighs distances by samples: only a depth relative to the peak means anything there.
    // A depth in pixels without a rule is what it always was, the shape's.
    if (inv.has("declump-depth") && !inv.has("declump-by") && p.settings.declump.relativeDepth < 0)
        p.settings.declump.by = DeclumpBy::Shape;
    // A depth not relative without --declump-by was just switched to Shape, so this fires only
    // when --declump-by was given and leaves both in force with such a depth.
    if (inv.has("declump-depth") && p.settings.declump.by == DeclumpBy::Both && p.settings.declump.relativeDepth < 0)
        throw UsageError("--declump-depth " + inv.value("declump-depth") +
                         " is in pixels or sample units, for --declump-by shape or intensity; declumping by both (the "
                         "default) takes a relative depth such as 4%");
    // An empty roiFile means no region; the --threshold-after-roi check below relies on it.
    p.roiFile = inv.valueOr("roi", "");
    if (inv.has("class")) p.classes = inv.options.at("class");
    p.features = inv.valueOr("features", "default");
    p.timings = inv.has("timings");
    if (inv.has("features-file")) {
        if (inv.has("features")) throw UsageError("--features and --features-file exclude each other");
        p.featuresFile = inv.value("features-file");
    }
    if (inv.has("rule")) p.rules = inv.options.at("rule");
    if (inv.has("page")) {
        const std::string v = inv.value("page");
        if (v == "all") {
            p.allPages = true;
        } else {
            // Pages are 1-based on the command line and 0-based in the plan: --page 3 stores 2;
            // with all, page keeps its default.
            const int n = integer(v, "page");
            if (n < 1) throw UsageError("--page takes a page number from 1, or all");
            p.page = n - 1;
        }
    }
    if (inv.has("channel")) {
        const int n = integer(inv.value("channel"), "channel");
        if (n < 1) throw UsageError("--channel takes a channel number from 1");
        // Channels are 0-based in the plan as well: --channel 1 stores 0.
        p.channel = n - 1;
    }
    if (inv.has("pixel-size")) {
        const std::string v = inv.value("pixel-size");
        // A bare number is taken in millimetres; one length serves both axes and the source is
        // recorded as --pixel-size.
        const std::optional<double> mm = parseLengthInMillimetres(v, "mm");
        if (!mm) throw UsageError("--pixel-size takes a positive length such as 0.65um, 2.5nm or 0.01mm, not '" + v + "'");
        p.pixelSize = PixelSize{*mm, *mm, "--pixel-size"};
    }
    p.labelsFile = inv.valueOr("labels", "");
    p.strict = inv.has("strict");
    p.thresholdAfterRoi = inv.has("threshold-after-roi");
    if (p.thresholdAfterRoi && p.roiFile.empty()) throw UsageError("--threshold-after-roi goes with --roi");
    if (inv.has("max-pixels")) {
        const double n = number(inv.value("max-pixels"), "max-pixels");
        // Whole numbers from 1 to 1e15 pass, so 0, 2.5 and 1e16 are refused before the cast to
        // uint64_t.
        if (n < 1 || n != std::floor(n) || n > 1e15) throw UsageError("--max-pixels takes a whole number of pixels from 1");
        // The limit is the process's: every picture of this run is decoded under it.
        setMaxPixels(static_cast<uint64_t>(n));
    }
    // Each comma-separated name must give a feature with a nonzero id: 'area,perimeter' checks
    // 'area' then 'perimeter' and stops once start passes the size; a trailing comma adds one
    // empty name to the check.
    if (p.features != "default" && p.features != "all") {
        size_t start = 0;
        while (start <= p.features.size()) {
            const size_t comma = std::min(p.features.find(',', start), p.features.size());
            const std::string name = p.features.substr(start, comma - start);
            if (featureFromName(name).id() == 0) throw UsageError("no feature is called '" + name + "'");
            start = comma + 1;
        }
    }
    return p;
}

// requestedFeatures signals failure by an empty optional and an error text, which becomes a
// runtime_error.
FeatureList featuresFor(const AnalysisPlan& plan, const CQuadrelDoc& doc) {
    std::string error;
    std::optional<FeatureList> list = requestedFeatures(plan, doc, error);
    if (!list) throw std::runtime_error(error);
    return *list;
}

// Runs one analysis and maps its status onto exceptions: BadRequest to UsageError, OutOfMemory to
// std::bad_alloc, Failed to runtime_error with the outcome's message.
Analysis analyse(const std::string& path, const AnalysisPlan& plan, const AnalysisInput& input) {
    const std::string name = path.empty() ? "sample" : path;
    DecodedImage sample;
    AnalysisSource source = input;
    // With neither a path nor a picture, loadPicture is called with the empty path and the plan's
    // page and channel, and its result becomes the picture, before the clock starts.
    if (path.empty() && !input.picture) {
        sample = loadPicture(path, ImageChoice{plan.page, plan.channel});
        source.picture = &sample;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // With a picture in hand the run is labelled by name; otherwise it reads from path itself.
    AnalysisOutcome out = runAnalysis(source.picture ? name : path, plan, source);
    // The total spans the whole runAnalysis call, decoding included; the timings line gets the
    // analysis share by subtracting out.decodeSeconds.
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Messages go to the caller's warn callback when one is set, otherwise to stderr with the file
    // name in front.
    auto say = [&](const std::string& text) {
        if (input.warn)
            input.warn(text);
        else
            std::fprintf(stderr, "quadrel-cli: %s: warning: %s\n", printable(name).c_str(), printable(text).c_str());
    };
    // Warnings are reported before the status is checked, so they show even when the analysis
    // fails; doubts only after success.
    for (const std::string& w : out.warnings) say(w);
    switch (out.status) {
    case AnalysisStatus::Ok: break;
    case AnalysisStatus::BadRequest: throw UsageError(out.message);
    case AnalysisStatus::OutOfMemory: throw std::bad_alloc();
    case AnalysisStatus::Failed: throw std::runtime_error(out.message);
    }
    for (const std::string& d : out.doubts) say(d);
    if (plan.timings)
        // The analysis splits into the cells (threshold, labels, outlines, the cells' measurement) and the
        // feature table.
        std::fprintf(stderr, "%s: decode=%.3fs analysis=%.3fs total=%.3fs cells=%zu labelling=%.3fs features=%.3fs\n",
                     name.c_str(), out.decodeSeconds, total - out.decodeSeconds, total, out.doc->WorkingCells().size(),
                     out.cellSeconds, out.featureSeconds);
    return Analysis{std::move(out.doc)};
}

// One entry, plan.page (possibly empty), unless all pages were asked for on a named file that
// isDdmDocument rejects; then one per page of the probed layout, 0, 1 and 2 for three pages.
std::vector<std::optional<int>> pagesToAnalyse(const std::string& path, const AnalysisPlan& plan) {
    if (!plan.allPages || path.empty() || isDdmDocument(path)) return {plan.page};
    ImageLayout layout;
    const DecodeResult r = probeImageFile(path, layout);
    // A file that needs a channel choice does not stop the listing; the page count comes from the
    // layout the probe filled.
    if (!r.ok() && r.failure != DecodeFailure::NeedsChannel) throw std::runtime_error(decodeMessage(r));
    std::vector<std::optional<int>> pages;
    for (int p = 0; p < layout.pages; ++p) pages.emplace_back(p);
    return pages;
}

// Memory exhaustion and a thread that could not be started read as out of memory; any other
// exception gives its own message.
std::string failureText(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
    // A thread the system would not start (its stack is memory too), or memory it would not give.
    if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
        if (s->code() == std::errc::resource_unavailable_try_again) return "out of memory: no thread could be started";
        if (s->code() == std::errc::not_enough_memory) return "out of memory";
    }
    return e.what();
}

// Active only for more than one file and when stderr is a terminal, so redirected output never
// gets the control sequences.
Progress::Progress(size_t total) : m_total(total), m_active(total > 1 && isatty(STDERR_FILENO)) {}

Progress::~Progress() { clear(); }

void Progress::clear() {
    // Carriage return plus the ANSI erase-to-end-of-line sequence wipes the progress line; the
    // destructor calls this so none is left behind.
    if (m_active) std::fputs("\r\033[K", stderr);
}

// Rewrites the line with the 1-based position, so index 0 of 5 prints [1/5] and the name; the
// flush shows it at once, as no newline follows.
void Progress::step(size_t index, const std::string& name) {
    if (!m_active) return;
    std::fprintf(stderr, "\r\033[K[%zu/%zu] %s", index + 1, m_total, name.c_str());
    std::fflush(stderr);
}

} // namespace quadrel::cli
