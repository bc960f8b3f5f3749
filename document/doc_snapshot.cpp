// SPDX-License-Identifier: BSD-3-Clause
// Snapshots of the document: taken by sharing what it holds, put back part by part (undo and redo) or as
// a whole (a step that ran on a copy of the document in the background).
#include "document/doc_snapshot.h"

#include "core/feature_catalog.h"
#include "core/image.h"

namespace quadrel {

namespace {

// Two snapshots have the same settings when both axes match in pixels per base unit and in being
// calibrated, the X axis matches in unit factor, and the analysis settings compare equal.
bool sameSettings(const DocSnapshot& a, const DocSnapshot& b) {
    return a.calibrationX.pixelsPerBaseUnit() == b.calibrationX.pixelsPerBaseUnit() &&
           a.calibrationY.pixelsPerBaseUnit() == b.calibrationY.pixelsPerBaseUnit() &&
           a.calibrationX.unitFactor == b.calibrationX.unitFactor &&
           a.calibrationX.calibrated == b.calibrationX.calibrated &&
           a.calibrationY.calibrated == b.calibrationY.calibrated && a.settings == b.settings;
}

// Bytes held by a bitmap, counted by stride so row padding is included: a stride of 1024 and a
// height of 768 give 786432.
size_t bitmapBytes(const Bitmap& b) {
    return static_cast<size_t>(b.stride()) * static_cast<size_t>(b.height());
}

} // namespace

// Returns a mask of the parts that differ between two snapshots. Shared holdings are compared by
// pointer, so a part counts as changed whenever a new object was put in, even one of equal
// content; only the settings are compared by value. For a deep picture only the plane counts, so a
// new contrast with the same plane sets no picture bit.
unsigned changedParts(const DocSnapshot& a, const DocSnapshot& b) {
    unsigned parts = 0;
    // A deep picture's slot 0 is only its display mapping: a new contrast is no change of the picture.
    if (a.plane != b.plane || (!a.plane && a.picture != b.picture)) parts |= kPartPicture;
    if (a.labels != b.labels || a.cells != b.cells) parts |= kPartLabels;
    if (a.classes != b.classes) parts |= kPartClasses;
    if (a.roi != b.roi || a.roiTemplate != b.roiTemplate) parts |= kPartRegion;
    if (!sameSettings(a, b)) parts |= kPartSettings;
    if (a.features != b.features) parts |= kPartFeatureList;
    return parts;
}

// Calls fn once for each object the snapshot holds, with its address and a rough byte size.
void forEachHeldObject(const DocSnapshot& s, const std::function<void(const void*, size_t)>& fn) {
    if (s.picture) fn(s.picture.get(), bitmapBytes(*s.picture));
    if (s.plane) fn(s.plane.get(), s.plane->rowBytes() * static_cast<size_t>(s.plane->height()));
    if (s.labels) fn(s.labels.get(), bitmapBytes(*s.labels));
    if (s.classLabels) fn(s.classLabels.get(), bitmapBytes(*s.classLabels));
    // Cells are estimated at their record size plus 32 bytes each.
    if (s.cells) fn(s.cells.get(), s.cells->size() * (sizeof(TCellBaseFeature) + 32));
    if (s.bounds) {
        size_t bytes = 0;
        // Outline bytes add each record, each chain code, and the number of steps in each chain.
        for (const TCellBounds& b : *s.bounds) {
            bytes += sizeof(TCellBounds);
            for (const TChainCode& c : b.chains)
                bytes += sizeof(TChainCode) + c.steps.size();
        }
        fn(s.bounds.get(), bytes);
    }
    for (const auto& [name, list] : s.classes)
        if (list) fn(list.get(), sizeof(TCellIdList) + list->size() * sizeof(TCellId) + name.size());
}

// Shares the document's holdings by pointer, so taking a snapshot copies no pixels. The class
// store, calibrations and settings are copied by value, so later edits made through the document's
// pointers do not reach the snapshot. A holding the document later replaces stays alive in the
// snapshot.
DocSnapshot CQuadrelDoc::TakeSnapshot() const {
    DocSnapshot s;
    auto slot = [&](int n) {
        auto it = m_images.find(n);
        return it == m_images.end() ? nullptr : it->second;
    };
    s.picture = slot(kSlotSource);
    s.plane = m_nativePlane;
    s.displayRange = m_displayRange;
    s.stretch = m_stretch;
    s.labels = slot(kSlotLabels);
    s.cells = m_cells;
    s.bounds = m_cellBounds;
    s.classLabels = m_classLabels;
    s.lastAutomaticLevel = m_lastAutomaticLevel;
    s.lastAutomaticChoice = m_lastAutomaticChoice;
    // Dereferenced and copied, since the document's class store is edited in place.
    s.classes = *m_classes;
    s.roi = m_roiRegion;
    s.outside = m_outsideRegion;
    s.roiTemplate = m_roiTemplate;
    s.calibrationX = *m_calibrationX;
    s.calibrationY = *m_calibrationY;
    s.settings = m_settings;
    s.features = m_features;
    s.images = m_images;
    s.histograms = m_histograms;
    s.nativeHistogram = m_nativeHistogram;
    s.featureValues = m_featureValues;
    s.statistics = m_statistics;
    s.activeClasses = m_activeClasses;
    s.selection = m_selection;
    s.clickedPoints = m_clickedPoints;
    s.currentCell = m_currentCell;
    s.activeOutline = m_activeOutline;
    s.selectionOutline = m_selectionOutline;
    s.pathName = m_pathName;
    s.origin = m_origin;
    s.fitToWindow = m_fitToWindow;
    return s;
}

// The unit a snapshot reports is its settings' unit only when either axis is calibrated, and
// pixels otherwise. It is compared with the current unit, so it must be called before the settings
// are overwritten.
bool CQuadrelDoc::reportedUnitDiffers(const DocSnapshot& s) const {
    const bool calibrated = s.calibrationX.calibrated || s.calibrationY.calibrated;
    return (calibrated ? s.settings.unitType : kUnitPixel) != ReportedUnitType();
}

// Puts back only the parts named in the mask, such as one from changedParts. Each part brings back
// its own members and drops the caches derived from them. Views are then refreshed.
void CQuadrelDoc::RestoreParts(const DocSnapshot& s, unsigned parts) {
    if (parts & kPartPicture) {
        if (s.picture)
            m_images[kSlotSource] = s.picture;
        else
            m_images.erase(kSlotSource);
        // Channels and histograms were derived from the picture that goes.
        for (int slot = kSlotRed; slot <= kSlotSaturation; ++slot)
            m_images.erase(slot);
        // Histograms of every slot are dropped because they were taken from the old picture.
        m_histograms.clear();
        m_nativeHistogram.reset();
        m_nativePlane = s.plane;
        m_stretch = s.stretch;
        // The contrast the user set since stays: the restored samples are shown through it.
        if (m_nativePlane && (m_displayRange.low != s.displayRange.low || m_displayRange.high != s.displayRange.high)) {
            if (BitmapPtr shown = displayPicture(*m_nativePlane, m_displayRange)) {
                if (s.picture && s.picture->hasResolution())
                    shown->setResolution(s.picture->horizontalResolution(), s.picture->verticalResolution());
                // The re-rendered picture keeps the snapshot picture's resolution.
                m_images[kSlotSource] = shown;
            }
        } else {
            m_displayRange = s.displayRange;
        }
    }
    if (parts & kPartLabels) {
        if (s.labels)
            m_images[kSlotLabels] = s.labels;
        else
            m_images.erase(kSlotLabels);
        m_histograms.erase(kSlotLabels);
        // A snapshot without cells or outlines gives empty ones, so the document never holds a
        // null dictionary.
        m_cells = s.cells ? s.cells : std::make_shared<TCellDictionary>();
        m_cellBounds = s.bounds ? s.bounds : std::make_shared<TSetOfCellBounds>();
        m_classLabels = s.classLabels;
        m_lastAutomaticLevel = s.lastAutomaticLevel;
        m_lastAutomaticChoice = s.lastAutomaticChoice;
        // The selection named cells of the labels that go.
        clearSelectionState();
    }
    // A fresh store copied from the snapshot, so that edits made after the restore leave the
    // snapshot unchanged.
    if (parts & kPartClasses) m_classes = std::make_shared<ClassStore>(s.classes);
    if (parts & kPartRegion) {
        m_roiRegion = s.roi ? s.roi : std::make_shared<CRegionObject>();
        m_outsideRegion = s.outside ? s.outside : std::make_shared<CRegionObject>();
        m_roiTemplate = s.roiTemplate;
        // The histograms are dropped with the region, as they are with the picture.
        m_histograms.clear();
        m_nativeHistogram.reset();
    }
    // Worked out before the settings are overwritten, because it compares the snapshot with the
    // current unit.
    const bool unitChanged = (parts & kPartSettings) && reportedUnitDiffers(s);
    if (parts & kPartSettings) {
        *m_calibrationX = s.calibrationX;
        *m_calibrationY = s.calibrationY;
        m_settings = s.settings;
    }
    // A missing feature list becomes an empty one.
    if (parts & kPartFeatureList) m_features = s.features ? s.features : std::make_shared<FeatureList>();

    // What is derived from the parts is made again for the classes and selection of now.
    m_activeOutline = buildOutline(*m_activeClasses);
    m_selectionOutline = buildOutline(*m_selection, OutlinePath::FillMode::Winding);
    // Cached display data is released before the views are told to redraw.
    releaseDisplayCache();
    UpdateAllViews(nullptr, kHintGeneral);
    if (parts & kPartFeatureList) UpdateAllViews(nullptr, kHintFeatureList);
    if (unitChanged) UpdateAllViews(nullptr, kHintUnitChanged);
    UpdateAllViews(nullptr, kHintClasses);
    UpdateAllViews(nullptr, kHintSelection);
    // Feature values are not in the restored parts; they are computed again for the restored
    // cells.
    ComputeFeatureValues();
}

// Replaces the whole state with a snapshot, such as one from a step that ran on a copy of the
// document. The image slots, histograms, feature values and statistics are taken as they are
// rather than computed again. Every null holding becomes an empty object. All views are refreshed,
// including the feature values and statistics.
void CQuadrelDoc::AdoptSnapshot(const DocSnapshot& s) {
    m_images = s.images;
    m_histograms = s.histograms;
    m_nativePlane = s.plane;
    m_nativeHistogram = s.nativeHistogram;
    m_displayRange = s.displayRange;
    m_stretch = s.stretch;
    m_cells = s.cells ? s.cells : std::make_shared<TCellDictionary>();
    m_cellBounds = s.bounds ? s.bounds : std::make_shared<TSetOfCellBounds>();
    m_classLabels = s.classLabels;
    m_lastAutomaticLevel = s.lastAutomaticLevel;
    m_lastAutomaticChoice = s.lastAutomaticChoice;
    m_classes = std::make_shared<ClassStore>(s.classes);
    m_roiRegion = s.roi ? s.roi : std::make_shared<CRegionObject>();
    m_outsideRegion = s.outside ? s.outside : std::make_shared<CRegionObject>();
    m_roiTemplate = s.roiTemplate;
    // Checked before the calibrations and settings below are replaced.
    const bool unitChanged = reportedUnitDiffers(s);
    *m_calibrationX = s.calibrationX;
    *m_calibrationY = s.calibrationY;
    m_settings = s.settings;
    // A pointer comparison made before the assignment; only a different list object sends the
    // feature-list hint.
    const bool featureListChanged = s.features != m_features;
    m_features = s.features ? s.features : std::make_shared<FeatureList>();
    m_featureValues = s.featureValues ? s.featureValues : std::make_shared<FeatureValueTable>();
    m_statistics = s.statistics ? s.statistics : std::make_shared<StatisticsTable>();
    m_activeClasses = s.activeClasses ? s.activeClasses : std::make_shared<std::vector<std::string>>();
    // An empty selection list with an empty name stands in for a missing selection.
    m_selection = s.selection ? s.selection : std::make_shared<TCellIdList>("");
    m_clickedPoints = s.clickedPoints ? s.clickedPoints : std::make_shared<std::set<PointI>>();
    m_currentCell = s.currentCell;
    m_activeOutline = s.activeOutline;
    m_selectionOutline = s.selectionOutline;
    m_pathName = s.pathName;
    m_origin = s.origin;
    m_fitToWindow = s.fitToWindow;
    // As in RestoreParts, the display cache goes before the views are told of the new state.
    releaseDisplayCache();
    UpdateAllViews(nullptr, kHintGeneral);
    if (featureListChanged) UpdateAllViews(nullptr, kHintFeatureList);
    if (unitChanged) UpdateAllViews(nullptr, kHintUnitChanged);
    UpdateAllViews(nullptr, kHintClasses);
    UpdateAllViews(nullptr, kHintSelection);
    UpdateAllViews(nullptr, kHintFeatureValues);
    UpdateAllViews(nullptr, kHintStatistics);
}

} // namespace quadrel
