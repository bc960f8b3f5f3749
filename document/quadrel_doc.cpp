// SPDX-License-Identifier: BSD-3-Clause
#include "document/quadrel_doc.h"

#include "core/cleaning.h"
#include "core/feature_catalog.h"
#include "core/background.h"
#include "core/filters.h"
#include "core/measurement.h"
#include "core/parallel.h"
#include "core/progress.h"
#include "core/threshold.h"
#include "document/profile.h"
#include "platform/codec_limits.h"
#include "platform/private_folder.h"
#include "roi/roi.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

namespace quadrel {

namespace fs = std::filesystem;

FeatureList defaultFeatureList() {
    const int32_t ids[] = {2, 55, 56, 58, 57, 23, 13, 16, 17, 19, 12, 54};
    FeatureList list;
    // The list is keyed by position: the twelve identifiers land at positions 0 to 11 in the order
    // given.
    for (int32_t i = 0; i < 12; ++i) list[i] = TFeature(ids[i]);
    return list;
}

// With no UI services given, the document talks to its own m_noUi member, so m_ui is never null.
// The shared members start as empty objects rather than null, and later code such as WorkingCells
// and GetHistogram dereferences them without checks.
CQuadrelDoc::CQuadrelDoc(UiServices* ui) : m_ui(ui ? ui : &m_noUi) {
    m_previewOpacity = std::make_shared<RangedByte>(RangedByte{8, 0, 10});
    m_calibrationX = std::make_shared<TCalibration>();
    m_calibrationY = std::make_shared<TCalibration>();
    m_cells = std::make_shared<TCellDictionary>();
    m_cellBounds = std::make_shared<TSetOfCellBounds>();
    m_classes = std::make_shared<ClassStore>();
    m_selection = std::make_shared<TCellIdList>("");
    m_activeClasses = std::make_shared<std::vector<std::string>>();
    m_clickedPoints = std::make_shared<std::set<PointI>>();
    m_features = std::make_shared<FeatureList>(defaultFeatureList());
    m_featureValues = std::make_shared<FeatureValueTable>();
    m_statistics = std::make_shared<StatisticsTable>();
    m_roiRegion = std::make_shared<CRegionObject>();
    m_outsideRegion = std::make_shared<CRegionObject>();
}

CQuadrelDoc::~CQuadrelDoc() = default;

void CQuadrelDoc::setUiServices(UiServices* ui) { m_ui = ui ? ui : &m_noUi; }

void CQuadrelDoc::report(UiServices::MessageKind kind, const std::string& text) {
    // At most kMaxReports are kept. The oldest is dropped first, so the list holds the latest
    // reports until TakeReports empties it.
    if (m_reports.size() >= kMaxReports) m_reports.erase(m_reports.begin());
    m_reports.push_back({kind, text});
    m_ui->showMessage(kind, text);
}

std::vector<CQuadrelDoc::StepReport> CQuadrelDoc::TakeReports() {
    std::vector<StepReport> taken;
    // The swap hands every stored report to the caller and leaves the document's list empty.
    taken.swap(m_reports);
    return taken;
}

void CQuadrelDoc::addView(CDocumentView* view) {
    // Null views and views already listed are ignored, so each view is told only once per update.
    if (view && std::find(m_views.begin(), m_views.end(), view) == m_views.end()) m_views.push_back(view);
}

void CQuadrelDoc::removeView(CDocumentView* view) {
    m_views.erase(std::remove(m_views.begin(), m_views.end(), view), m_views.end());
}

void CQuadrelDoc::UpdateAllViews(CDocumentView* sender, int hint) {
    // A view may remove itself while being told; walk a copy.
    const std::vector<CDocumentView*> views = m_views;
    // The second check skips a view that an earlier view's onUpdate removed during this walk; the
    // sender is not told of its own change.
    for (CDocumentView* v : views)
        if (v != sender && std::find(m_views.begin(), m_views.end(), v) != m_views.end()) v->onUpdate(*this, hint, sender);
}

// ---- image slots ----

BitmapPtr CQuadrelDoc::GetImage(int slot) {
    auto it = m_images.find(slot);
    if (it != m_images.end()) return it->second;
    // These three slots are only ever set, never derived, so an empty one stays empty.
    if (slot == kSlotSource || slot == kSlotLabels || slot == kSlotThresholdPreview) return nullptr;
    auto src = m_images.find(kSlotSource);
    if (src == m_images.end() || !src->second) return nullptr;
    // Any other slot is a channel derived from the source on first request and cached. A null
    // result is not cached, so the next request tries again.
    BitmapPtr derived = deriveChannel(*src->second, slot);
    if (derived) m_images[slot] = derived;
    return derived;
}

void CQuadrelDoc::SetImage(int slot, BitmapPtr bitmap) {
    // A new source picture voids everything taken from the old one: the channel slots, histograms,
    // class labels, native plane, the memory of the last automatic threshold and both outlines.
    if (slot == kSlotSource) {
        m_classLabels.reset();
        m_images.clear();
        m_histograms.clear();
        // A new picture brings its own plane, if any: the installer sets it after this.
        m_nativePlane.reset();
        m_nativeHistogram.reset();
        m_lastAutomaticLevel.reset();
        m_lastAutomaticChoice.reset();
        m_activeOutline.reset();
        m_selectionOutline.reset();
        // The stretch sizes are zeroed, so the size comparison below always recomputes the display
        // size for the new picture.
        m_stretch.displayWidth = m_stretch.displayHeight = 0;
        m_stretch.imageWidth = m_stretch.imageHeight = 0;
    }
    releaseDisplayCache();
    if (bitmap) {
        // Replacing the label image drops the selection, whose identifiers named labels of the old
        // image.
        if (slot == kSlotLabels) clearSelectionState();
        m_images[slot] = bitmap;
        if (slot == kSlotSource) {
            const int w = bitmap->width(), h = bitmap->height();
            if (w != m_stretch.imageWidth || h != m_stretch.imageHeight) {
                m_stretch.imageWidth = w;
                m_stretch.imageHeight = h;
                // The display size starts from the stretch factors, then one side follows the
                // other. For 400×300 with factors 2 and 1 it starts at 800×300; with keepAspect
                // the width becomes 300·400/300 = 400, otherwise the height becomes 800·300/400 =
                // 600.
                m_stretch.displayWidth = static_cast<int32_t>(w * m_stretch.stretchX);
                m_stretch.displayHeight = static_cast<int32_t>(h * m_stretch.stretchY);
                if (m_stretch.keepAspect)
                    m_stretch.displayWidth = static_cast<int32_t>(m_stretch.displayHeight * static_cast<double>(w) / h);
                else
                    m_stretch.displayHeight = static_cast<int32_t>(m_stretch.displayWidth * static_cast<double>(h) / w);
            }
        }
    }
    UpdateAllViews(nullptr, kHintGeneral);
}

void CQuadrelDoc::EraseImage(int slot) {
    // The selection is cleared only when there was a label image to drop. Unlike SetImage, this
    // leaves the display cache and the views alone.
    if (slot == kSlotLabels && m_images.count(slot)) clearSelectionState();
    m_images.erase(slot);
    m_histograms.erase(slot);
}

std::shared_ptr<const CHistogram> CQuadrelDoc::GetHistogram(int slot) {
    auto it = m_histograms.find(slot);
    if (it != m_histograms.end()) return it->second;
    BitmapPtr img = GetImage(slot);
    if (!img) return nullptr;
    std::shared_ptr<const CHistogram> h;
    // With a region of interest, only the pixels inside it are counted. SetROIRegion and
    // SetDefaultROI clear this cache, so a cached histogram is not reused across a region change
    // made through them.
    if (m_roiRegion->region) {
        const RowSpans spans = m_roiRegion->region->rowSpans(Rect{0, 0, img->width(), img->height()});
        h = std::make_shared<const CHistogram>(computeHistogram(*img, &spans));
    } else {
        h = std::make_shared<const CHistogram>(computeHistogram(*img));
    }
    m_histograms[slot] = h;
    return h;
}

// ---- cells, selection, classes ----

void CQuadrelDoc::clearSelectionState() {
    // Identifiers name labels of one label image; after it is replaced they would name other cells.
    m_selection = std::make_shared<TCellIdList>("");
    m_selectionOutline.reset();
    m_currentCell = TCellId();
}

std::shared_ptr<OutlinePath> CQuadrelDoc::buildOutline(const TCellIdList& cells, OutlinePath::FillMode mode) const {
    auto path = std::make_shared<OutlinePath>();
    path->mode = mode;
    std::unordered_map<uint32_t, const TCellBounds*> byLabel;
    // The bounds are indexed by label once, so each listed cell is looked up in constant time
    // instead of by a scan.
    for (const TCellBounds& b : *m_cellBounds) byLabel.emplace(b.label, &b);
    for (const TCellId& id : cells.ids()) {
        auto it = byLabel.find(id.label);
        // A listed label with no bounds, such as a cell of an earlier measurement, draws nothing;
        // every chain of a known cell becomes one figure.
        if (it == byLabel.end()) continue;
        for (const TChainCode& chain : it->second->chains) {
            std::vector<PointI> figure;
            figure.reserve(chain.steps.size() + 1);
            forEachChainPoint(chain, [&](int32_t x, int32_t y) { figure.push_back({x, y}); });
            path->figures.push_back(std::move(figure));
        }
    }
    return path;
}

std::shared_ptr<OutlinePath> CQuadrelDoc::buildOutline(const std::vector<std::string>& classNames) const {
    TCellIdList all;
    // Cells of every named class go into one list; a name with no class is skipped.
    for (const std::string& name : classNames)
        if (auto c = FindClass(name))
            for (const TCellId& id : c->ids()) all.add(id);
    return buildOutline(all, OutlinePath::FillMode::Alternate);
}

void CQuadrelDoc::SetActiveClasses(std::vector<std::string> names) {
    // The outline is rebuilt before the display cache is released, so the next paint shows the new
    // classes. ComputeFeatureValues then recomputes values and statistics for the new working
    // cells and tells the views.
    m_activeClasses = std::make_shared<std::vector<std::string>>(std::move(names));
    m_activeOutline = buildOutline(*m_activeClasses);
    releaseDisplayCache();
    ComputeFeatureValues();
}

void CQuadrelDoc::SetSelection(const TCellIdList& list, CDocumentView* view) {
    // Every selection a view hands over is applied; the selection keeps the list's name.
    auto sel = std::make_shared<TCellIdList>(list);
    // A new list object is made and its outline built before it is swapped in, so a holder of the
    // old list, such as a snapshot, keeps it unchanged.
    m_selectionOutline = buildOutline(*sel, OutlinePath::FillMode::Winding);
    m_selection = sel;
    releaseDisplayCache();
    UpdateAllViews(view, kHintSelection);
}

void CQuadrelDoc::SetClickedPoints(std::set<PointI> points) {
    m_clickedPoints = std::make_shared<std::set<PointI>>(std::move(points));
    UpdateAllViews(nullptr, kHintClickedPoints);
}

void CQuadrelDoc::SetCurrentCell(TCellId id, CDocumentView* view) {
    m_currentCell = id;
    UpdateAllViews(view, kHintCurrentCell);
}

bool CQuadrelDoc::CellAt(PointI p, TCellId& id) {
    BitmapPtr labels = GetImage(kSlotLabels);
    if (!labels) return false;
    uint32_t v = 0;
    // A point outside the image fails to read. The status is taken off the bitmap so it does not
    // linger, and no cell is reported.
    if (labels->getPixel(p.x, p.y, v) != Status::Ok) {
        labels->takeLastStatus();
        return false;
    }
    // Label 0 is background, and a label with no measured record is no cell either.
    if (v == 0 || !m_cells->find(v)) return false;
    id = TCellId(v, 0);
    return true;
}

TCellIdList CQuadrelDoc::WorkingCells() const {
    TCellIdList out;
    // With no active class every measured cell is worked on, in dictionary order; otherwise the
    // cells of the active classes, class by class. Identifiers are rebuilt with 0 as their second
    // part.
    if (m_activeClasses->empty()) {
        for (const TCellBaseFeature& r : *m_cells) out.add(r.label);
        return out;
    }
    for (const std::string& name : *m_activeClasses) {
        auto c = FindClass(name);
        if (!c) continue;
        // A class may still name cells of an earlier measurement; those have no values to show.
        for (const TCellId& id : c->ids())
            if (m_cells->find(id.label)) out.add(TCellId(id.label, 0));
    }
    return out;
}

void CQuadrelDoc::SetFeatures(const FeatureList& features) {
    m_features = std::make_shared<FeatureList>(features);
    // The views learn of the new list first, then the values for it are recomputed.
    UpdateAllViews(nullptr, kHintFeatureList);
    ComputeFeatureValues();
}

FeatureScale CQuadrelDoc::CalibrationScale() const {
    // Pixel units mean no scaling; otherwise each axis scales by its pixels per unit.
    if (ReportedUnitType() == kUnitPixel) return FeatureScale{1.0, 1.0};
    return calibrationScale(m_calibrationX->pixelsPerUnit(1.0, 0.0), m_calibrationY->pixelsPerUnit(1.0, 0.0), 1.0);
}

bool CQuadrelDoc::IsCalibrated() const {
    // One axis set by hand calibrates the picture; the other keeps the 1 pixel per millimetre it had.
    return m_calibrationX->calibrated || m_calibrationY->calibrated;
}

int32_t CQuadrelDoc::ReportedUnitType() const {
    // An uncalibrated picture reports in pixels, whatever unit the settings name.
    return IsCalibrated() ? m_settings.unitType : kUnitPixel;
}

std::string CQuadrelDoc::LengthUnit() const {
    return measureUnitName(ReportedUnitType());
}

std::string CQuadrelDoc::FeatureUnit(TFeature feature) const {
    const FeatureEntry* entry = findFeature(feature.id());
    return entry ? featureUnit(*entry, LengthUnit()) : std::string();
}

void CQuadrelDoc::ComputeFeatureValues() {
    m_featureValues = std::make_shared<FeatureValueTable>();
    const TCellIdList working = WorkingCells();
    std::vector<const TCellBaseFeature*> cells;
    cells.reserve(working.size());
    // Working cells with no record are skipped, and the features are taken in the list's position
    // order.
    for (const TCellId& id : working.ids())
        if (const TCellBaseFeature* r = m_cells->find(id.label)) cells.push_back(r);
    TSetOfFeatures features;
    for (const auto& [pos, f] : *m_features) features.add(f);
    m_featureValues = std::make_shared<FeatureValueTable>(computeFeatureValues(features, cells, CalibrationScale()));
    UpdateAllViews(nullptr, kHintFeatureValues);
    // The statistics are computed from the table just made, so the order matters: values first,
    // then statistics, each with its own view hint.
    ComputeStatistics();
}

void CQuadrelDoc::ComputeStatistics() {
    m_statistics = std::make_shared<StatisticsTable>(computeStatistics(*m_featureValues));
    UpdateAllViews(nullptr, kHintStatistics);
}

std::shared_ptr<TCellIdList> CQuadrelDoc::FindClass(const std::string& name) const {
    auto it = m_classes->find(name);
    // Null when no class has that name.
    return it == m_classes->end() ? nullptr : it->second;
}

bool CQuadrelDoc::ClassExists(const std::string& name) const { return m_classes->count(name) != 0; }

void CQuadrelDoc::AddClass(const TCellIdList& list) {
    (*m_classes)[list.name()] = std::make_shared<TCellIdList>(list);
    UpdateAllViews(nullptr, kHintClasses);
}

void CQuadrelDoc::ReplaceClass(std::shared_ptr<TCellIdList> list, CDocumentView* sender) {
    if (!list) return;
    (*m_classes)[list->name()] = list;
    UpdateAllViews(sender, kHintClasses);
}

bool CQuadrelDoc::RenameClass(const std::string& oldName, const std::string& newName) {
    auto it = m_classes->find(oldName);
    // Fails when the old name is missing or the new one is taken, so renaming a class to its own
    // name also fails.
    if (it == m_classes->end() || m_classes->count(newName)) return false;
    // A renamed copy: the old list may still be held by a view or by the undo history.
    auto list = std::make_shared<TCellIdList>(*it->second);
    m_classes->erase(it);
    list->setName(newName);
    (*m_classes)[newName] = list;
    // An active class keeps being worked on under its new name.
    bool renamed = false;
    auto active = std::make_shared<std::vector<std::string>>(*m_activeClasses);
    for (std::string& n : *active)
        if (n == oldName) {
            n = newName;
            renamed = true;
        }
    // A new vector is installed only when an active name changed, so anyone holding the old vector
    // keeps the old names.
    if (renamed) m_activeClasses = active;
    return true;
}

// Erasing an absent name does nothing. An active name that pointed at the class stays, and
// WorkingCells then skips it.
void CQuadrelDoc::DeleteClass(const std::string& name) { m_classes->erase(name); }

// ---- analysis commands ----

void CQuadrelDoc::InstallLabelImage(BitmapPtr labels) {
    // Erasing first drops the old labels and their histogram, which SetImage alone does not.
    // SetImage then clears the selection and tells the views, and RecomputeCells measures the new
    // labels.
    EraseImage(kSlotLabels);
    SetImage(kSlotLabels, std::move(labels));
    RecomputeCells();
}

void CQuadrelDoc::OnAutomaticThreshold() {
    // With a native plane, the plane's own thresholding is used instead of the grey image.
    if (m_nativePlane) {
        automaticThresholdOfPlane();
        return;
    }
    if (!m_images.count(kSlotGrey) && !m_histograms.count(kSlotGrey)) {
        // No grey image yet: the level and the mask come from the picture's rows, so that no grey image
        // sits beside the picture and the new label image.
        BitmapPtr source = GetImage(kSlotSource);
        if (!source) return;
        CHistogram h{};
        std::optional<RowSpans> spans;
        if (m_roiRegion->region) spans = m_roiRegion->region->rowSpans(Rect{0, 0, source->width(), source->height()});
        const AutoThresholdResult r =
            automaticThresholdOfPicture(*source, spans ? &*spans : nullptr, settingsPolarity(), settingsMethod(), h);
        // The histogram is cached under the grey slot, so a later call skips this branch and
        // derives the grey image through GetImage.
        m_histograms[kSlotGrey] = std::make_shared<const CHistogram>(h);
        installAutomaticThreshold(r.labels, r.level, r.bright, r.status, r.labelStatus);
        return;
    }
    BitmapPtr grey = GetImage(kSlotGrey);
    if (!grey) return;
    AutoThresholdResult r;
    {
        // Progress runs from 0 to 0.4 while the threshold is found and from 0.4 to 1 while the
        // labels are installed and measured.
        ProgressStage stage(0.0, 0.4);
        std::shared_ptr<const CHistogram> hist = GetHistogram(kSlotGrey);
        r = automaticThreshold(grey, hist.get(), settingsPolarity(), settingsMethod());
    }
    ProgressStage measuring(0.4, 1.0);
    installAutomaticThreshold(r.labels, r.level, r.bright, r.status, r.labelStatus);
}

Polarity CQuadrelDoc::settingsPolarity() const {
    // Object type 2 gives Auto and 1 gives Bright; any other value gives Dark.
    return m_settings.objectType == 2 ? Polarity::Auto : m_settings.objectType == 1 ? Polarity::Bright : Polarity::Dark;
}

ThresholdMethod CQuadrelDoc::settingsMethod() const {
    const int32_t m = m_settings.thresholdMethod;
    // A method number out of range falls back to Intermeans.
    return m >= 0 && m < kThresholdMethodCount ? static_cast<ThresholdMethod>(m) : ThresholdMethod::Intermeans;
}

bool CQuadrelDoc::BrightObjects() const {
    // With Auto the polarity is the one the last automatic threshold chose; before any automatic
    // threshold it is dark.
    if (m_settings.objectType == 2) return m_lastAutomaticChoice && m_lastAutomaticChoice->bright;
    return m_settings.brightObjects();
}

void CQuadrelDoc::installAutomaticThreshold(BitmapPtr labels, double level, bool bright, Status status,
                                            LabelStatus labelStatus) {
    // Without labels, running out of memory or having too many labels is reported, and any other
    // failure returns silently; the document is unchanged either way.
    if (!labels) {
        if (status == Status::OutOfMemory)
            report(UiServices::MessageKind::Error, "out of memory: the picture was not thresholded");
        else if (labelStatus == LabelStatus::TooManyLabels)
            report(UiServices::MessageKind::Warning,
                              "The thresholded image holds more objects than labels can number; nothing was changed.");
        return;
    }
    // The level and choice are recorded before the install, so they describe the label image now
    // being measured.
    m_lastAutomaticLevel = level;
    m_lastAutomaticChoice = AutomaticChoice{settingsMethod(), bright};
    InstallLabelImage(std::move(labels));
    UpdateAllViews(nullptr, kHintGeneral);
}

bool CQuadrelDoc::ManualThreshold(double lo, double hi) {
    BitmapPtr mask;
    Status st = Status::Ok;
    if (m_nativePlane) {
        mask = thresholdPlane(*m_nativePlane, lo, hi, &st);
        if (!mask) return false;
    } else {
        BitmapPtr grey = GetImage(kSlotGrey);
        if (!grey) return false;
        CThreshold t;
        t.source = grey;
        t.channel = kChannelGrey;
        t.operation = kOpSet;
        // The bounds are truncated toward zero for the lookup table; the plane path above takes
        // them as doubles.
        t.minimum = static_cast<int32_t>(lo);
        t.maximum = static_cast<int32_t>(hi);
        t.buildLookupTable();
        // Argb32, because InstallThresholdMask accepts no other mask format.
        mask = Bitmap::create(grey->width(), grey->height(), PixelFormat::Argb32, &st);
        ProgressStage stage(0.0, 0.2);
        if (!mask || !t.apply(*mask)) return false;
    }
    ProgressStage rest(0.2, 1.0);
    return InstallThresholdMask(mask);
}

bool CQuadrelDoc::InstallThresholdMask(BitmapPtr mask) {
    // A mask made for another picture (opened while a dialog was up) would be read out of bounds.
    const BitmapPtr source = GetImage(kSlotSource);
    if (!mask || !source || mask->width() != source->width() || mask->height() != source->height() ||
        mask->pixelFormat() != PixelFormat::Argb32)
        return false;
    // The mask is edited in place before labelling; any status other than Ok returns false before
    // anything in the document changes.
    clearBorder(*mask, 0);
    {
        ProgressStage stage(0.0, 0.25);
        if (labelMask(*mask).status != LabelStatus::Ok) return false;
    }
    ProgressStage measuring(0.25, 1.0);
    InstallLabelImage(mask);
    UpdateAllViews(nullptr, kHintGeneral);
    return true;
}

void CQuadrelDoc::OnManualThreshold() {
    if (!GetImage(kSlotSource)) return;
    // Without a picture nothing runs; otherwise the dialog is left to the UI services.
    m_ui->runManualThreshold(*this);
}

void CQuadrelDoc::OnFillHoles() {
    BusyScope busy(*m_ui, "Filling holes");
    BitmapPtr labels = GetImage(kSlotLabels);
    if (!labels) return;
    // The filled image is built aside: the label image is only replaced once it is complete.
    FillHolesResult r;
    {
        ProgressStage stage(0.0, 0.5);
        r = fillHoles(*labels);
    }
    if (!r.labels) {
        if (r.status == LabelStatus::TooManyLabels)
            report(UiServices::MessageKind::Warning,
                              "The filled image holds more objects than labels can number; nothing was changed.");
        else
            report(UiServices::MessageKind::Error, "out of memory: the holes were not filled");
        return;
    }
    // The filled labels go in directly rather than through SetImage, so the picture-level state
    // stays. Only the selection, the label histogram and the display cache are dropped, and the
    // views are told through RecomputeCells.
    clearSelectionState();
    m_images[kSlotLabels] = r.labels;
    m_histograms.erase(kSlotLabels);
    releaseDisplayCache();
    ProgressStage measuring(0.5, 1.0);
    RecomputeCells();
}

void CQuadrelDoc::OnGaussianFilter() {
    BitmapPtr src = GetImage(kSlotSource);
    if (!src) return;
    BusyScope busy(*m_ui, "Gaussian filter");
    Status st = Status::Ok;
    BitmapPtr filtered;
    if (m_nativePlane) {
        // A deep picture is filtered in its own samples; the picture on screen follows.
        NativePlanePtr plane = gaussianFilterPlane(*m_nativePlane, m_settings.gaussianSize);
        if (plane) filtered = displayPicture(*plane, m_displayRange, &st);
        if (!filtered) {
            report(UiServices::MessageKind::Error, "out of memory: the picture was not filtered");
            return;
        }
        // The old picture's resolution is carried over to the new display picture.
        if (src->hasResolution()) filtered->setResolution(src->horizontalResolution(), src->verticalResolution());
        m_nativePlane = plane;
        m_nativeHistogram.reset();
    } else {
        filtered = gaussianFilter(*src, m_settings.gaussianSize, &st);
    }
    if (!filtered) {
        // A null result with status Ok or OutOfMemory is reported as running out of memory; any
        // other status is named by statusText.
        report(UiServices::MessageKind::Error, st == Status::OutOfMemory || st == Status::Ok
                                                   ? "out of memory: the picture was not filtered"
                                                   : std::string("the picture was not filtered: ") + statusText(st));
        return;
    }
    // Only the source slot is replaced, not through SetImage, so labels, cells, regions and the
    // stretch stay as they were.
    m_images[kSlotSource] = filtered;
    // The channels and histograms of the unfiltered image would make the next threshold ignore the
    // filter: drop them.
    for (int slot = kSlotRed; slot <= kSlotSaturation; ++slot) m_images.erase(slot);
    m_histograms.clear();
    releaseDisplayCache();
    UpdateAllViews(nullptr, kHintGeneral);
}

std::optional<CleaningSettings> CQuadrelDoc::EffectiveCleaning() const {
    CleaningSettings c = m_settings.cleaning;
    // A minimum size in pixels is used as given. As an area it needs a calibration to become
    // pixels, and without one the result is nullopt. Example: 10 square units at 5 pixels per unit
    // on each axis gives 10·5·5 = 250 pixels.
    if (!m_settings.minimumSizeIsArea) return c;
    if (!IsCalibrated()) return std::nullopt;
    c.minimumSize *= m_calibrationX->pixelsPerBaseUnit() * m_calibrationY->pixelsPerBaseUnit();
    return c;
}

int CQuadrelDoc::settingsPixels(double value, bool inMillimetres, const char* what) const {
    // A pixel value is rounded. A length is converted with the x axis only, so 2.4 units at 5
    // pixels per unit gives 12. Without a calibration the error is shown and -1 returned, and
    // callers stop on any negative value.
    if (!inMillimetres) return static_cast<int>(std::lround(value));
    if (!IsCalibrated()) {
        m_ui->showMessage(UiServices::MessageKind::Error,
                          std::string("the picture carries no calibration: the ") + what +
                              " needs pixels, not a length (a pixel size sets one)");
        return -1;
    }
    return static_cast<int>(std::lround(value * m_calibrationX->pixelsPerBaseUnit()));
}

bool CQuadrelDoc::settingsBright() {
    // Auto: the polarity the automatic threshold chose from the picture.
    if (m_settings.objectType == 2 && !m_lastAutomaticChoice) OnAutomaticThreshold();
    return BrightObjects();
}

void CQuadrelDoc::OnSubtractBackground() {
    BitmapPtr src = GetImage(kSlotSource);
    // The negated test also stops on a NaN radius.
    if (!src || !(m_settings.backgroundRadius > 0)) return;
    const int radius = settingsPixels(m_settings.backgroundRadius, m_settings.backgroundInMillimetres,
                                      "background radius");
    if (radius < 0) return;
    // The radius is checked after conversion to pixels: it must be at least 1 and at most the
    // longer side.
    if (radius < 1 || radius > std::max(src->width(), src->height())) {
        m_ui->showMessage(UiServices::MessageKind::Error,
                          "the background radius must be 1 pixel or more and at most the picture's side");
        return;
    }
    // The polarity is settled before the busy scope, since with Auto it may first run a whole
    // automatic threshold.
    const bool bright = settingsBright();
    BusyScope busy(*m_ui, "Subtract Background");
    Status st = Status::Ok;
    BitmapPtr corrected;
    if (m_nativePlane) {
        NativePlanePtr plane = subtractBackgroundPlane(*m_nativePlane, radius, bright);
        if (plane) corrected = displayPicture(*plane, m_displayRange, &st);
        if (!plane || !corrected) {
            m_ui->showMessage(UiServices::MessageKind::Error, "out of memory: the background was not subtracted");
            return;
        }
        if (src->hasResolution()) corrected->setResolution(src->horizontalResolution(), src->verticalResolution());
        m_nativePlane = plane;
        m_nativeHistogram.reset();
    } else {
        corrected = subtractBackground(*src, radius, bright, &st);
        if (!corrected) {
            m_ui->showMessage(UiServices::MessageKind::Error, "the background of this picture could not be subtracted");
            return;
        }
    }
    m_images[kSlotSource] = corrected;
    // As after the Gaussian filter: the channels and histograms of the picture before are gone.
    for (int slot = kSlotRed; slot <= kSlotSaturation; ++slot) m_images.erase(slot);
    m_histograms.clear();
    releaseDisplayCache();
    UpdateAllViews(nullptr, kHintGeneral);
}

bool CQuadrelDoc::OnLocalThreshold() {
    BitmapPtr src = GetImage(kSlotSource);
    // A rule of 0 stops here without a message.
    if (!src || m_settings.localThreshold == 0) return false;
    int window = settingsPixels(m_settings.localWindow, m_settings.localWindowInMillimetres, "local window");
    if (window < 0) return false;
    // An even window grows by one so it is odd. Then 0 becomes 1 and is refused, while 2 becomes 3
    // and passes.
    if (window % 2 == 0) ++window;
    if (window < 3) {
        m_ui->showMessage(UiServices::MessageKind::Error, "the local window must be 3 pixels or more");
        return false;
    }
    LocalThresholdSettings s;
    s.rule = static_cast<LocalThreshold>(m_settings.localThreshold);
    s.window = window;
    s.k = m_settings.localK;
    s.brightObjects = settingsBright();
    BusyScope busy(*m_ui, "Local Threshold");
    Status st = Status::Ok;
    BitmapPtr mask;
    {
        ProgressStage stage(0.0, 0.3);
        mask = m_nativePlane ? localThresholdPlane(*m_nativePlane, s, &st) : localThresholdPicture(*src, s, &st);
    }
    if (!mask) {
        m_ui->showMessage(UiServices::MessageKind::Error, st == Status::OutOfMemory
                                                              ? "out of memory: the picture was not thresholded"
                                                              : "the local threshold does not fit this picture");
        return false;
    }
    ProgressStage rest(0.3, 1.0);
    return InstallThresholdMask(mask);
}

void CQuadrelDoc::OnFitToWindow() {
    // Each call flips between fitting the window and the stretch sizes.
    m_fitToWindow = !m_fitToWindow;
    releaseDisplayCache();
    UpdateAllViews(nullptr, kHintGeneral);
}

void CQuadrelDoc::RecomputeCells() {
    BusyScope busy(*m_ui, "Measuring cells");
    // Outlines and cells are emptied first, so any early return below leaves a document with no
    // cells rather than the cells of the old labels.
    m_activeOutline.reset();
    m_selectionOutline.reset();
    m_cells = std::make_shared<TCellDictionary>();
    m_cellBounds = std::make_shared<TSetOfCellBounds>();
    BitmapPtr labels = GetImage(kSlotLabels);
    BitmapPtr source = GetImage(kSlotSource);
    if (!labels || !source) return;

    const std::optional<CleaningSettings> cleaning = EffectiveCleaning();
    if (!cleaning) {
        m_ui->showMessage(UiServices::MessageKind::Error,
                          "the picture carries no calibration: the minimum size needs pixels, not an area (a pixel "
                          "size sets one)");
        return;
    }
    MeasurementResult measured;
    {
        ProgressStage stage(0.0, 0.8);
        measured = measureCells(*labels, *source, *cleaning, m_nativePlane.get());
    }
    if (measured.status != MeasureStatus::Ok) {
        report(UiServices::MessageKind::Error,
                          std::string("The cells could not be measured: ") + measureStatusText(measured.status));
        return;
    }
    m_cells = std::make_shared<TCellDictionary>(std::move(measured.records));
    m_cellBounds = std::make_shared<TSetOfCellBounds>(std::move(measured.bounds));
    carryClassesOver(labels);
    progressCheckpoint(0.85);

    // The all-cells class and the three region classes are rebuilt from this measurement,
    // replacing the last ones. The outlines come after them so they match the new cells, and
    // ComputeFeatureValues then brings the values, statistics and views.
    TCellIdList all(kAllCells);
    for (const TCellBaseFeature& r : *m_cells) all.add(r.label);
    AddClass(all);
    addROIClasses();
    m_activeOutline = buildOutline(*m_activeClasses);
    m_selectionOutline = buildOutline(*m_selection, OutlinePath::FillMode::Winding);
    progressCheckpoint(0.9);
    ComputeFeatureValues();
    progressCheckpoint(1.0);
}

std::vector<std::string> CQuadrelDoc::AnalysisDoubts(const std::string& brightHint, const std::string& darkHint) const {
    std::vector<std::string> doubts;
    auto picture = m_images.find(kSlotSource);
    if (picture == m_images.end() || !picture->second) return doubts;
    const int w = picture->second->width(), h = picture->second->height();
    const bool bright = BrightObjects();
    const std::string turn = bright ? "objects darker than the background? " + darkHint
                                    : "objects brighter than the background? " + brightHint;
    // There are two doubts: no cell at all, or one cell larger than half the analysed area. Each
    // suggests trying the other polarity with the caller's hint.
    if (m_cells->size() == 0) {
        doubts.push_back("no cell was found (" + turn + ")");
        return doubts;
    }
    // The analysed area is the whole picture, or the pixels inside the region when it covers any,
    // with spans clipped to the picture width. Example: a region of 2,000 pixels and a largest
    // cell of 1,500 gives 2·1500 > 2000 and a doubt of 75 %.
    uint64_t analysed = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (m_roiRegion->region) {
        uint64_t inside = 0;
        const RowSpans spans = m_roiRegion->region->rowSpans(Rect{0, 0, w, h});
        for (const RowSpan& r : spans.spans())
            inside += static_cast<uint64_t>(std::max(0, std::min(r.x1, w) - std::max(r.x0, 0)));
        if (inside > 0) analysed = inside;
    }
    uint64_t largest = 0;
    for (const TCellBaseFeature& r : *m_cells) largest = std::max<uint64_t>(largest, r.area);
    if (analysed > 0 && 2 * largest > analysed) {
        const int percent = static_cast<int>(std::lround(100.0 * static_cast<double>(largest) / static_cast<double>(analysed)));
        // A cell may reach outside the region, so the percentage is capped at 100.
        doubts.push_back("one cell covers " + std::to_string(std::min(percent, 100)) + " % of the analysed area (" + turn + ")");
    }
    return doubts;
}

// ---- region of interest ----

void CQuadrelDoc::PartitionCells(const Bitmap& labels, const Region& region, TCellIdList& inside,
                                 TCellIdList& outside) {
    const int w = labels.width(), h = labels.height();
    const RowSpans spans = region.rowSpans(Rect{0, 0, w, h});
    const std::vector<RowSpan>& runs = spans.spans();
    // Bands of rows on the analysis threads; their lists, joined in band order, are those of one scan.
    const int bandCount = std::clamp(static_cast<int>(analysisThreads()) * 4, 1, std::max(h, 1));
    std::vector<std::pair<TCellIdList, TCellIdList>> bands(static_cast<size_t>(bandCount));
    parallelFor(bands.size(), [&](size_t b) {
        // Band b covers rows h·b/n up to h·(b+1)/n, computed in 64 bits. For h = 10 and n = 4 the
        // bands start at rows 0, 2, 5 and 7.
        const int y0 = static_cast<int>(int64_t{h} * static_cast<int64_t>(b) / bandCount);
        const int y1 = static_cast<int>(int64_t{h} * static_cast<int64_t>(b + 1) / bandCount);
        TCellIdList& in = bands[b].first;
        TCellIdList& out = bands[b].second;
        // The binary search relies on the spans being ordered by row; it finds the first span at
        // or after the band's first row, and each band then moves forward on its own index.
        size_t next = static_cast<size_t>(
            std::lower_bound(runs.begin(), runs.end(), y0, [](const RowSpan& r, int y) { return r.y < y; }) -
            runs.begin());
        for (int y = y0; y < y1; ++y) {
            const uint32_t* row = labels.row32(y);
            int x = 0;
            // Each run of equal labels along a row adds its label once; background pixels add
            // nothing.
            auto walk = [&](int from, int to, TCellIdList& list) {
                uint32_t last = 0;
                for (int i = from; i < to; ++i) {
                    const uint32_t v = row[i];
                    if (v == 0 || v == last) continue;
                    last = v;
                    list.add(TCellId(v, 0));
                }
            };
            while (next < runs.size() && runs[next].y < y) ++next;
            // Pixels left of a span and gaps between spans go to outside, and pixels within a span
            // go to inside. x never moves back, so overlapping spans are not walked twice.
            while (next < runs.size() && runs[next].y == y) {
                const int x0 = std::clamp(runs[next].x0, 0, w), x1 = std::clamp(runs[next].x1, 0, w);
                walk(x, x0, out);
                walk(x0, x1, in);
                x = std::max(x, x1);
                ++next;
            }
            // The rest of the row after its last span is outside.
            walk(x, w, out);
        }
    });
    // Joining the bands in order gives the same lists a single scan from top to bottom would.
    for (const auto& [in, out] : bands) {
        for (const TCellId& id : in.ids()) inside.add(id);
        for (const TCellId& id : out.ids()) outside.add(id);
    }
}

void CQuadrelDoc::addROIClasses() {
    BitmapPtr labels = GetImage(kSlotLabels);
    if (!labels) return;
    TCellIdList in, out;
    // Without a region both lists stay empty, so no cell qualifies and all three classes are
    // installed empty.
    if (m_roiRegion->region) PartitionCells(*labels, *m_roiRegion->region, in, out);
    // Keep dictionary order, and only cells that were measured.
    TCellIdList inside(kInsideROI), outside(kOutsideROI), intersect(kIntersectROI);
    for (const TCellBaseFeature& r : *m_cells) {
        const bool i = in.contains(r.label), o = out.contains(r.label);
        // A cell seen both inside and outside the region crosses its edge.
        if (i && o) intersect.add(r.label);
        else if (i) inside.add(r.label);
        else if (o) outside.add(r.label);
    }
    AddClass(intersect);
    AddClass(inside);
    AddClass(outside);
}

void CQuadrelDoc::SetROIRegion(std::shared_ptr<CRegionObject> region) {
    // A null region becomes an empty region object, which removes the region of interest.
    if (!region) region = std::make_shared<CRegionObject>();
    m_roiRegion = region;
    auto outside = std::make_shared<CRegionObject>();
    // The outside region is the picture's rectangle minus the region. It stays empty with no
    // picture, no region, or a failed combination.
    if (BitmapPtr src = GetImage(kSlotSource); src && region->region) {
        Region o(Rect{0, 0, src->width(), src->height()});
        if (o.combine(*region->region, CombineMode::Exclude) == Status::Ok) outside->region = std::move(o);
    }
    m_outsideRegion = outside;
    // Histograms count only pixels inside the region: the cached ones belong to the old region.
    m_histograms.clear();
    m_nativeHistogram.reset();
    releaseDisplayCache();
    // Without labels there are no cells to sort, so the region classes and active classes stay as
    // they are.
    if (!GetImage(kSlotLabels)) return;
    addROIClasses();
    // Work moves to the cells inside the new region, and values and statistics are recomputed for
    // them.
    SetActiveClasses({kInsideROI});
}

void CQuadrelDoc::SetDefaultROI() {
    BitmapPtr src = GetImage(kSlotSource);
    if (!src) return;
    auto r = std::make_shared<CRegionObject>();
    // The rectangle is inset by one pixel on every side: a 100×80 picture gives the rectangle at
    // (1, 1) of size 98×78.
    r->region = Region(Rect{1, 1, src->width() - 2, src->height() - 2});
    m_roiRegion = r;
    auto outside = std::make_shared<CRegionObject>();
    Region o(Rect{0, 0, src->width(), src->height()});
    if (o.combine(*r->region, CombineMode::Exclude) == Status::Ok) outside->region = std::move(o);
    m_outsideRegion = outside;
    // Unlike SetROIRegion, no classes are rebuilt and no view is told; only the cached histograms
    // are dropped.
    m_histograms.clear();
    m_nativeHistogram.reset();
}

void CQuadrelDoc::ApplyROITemplate() {
    BitmapPtr src = GetImage(kSlotSource);
    if (!src || !m_roiTemplate) return;
    // The template is turned into a region at the current calibration of both axes and the
    // magnification setting.
    std::shared_ptr<CRegionObject> r = m_roiTemplate->BuildRegion(*m_calibrationX, *m_calibrationY, m_settings.roiMagnification);
    if (!r || !r->region) return;
    // The built region is moved right and down by half the picture's width and height.
    r->region->translate(static_cast<float>(src->width()) / 2.0f, static_cast<float>(src->height()) / 2.0f);
    SetROIRegion(r);
}

bool CQuadrelDoc::LoadROI(const std::string& path, std::string& error) {
    auto roi = std::make_shared<CROI>();
    // The template replaces the old one only after it loads. On failure the old template and
    // region stay, and error holds the reason.
    if (!roi->Load(path, error)) return false;
    m_roiTemplate = roi;
    ApplyROITemplate();
    return true;
}

void CQuadrelDoc::OnLoadROI() {
    CProfile paths("Path");
    std::string dir = paths.getString("InitialDir", "");
    std::error_code ec;
    // A remembered folder that no longer exists falls back to HOME, or to the working folder when
    // HOME is unset.
    if (dir.empty() || !fs::is_directory(dir, ec)) {
        const char* home = std::getenv("HOME");
        dir = home ? home : ".";
    }
    const std::optional<std::string> file = m_ui->chooseOpenFile("Load ROI", "ROI Template Files (*.xml)", dir);
    if (!file) return;
    {
        BusyScope busy(*m_ui, "Loading the region template");
        std::string error;
        if (!LoadROI(*file, error)) report(UiServices::MessageKind::Error, error);
    }
    // The folder is remembered whether or not loading worked, since a file was chosen.
    paths.writeString("InitialDir", fs::path(*file).parent_path().string());
}

// ---- properties ----

void CQuadrelDoc::ReadProperties() {
    CProfile p("Properties");
    AnalysisSettings& s = m_settings;
    // Each key that is absent leaves the current setting as its default.
    s.unitType = p.getInt("UnitType", s.unitType);
    s.objectType = p.getInt("ObjectType", s.objectType);
    // Values this program does not know, from an edited or newer settings file, leave the defaults.
    if (s.objectType < 0 || s.objectType > 2) s.objectType = AnalysisSettings{}.objectType;
    s.thresholdMethod = p.getInt("ThresholdMethod", s.thresholdMethod);
    if (s.thresholdMethod < 0 || s.thresholdMethod >= kThresholdMethodCount)
        s.thresholdMethod = AnalysisSettings{}.thresholdMethod;
    s.cleaning.removeBorder = p.getInt("ThrowBorderObject", s.cleaning.removeBorder ? 1 : 0) != 0;
    s.cleaning.borderSize = p.getInt("BorderSize", s.cleaning.borderSize);
    s.cleaning.minimumSize = p.getDouble("ObjectSize", s.cleaning.minimumSize);
    s.minimumSizeIsArea = p.getInt("ObjectSizeIsArea", s.minimumSizeIsArea ? 1 : 0) != 0;
    s.roiMagnification = p.getDouble("Magnification", s.roiMagnification);
    // The filter size has a range; a value outside it from an edited settings file is brought back in.
    s.gaussianSize = std::clamp(p.getInt("GaussianSize", s.gaussianSize), kGaussianSizeMin, kGaussianSizeMax);
    s.declump.depth = p.getDouble("DeclumpDepth", s.declump.depth);
    // The negated test also rejects NaN.
    if (!(s.declump.depth >= 0.0)) s.declump.depth = AnalysisSettings{}.declump.depth;
    const int by = p.getInt("DeclumpBy", static_cast<int>(s.declump.by));
    // 1 gives intensity and 2 gives both; any other number reads as shape.
    s.declump.by = by == 1 ? DeclumpBy::Intensity : by == 2 ? DeclumpBy::Both : DeclumpBy::Shape;
    s.declump.relativeDepth = p.getDouble("DeclumpRelativeDepth", s.declump.relativeDepth);
    // Only NaN or values above 1 fall back to the default; any other value, negative ones
    // included, is kept.
    if (std::isnan(s.declump.relativeDepth) || s.declump.relativeDepth > 1.0)
        s.declump.relativeDepth = AnalysisSettings{}.declump.relativeDepth;
    // Both axes get the factor of the unit just read.
    m_calibrationX->unitFactor = m_calibrationY->unitFactor = unitFactor();
    // The largest picture that is decoded at all; only the settings file sets it (it is never written).
    const double maxPixels = p.getDouble("MaxPixels", 0);
    // Values below 1 or above 1e15, including the 0 read when the key is absent, leave the limit
    // as it was.
    if (maxPixels >= 1 && maxPixels <= 1e15) setMaxPixels(static_cast<uint64_t>(maxPixels));
}

void CQuadrelDoc::WriteProperties() const {
    CProfile p("Properties");
    const AnalysisSettings& s = m_settings;
    // Every setting but MaxPixels is written. Each write saves the whole file, so this rewrites it
    // twelve times.
    p.writeInt("UnitType", s.unitType);
    p.writeInt("ObjectType", s.objectType);
    p.writeInt("ThresholdMethod", s.thresholdMethod);
    p.writeInt("ThrowBorderObject", s.cleaning.removeBorder ? 1 : 0);
    p.writeInt("BorderSize", s.cleaning.borderSize);
    p.writeDouble("ObjectSize", s.cleaning.minimumSize);
    p.writeInt("ObjectSizeIsArea", s.minimumSizeIsArea ? 1 : 0);
    p.writeDouble("Magnification", s.roiMagnification);
    p.writeInt("GaussianSize", s.gaussianSize);
    p.writeDouble("DeclumpDepth", s.declump.depth);
    p.writeInt("DeclumpBy", static_cast<int>(s.declump.by));
    p.writeDouble("DeclumpRelativeDepth", s.declump.relativeDepth);
}

void CQuadrelDoc::OnPropertyChanged(int id) {
    // Either of these two properties re-applies the region template, recomputes values and tells
    // the views of a unit change.
    if (id == 14 || id == 15) {
        ApplyROITemplate();
        ComputeFeatureValues();
        // A picture without calibration that gets one leaves pixels for the measure unit.
        UpdateAllViews(nullptr, kHintUnitChanged);
    } else if (id == 16) {
        // Millimetres and pixels share the factor 1: a change between them changes no factor but every value.
        const double factor = unitFactor();
        // Both axes take the same factor.
        m_calibrationX->unitFactor = factor;
        m_calibrationY->unitFactor = factor;
        ApplyROITemplate();
        ComputeFeatureValues();
        UpdateAllViews(nullptr, kHintUnitChanged);
    }
}

const std::string& CQuadrelDoc::temporaryFolder() {
    // One private folder per process: fixed file names in a shared folder invite symlink attacks.
    return privateTemporaryFolder();
}

} // namespace quadrel
