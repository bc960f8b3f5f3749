// SPDX-License-Identifier: BSD-3-Clause
#include "document/analysis.h"

#include "core/feature_catalog.h"
#include "core/statistics.h"
#include "document/ddm_layout.h"
#include "document/query_rules.h"
#include "persistence/storage_document.h"
#include "persistence/stream_file.h"
#include "platform/length_units.h"

#include <chrono>
#include <new>

namespace quadrel {

namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady-clock duration to seconds as a double.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The run of one request: each step says whether the analysis goes on.
class Run {
public:
    // Holds references only, so a Run must not outlive the request, source and outcome given to
    // runAnalysis.
    Run(const AnalysisRequest& request, const AnalysisSource& source, AnalysisOutcome& outcome)
        : m_request(request), m_source(source), m_out(outcome) {}

    // Records the status and message in the outcome and returns false, so a step can end with
    // `return fail(...)`.
    bool fail(AnalysisStatus status, std::string message) {
        m_out.status = status;
        m_out.message = std::move(message);
        return false;
    }

    // What the last steps reported: an error ends the analysis, warnings are kept (and end it when strict).
    bool settle() {
        // The reports are taken out of the document, so each one is judged once; the first error
        // ends the loop and leaves the reports after it unread.
        for (CQuadrelDoc::StepReport& r : m_out.doc->TakeReports()) {
            if (r.kind != UiServices::MessageKind::Warning) {
                // rfind at position 0 is a prefix test: only a report starting with "out of
                // memory" gives OutOfMemory.
                const bool memory = r.text.rfind("out of memory", 0) == 0;
                return fail(memory ? AnalysisStatus::OutOfMemory : AnalysisStatus::Failed, r.text);
            }
            if (m_request.strict) return fail(AnalysisStatus::Failed, r.text);
            m_out.warnings.push_back(std::move(r.text));
        }
        return true;
    }

    bool open(const std::string& name) {
        CQuadrelDoc& doc = *m_out.doc;
        std::string error;
        const auto t0 = Clock::now();
        // A picture already decoded by the caller is opened directly with the requested pixel
        // size.
        if (m_source.picture) {
            if (!doc.OpenDecoded(*m_source.picture, name, error, m_request.pixelSize))
                return fail(AnalysisStatus::Failed, error);
        } else if (!TCompoundDocument::isCompoundFile(name)) {
            ImageChoice choice;
            choice.page = m_request.page;
            choice.channel = m_request.channel;
            DecodedImage picture;
            const DecodeResult r = readImageFile(name, choice, picture);
            if (!r.ok()) return fail(AnalysisStatus::Failed, decodeMessage(r, m_source));
            // Decoding and analysis are timed apart.
            m_out.decodeSeconds = seconds(Clock::now() - t0);
            if (!doc.OpenDecoded(picture, name, error, m_request.pixelSize)) return fail(AnalysisStatus::Failed, error);
        } else {
            // An unset page or channel counts as 0, so only an explicit nonzero choice is refused.
            if (m_request.page.value_or(0) != 0 || m_request.channel.value_or(0) != 0)
                return fail(AnalysisStatus::Failed, "a document holds one page and one channel");
            if (!doc.OnOpenDocument(name, error)) return fail(AnalysisStatus::Failed, error);
            // The document brings the settings of its analysis; options given here still win.
            AnalysisSettings s = doc.settings();
            // Each option given on the request is applied again over the document's own settings.
            for (const auto& [option, text] : m_request.given) option->set(s, text);
            // Cells are recomputed only when the given options changed something.
            if (!(s == doc.settings())) {
                doc.setSettings(s);
                doc.RecomputeCells();
            }
            // A pixel size is a length per pixel, so its inverse is pixels per base unit: a size
            // of 0.5 gives 2 pixels per unit on that axis.
            if (m_request.pixelSize) {
                doc.m_calibrationX->setPixelsPerBaseUnit(1.0 / m_request.pixelSize->x);
                doc.m_calibrationY->setPixelsPerBaseUnit(1.0 / m_request.pixelSize->y);
                doc.RecomputeCells();
            }
        }
        // Errors and warnings from opening are judged before the cells are made.
        return settle();
    }

