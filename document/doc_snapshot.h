// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "document/quadrel_doc.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quadrel {

// The parts of a document a command can replace. A step of the undo history is the set of parts it
// replaced; a background step hands back a whole document's worth of them.
enum SnapshotPart : unsigned {
    kPartPicture = 1u << 0,     // slot 0 and the native plane
    kPartLabels = 1u << 1,      // the label image and the cells measured on it
    kPartClasses = 1u << 2,     // the class store
    kPartRegion = 1u << 3,      // the region of interest and its template
    kPartSettings = 1u << 4,    // the calibration and the analysis properties
    kPartFeatureList = 1u << 5, // the features shown
    kAllParts = (1u << 6) - 1,
};

// A document at one moment: the shared pointers it held and the values of its properties. Taking one
// copies no pixels; the document replaces members rather than editing them, so the objects stay as they
// were for as long as the snapshot holds them.
struct DocSnapshot {
    // Picture.
    BitmapPtr picture;
    NativePlanePtr plane;
    DisplayRange displayRange;
    CStretchingObject stretch;
    // Labels and the cells measured on them.
    BitmapPtr labels;
    std::shared_ptr<TCellDictionary> cells;
    std::shared_ptr<TSetOfCellBounds> bounds;
    BitmapPtr classLabels;
    std::optional<double> lastAutomaticLevel;
    std::optional<CQuadrelDoc::AutomaticChoice> lastAutomaticChoice;
    // Classes: the store's map is copied (the document adds to its map in place), the lists are shared.
    ClassStore classes;
    // Region of interest.
    std::shared_ptr<CRegionObject> roi, outside;
    std::shared_ptr<CROI> roiTemplate;
    // Settings.
    TCalibration calibrationX, calibrationY;
    AnalysisSettings settings;
    std::shared_ptr<FeatureList> features;

    // What a whole document needs besides: derived slots and caches, values, the view state, the file.
    std::map<int32_t, BitmapPtr> images;
    std::map<int32_t, std::shared_ptr<const CHistogram>> histograms;
    std::shared_ptr<const NativeHistogram> nativeHistogram;
    std::shared_ptr<FeatureValueTable> featureValues;
    std::shared_ptr<StatisticsTable> statistics;
    std::shared_ptr<std::vector<std::string>> activeClasses;
    std::shared_ptr<TCellIdList> selection;
    std::shared_ptr<std::set<PointI>> clickedPoints;
    TCellId currentCell;
    std::shared_ptr<OutlinePath> activeOutline, selectionOutline;
    std::string pathName;
    CQuadrelDoc::PictureOrigin origin;
    bool fitToWindow = false;
};

// The parts in which two snapshots hold different objects or values.
unsigned changedParts(const DocSnapshot& a, const DocSnapshot& b);

// Calls `fn(object address, bytes)` for every large object a snapshot keeps alive (pictures, planes, label
// images, cells, contours, class lists), so that a history can count what it holds without counting an
// object twice.
void forEachHeldObject(const DocSnapshot& s, const std::function<void(const void*, size_t)>& fn);

} // namespace quadrel