    // The desktop program's order: region (when the level is to come from its pixels), filter, threshold,
    // labels made elsewhere, holes, splitting, region, classes.
    bool cells() {
        CQuadrelDoc& doc = *m_out.doc;
        const AnalysisRequest& q = m_request;
        std::string error;
        // The region goes first only when asked for and a file is given; otherwise it is loaded
        // after splitting.
        const bool roiFirst = q.thresholdAfterRoi && !q.roiFile.empty();
        if (roiFirst) {
            if (!doc.LoadROI(q.roiFile, error)) return fail(AnalysisStatus::Failed, error);
            // The automatic threshold runs here only when no filter and no given threshold follow,
            // since those steps threshold on their own.
            if (!q.gaussian && !q.threshold) doc.OnAutomaticThreshold();
            if (!settle()) return false;
        }
        if (q.gaussian) {
            doc.OnGaussianFilter();
            if (!q.threshold) doc.OnAutomaticThreshold();
            if (!settle()) return false;
        }
        if (q.background) {
            doc.OnSubtractBackground();
            if (!settle()) return false;
            // After background subtraction the picture is thresholded automatically unless a given
            // or local threshold follows.
            if (!q.threshold && !q.localThreshold) doc.OnAutomaticThreshold();
            if (!settle()) return false;
        }
        if (q.localThreshold) {
            const bool applied = doc.OnLocalThreshold();
            // Reports are judged before the applied flag, so an error the document reported wins
            // over the general message.
            if (!settle()) return false;
            if (!applied) return fail(AnalysisStatus::Failed, "the local threshold could not be applied");
        }
        if (q.threshold) {
            const auto [lo, hi] = *q.threshold;
            // An 8-bit picture is thresholded in grey levels.
            if (!doc.GetNativePlane() &&
                (lo < 0 || hi > 255 || lo != static_cast<int>(lo) || hi != static_cast<int>(hi)))
                return fail(AnalysisStatus::BadRequest, m_source.thresholdHint +
                                                            " needs whole grey levels 0 <= LO <= HI <= 255 on an 8-bit picture");
            const bool applied = doc.ManualThreshold(lo, hi);
            if (!settle()) return false;
            if (!applied) return fail(AnalysisStatus::Failed, "the threshold could not be applied");
        }
        // Labels from a file, then labels handed in with the source, are loaded after thresholding
        // and before holes and splitting.
        if (!q.labelsFile.empty() && !doc.LoadLabelImage(q.labelsFile, error))
            return fail(AnalysisStatus::Failed, q.labelsFile + ": " + error);
        if (m_source.labels && !doc.LoadLabelPlane(m_source.labels, error))
            return fail(AnalysisStatus::Failed, "labels: " + error);
        if (q.fillHoles) doc.OnFillHoles();
        // Settling after each of these two steps stops the run at the first one that reported an
        // error.
        if (!settle()) return false;
        if (q.declump) doc.OnSplitTouchingCells();
        if (!settle()) return false;
        if (!roiFirst && !q.roiFile.empty() && !doc.LoadROI(q.roiFile, error))
            return fail(AnalysisStatus::Failed, error);
        // Rule files are read and added in order; the first unreadable file ends the run.
        for (const std::string& file : q.rules) {
            TQueryQueue rule;
            const StreamReadResult r = rule.load(file);
            if (!r.ok()) return fail(AnalysisStatus::Failed, file + ": " + streamReadMessage(r, "class rule file"));
            doc.AddRuleClasses(rule);
        }
        if (!q.classes.empty()) {
            // Every named class is checked before any is made active, so one unknown name leaves
            // the active classes as they were.
            for (const std::string& c : q.classes)
                if (!doc.ClassExists(c)) return fail(AnalysisStatus::Failed, "there is no class '" + c + "'");
            doc.SetActiveClasses(q.classes);
        }
        return settle();
    }

    // Doubts about the result are said, never fatal (not even when strict, which is about damaged files).
    void doubts() {
        CQuadrelDoc& doc = *m_out.doc;
        // The hints let the doubts name the options the caller offers.
        m_out.doubts = doc.AnalysisDoubts(m_source.brightHint, m_source.darkHint);
        // A unit asked for a picture without calibration: the lengths stay in pixels, and the user is told why.
        for (const auto& [option, text] : m_request.given)
            if (std::string_view(option->name) == "unit" && !doc.IsCalibrated() &&
                doc.settings().unitType != kUnitPixel)
                m_out.doubts.push_back(std::string("the picture carries no calibration: lengths are in px, not ") +
                                       measureUnitName(doc.settings().unitType) + " (a pixel size sets one)");
    }

    bool features() {
        CQuadrelDoc& doc = *m_out.doc;
        // The feature table comes from the cells' records alone: the pictures can go before it is built.
        if (!m_source.keepPictures)
            for (int slot : {kSlotSource, kSlotRed, kSlotGreen, kSlotBlue, kSlotGrey, kSlotHue, kSlotLuminance,
                             kSlotSaturation, kSlotLabels, kSlotThresholdPreview})
                doc.EraseImage(slot);
        std::string error;
        // A feature list that cannot be resolved is the caller's fault, hence BadRequest.
        const std::optional<FeatureList> list = requestedFeatures(m_request, doc, error);
        if (!list) return fail(AnalysisStatus::BadRequest, error);
        doc.SetFeatures(*list);
        return settle();
    }

private:
    const AnalysisRequest& m_request;
    const AnalysisSource& m_source;
    AnalysisOutcome& m_out;
};

} // namespace

// On any failure the document is dropped, so a null `doc` tells the caller to read `status` and
// `message`. An allocation failure anywhere in the steps gives OutOfMemory.
AnalysisOutcome runAnalysis(const std::string& name, const AnalysisRequest& request, const AnalysisSource& source) {
    AnalysisOutcome out;
    try {
        out.doc = std::make_unique<CQuadrelDoc>();
        out.doc->setSettings(request.settings);
        Run run(request, source, out);
        const auto t0 = Clock::now();
        if (!run.open(name)) {
            out.doc.reset();
            return out;
        }
        const bool made = run.cells();
        const auto t2 = Clock::now();
        // Doubts are gathered only when the cells were made, before the pictures may be erased.
        if (made) run.doubts();
        if (!made || !run.features()) {
            out.doc.reset();
            return out;
        }
        // Opening takes the decoding and installing the picture: the latter counts as making the cells.
        out.cellSeconds = seconds(t2 - t0) - out.decodeSeconds;
        out.featureSeconds = seconds(Clock::now() - t2);
    } catch (const std::bad_alloc&) {
        out.doc.reset();
        out.status = AnalysisStatus::OutOfMemory;
        out.message = "out of memory";
    }
    return out;
}

// Order of precedence: a feature-list file, then "default" for the document's current features,
// then "all", then a comma-separated list of names; positions are numbered from 0.
std::optional<FeatureList> requestedFeatures(const AnalysisRequest& request, const CQuadrelDoc& doc,
                                             std::string& error) {
    FeatureList list;
    int32_t pos = 0;
    if (!request.featuresFile.empty()) {
        TSetOfFeatures set;
        const StreamReadResult r = readObjectFile(request.featuresFile, set);
        if (!r.ok()) {
            error = request.featuresFile + ": " + streamReadMessage(r, "feature-list file");
            return std::nullopt;
        }
        for (const TFeature& f : set) list[pos++] = f;
        return list;
    }
    if (request.features == "default") return *doc.GetFeatures();
    if (request.features == "all") {
        // Every id from kFirstFeature up to and including featureCount() is taken.
        for (int32_t id = kFirstFeature; id <= featureCount(); ++id) list[pos++] = TFeature(id);
        return list;
    }
    size_t start = 0;
    // Splits at commas without trimming, so " Perimeter" is looked up with its space. For
    // "Area,Perimeter", start 0 finds the comma at 4 and takes "Area", then start 5 finds none,
    // the end of the string (14) stands in, "Perimeter" is taken and start becomes 15, ending the
    // loop.
    while (start <= request.features.size()) {
        const size_t comma = std::min(request.features.find(',', start), request.features.size());
        const std::string featureName = request.features.substr(start, comma - start);
        const TFeature f = featureFromName(featureName);
        // An id of 0 marks a name that matched no feature.
        if (f.id() == 0) {
            error = "no feature is called '" + featureName + "'";
            return std::nullopt;
        }
        list[pos++] = f;
        start = comma + 1;
    }
    return list;
}

std::vector<std::string> featureNames(const FeatureList& features) {
    std::vector<std::string> c;
    // Names come out in the list's position order.
    for (const auto& [pos, f] : features)
        c.push_back(featureName(f));
    return c;
}

std::vector<TableRow> cellRows(CQuadrelDoc& doc) {
    const FeatureList& features = *doc.GetFeatures();
    const FeatureValueTable& values = *doc.GetFeatureValues();
    // Row i of each value column is read as the value of the i-th working cell.
    const TCellIdList cells = doc.WorkingCells();
    // Each feature's column looked up once, not once per cell.
    std::vector<const std::vector<double>*> columns;
    std::vector<const FeatureEntry*> entries;
    columns.reserve(features.size());
    for (const auto& [pos, f] : features) {
        auto it = values.find(f);
        // A feature without a column gets null here, and its fields come out empty in every row.
        columns.push_back(it != values.end() && it->second ? it->second.get() : nullptr);
        entries.push_back(findFeature(f.id()));
    }
    std::vector<TableRow> rows(cells.size());
    for (size_t row = 0; row < cells.size(); ++row) {
        TableRow& r = rows[row];
        r.reserve(columns.size() + 1);
        // The first field of each row is the cell's label, followed by one field per feature in
        // list order.
        r.emplace_back(static_cast<int64_t>(cells.ids()[row].label));
        for (size_t c = 0; c < columns.size(); ++c) {
            // A column shorter than the cell list gives empty fields for the rows it lacks.
            if (columns[c] && row < columns[c]->size())
                r.push_back(featureField(entries[c], (*columns[c])[row]));
            else
                r.emplace_back();
        }
    }
    return rows;
}

std::vector<TableRow> statisticRows(CQuadrelDoc& doc) {
    const FeatureList& features = *doc.GetFeatures();
    const StatisticsTable& stats = *doc.GetStatistics();
    // One row per statistic, each starting with its label and then one number per feature; a
    // feature without statistics gets an empty field.
    std::vector<TableRow> rows(kStatisticRowCount);
    for (int row = 0; row < kStatisticRowCount; ++row) {
        TableRow& r = rows[static_cast<size_t>(row)];
        r.emplace_back(std::string(statisticRowLabels()[static_cast<size_t>(row)]));
        for (const auto& [pos, f] : features) {
            auto it = stats.find(f);
            if (it != stats.end())
                r.emplace_back(doubleNumber(it->second.value(static_cast<StatisticRow>(row))));
            else
                r.emplace_back();
        }
    }
    return rows;
}

std::vector<TableRow> classRows(CQuadrelDoc& doc) {
    std::vector<TableRow> rows;
    // One row per class: its name, its number of cells and the labels of those cells.
    for (const auto& [name, list] : *doc.GetClasses()) {
        std::vector<int64_t> ids;
        for (const TCellId& id : list->ids())
            ids.push_back(id.label);
        rows.push_back({name, static_cast<int64_t>(list->size()), std::move(ids)});
    }
    return rows;
}

std::string decodeMessage(const DecodeResult& r, const AnalysisSource& source) {
    // When the decoder needs a page or a channel, the message points to the caller's way of
    // choosing one; other failures keep the decoder's text.
    switch (r.failure) {
    case DecodeFailure::NeedsPage: return r.error + ": choose one with " + source.pageHint;
    case DecodeFailure::NeedsChannel: return r.error + ": choose one with " + source.channelHint;
    default: return r.error;
    }
}

} // namespace quadrel
