// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/analysis_settings.h"
#include "core/cell_dictionary.h"
#include "core/cells.h"
#include "core/declump.h"
#include "core/features.h"
#include "core/image.h"
#include "core/labelling.h"
#include "core/statistics.h"
#include "core/threshold_methods.h"
#include "document/ui_services.h"
#include "document/view_updates.h"
#include "persistence/calibration.h"
#include "platform/bitmap.h"
#include "platform/codec_tiff.h"
#include "platform/image_source.h"
#include "platform/native_plane.h"
#include "platform/region.h"
#include "roi/roi.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quadrel {

struct DocSnapshot;

struct RangedInt {
    int32_t value = 0, minimum = 0, maximum = 0;
};
struct RangedByte {
    uint8_t value = 0, minimum = 0, maximum = 0;
};

// Display size against image size; the view reads it to draw.
struct CStretchingObject {
    int32_t displayWidth = 0, displayHeight = 0;
    int32_t imageWidth = 0, imageHeight = 0;
    double stretchX = 1.0, stretchY = 1.0;
    bool keepAspect = false;
};

struct PointI {
    int32_t x = 0, y = 0;
    friend auto operator<=>(const PointI&, const PointI&) = default;
};

// The contours of a set of cells as figures of polylines, for the view to stroke.
struct OutlinePath {
    enum class FillMode { Alternate, Winding };
    FillMode mode = FillMode::Alternate;
    std::vector<std::vector<PointI>> figures;
};

using ClassStore = std::map<std::string, std::shared_ptr<TCellIdList>>;
using FeatureList = std::map<int32_t, TFeature>;

// The one document: an image and everything the analysis derives from it. Every analysis object is held
// through a shared pointer that views may keep; the document replaces members, it does not edit objects a
// view may still hold. Views learn of changes through update hints.
class CQuadrelDoc {
public:
    explicit CQuadrelDoc(UiServices* ui = nullptr);
    ~CQuadrelDoc();
    CQuadrelDoc(const CQuadrelDoc&) = delete;
    CQuadrelDoc& operator=(const CQuadrelDoc&) = delete;

    UiServices& ui() { return *m_ui; }
    void setUiServices(UiServices* ui);

    // What the steps had to say, errors and warnings, in order. They are shown to the user as well, but a
    // caller running steps without a window (the analysis of analysis.h) takes them from here after each
    // step instead of from the user interface. Only the latest kMaxReports are kept.
    struct StepReport {
        UiServices::MessageKind kind;
        std::string text;
    };
    static constexpr size_t kMaxReports = 64;
    std::vector<StepReport> TakeReports();

    // Views.
    void addView(CDocumentView* view);
    void removeView(CDocumentView* view);
    void UpdateAllViews(CDocumentView* sender, int hint);

    // Image slots and histograms.
    BitmapPtr GetImage(int slot);
    void SetImage(int slot, BitmapPtr bitmap);
    void EraseImage(int slot);
    std::shared_ptr<const CHistogram> GetHistogram(int slot);
    bool hasImage(int slot) const { return m_images.count(slot) != 0; }

    // Deep pictures (more than 8 bits, signed, float, or one channel of several) keep their samples in a
    // native plane beside slot 0, which then holds its display mapping; thresholds, histograms and the
    // intensity features read the plane. Null for ordinary pictures, whose results never change.
    NativePlanePtr GetNativePlane() const { return m_nativePlane; }
    // The histogram of the plane over the region of interest, cached like the 8-bit ones.
    std::shared_ptr<const NativeHistogram> GetNativeHistogram();
    const DisplayRange& GetDisplayRange() const { return m_displayRange; }
    // Maps the plane to the picture on screen again; measurements never change.
    void SetDisplayRange(const DisplayRange& range);
    // Where the open picture came from: its page and channel (0-based, -1 when none was chosen) and how
    // many the file has, and the source of the calibration ("OME", "ImageJ", "TIFF resolution", ...).
    struct PictureOrigin {
        int page = 0;
        int pages = 1;
        int channel = -1;
        int channels = 1;
        std::string calibrationSource = "none";
    };
    const PictureOrigin& GetPictureOrigin() const { return m_origin; }
    // The level the last automatic threshold chose, in sample units (grey levels for 8-bit pictures).
    std::optional<double> LastAutomaticLevel() const { return m_lastAutomaticLevel; }
    // How the last automatic threshold chose: the rule of its level and the objects' polarity it used (the
    // polarity the picture gave when the settings say auto).
    struct AutomaticChoice {
        ThresholdMethod method = ThresholdMethod::Intermeans;
        bool bright = false;
        friend bool operator==(const AutomaticChoice&, const AutomaticChoice&) = default;
    };
    std::optional<AutomaticChoice> LastAutomaticChoice() const { return m_lastAutomaticChoice; }
    // Whether the objects are bright: the settings' polarity, or for auto the one the last automatic threshold
    // found (dark before there was one).
    bool BrightObjects() const;
    // What suggests that the analysis found something else than cells: no cell at all, or one cell covering
    // more than half of the analysed area (the region of interest, else the picture), which is what the
    // polarity the wrong way round gives. Each doubt ends in a question naming the likely cause; the hints say
    // how the caller's user turns the polarity round ("--bright", "bright=True"). Empty when nothing is
    // doubtful.
    std::vector<std::string> AnalysisDoubts(const std::string& brightHint, const std::string& darkHint) const;

    // Cells, classes, selection.
    std::shared_ptr<const TCellDictionary> GetCells() const { return m_cells; }
    std::shared_ptr<const TSetOfCellBounds> GetCellBounds() const { return m_cellBounds; }
    std::shared_ptr<const ClassStore> GetClasses() const { return m_classes; }
    std::shared_ptr<const TCellIdList> GetSelection() const { return m_selection; }
    std::shared_ptr<const std::vector<std::string>> GetActiveClasses() const { return m_activeClasses; }
    std::shared_ptr<const std::set<PointI>> GetClickedPoints() const { return m_clickedPoints; }
    TCellId GetCurrentCell() const { return m_currentCell; }
    std::shared_ptr<const FeatureList> GetFeatures() const { return m_features; }
    std::shared_ptr<const FeatureValueTable> GetFeatureValues() const { return m_featureValues; }
    std::shared_ptr<const StatisticsTable> GetStatistics() const { return m_statistics; }
    std::shared_ptr<const OutlinePath> GetActiveOutline() const { return m_activeOutline; }
    std::shared_ptr<const OutlinePath> GetSelectionOutline() const { return m_selectionOutline; }

    void SetActiveClasses(std::vector<std::string> names);
    void SetSelection(const TCellIdList& list, CDocumentView* view);
    void SetClickedPoints(std::set<PointI> points);
    void SetCurrentCell(TCellId id, CDocumentView* view);
    bool CellAt(PointI p, TCellId& id);
    TCellIdList WorkingCells() const;
    // The label numbers of the working cells, those the tables show, indexed by number.
    std::vector<bool> workingLabelNumbers() const;
    void SetFeatures(const FeatureList& features);
    void ComputeFeatureValues();
    void ComputeStatistics();
    // The scales feature values are computed with: the document's calibration in its measure unit, or 1 when
    // lengths are reported in pixels.
    FeatureScale CalibrationScale() const;
    // The unit lengths are reported in: the measure unit of the settings, or pixels (kUnitPixel) when the
    // settings ask for them or when the picture carries no calibration and none was set.
    int32_t ReportedUnitType() const;
    // Whether the picture is calibrated: by its file, a given pixel size, the user, or its document.
    bool IsCalibrated() const;
    // The name of that unit ("mm", "inch", "µm", "px") and the unit of a feature's values in it ("µm²";
    // empty for values without a unit): what every table, header and axis shows.
    std::string LengthUnit() const;
    std::string FeatureUnit(TFeature feature) const;

    // Class store.
    std::shared_ptr<TCellIdList> FindClass(const std::string& name) const;
    bool ClassExists(const std::string& name) const;
    void AddClass(const TCellIdList& list);
    void ReplaceClass(std::shared_ptr<TCellIdList> list, CDocumentView* sender);
    bool RenameClass(const std::string& oldName, const std::string& newName);
    void DeleteClass(const std::string& name);
    // The user's classes and the active class names as the document item that keeps them, and their
    // restoration from it after opening (doc_classes.cpp). A damaged item restores nothing.
    std::vector<uint8_t> ClassItem() const;
    bool RestoreClassItem(const std::vector<uint8_t>& bytes, std::string& error);

    // The cleaning settings in pixels: a minimum size given as an area turned into pixels through the
    // calibration; empty when the picture has none.
    std::optional<CleaningSettings> EffectiveCleaning() const;

    // Analysis commands.
    void OnAutomaticThreshold();
    void OnManualThreshold();
    // Thresholds the grey levels lo to hi (the objects) and labels the result; false changes nothing.
    // On a deep picture the bounds are in sample units.
    bool ManualThreshold(double lo, double hi);
    // Labels an object mask (the manual thresholding dialog's) and installs it as the label image; false
    // changes nothing.
    bool InstallThresholdMask(BitmapPtr mask);
    void OnFillHoles();
    void OnRemoveBorderObject() { RecomputeCells(); }
    void OnRemoveSmallObject() { RecomputeCells(); }
    void OnGetObjectFeatures() { RecomputeCells(); }
    void OnGaussianFilter();
    // Subtracts the background of the picture (settings' backgroundRadius; core/background.h), on the native
    // samples when there are any, for the objects' polarity (with Auto, the automatic threshold's choice).
    // A length needs a calibration; what cannot be done is said and changes nothing.
    void OnSubtractBackground();
    // Thresholds every pixel against its window (settings' localThreshold) and labels the result; false (with
    // a message) changes nothing.
    bool OnLocalThreshold();
    void OnFitToWindow();
    bool fitToWindow() const { return m_fitToWindow; }
    void RecomputeCells();
    // Installs a new label image in slot 8 (the selection and current cell refer to the old labels and
    // are emptied), then measures it.
    void InstallLabelImage(BitmapPtr labels);

    // Cell and class commands.
    // Evaluates a class rule on the cells with the document's calibration and adds every class it makes,
    // last first; then hint 5.
    void AddRuleClasses(const class TQueryQueue& rule);
    void OnNewClass();
    // "New...": the class setup dialog edits a rule; on OK the program adds the rule's classes
    // (AddRuleClasses).
    void OnNewRuleClass();
    void OnSplitCell();
    void OnMergeCell();
    // Removes the selected cells from the label image (their pixels become background) and measures again;
    // the other cells keep their numbers and classes. Returns how many cells went.
    size_t OnDeleteCells();
    // "Split Touching Cells": cuts the cells of the label image that the watershed finds to be several, with
    // the declump settings, and installs the new label image whole (InstallLabelImage); the status bar says
    // how many cells came apart. Returns what it did; on failure nothing changes and a message says why.
    DeclumpResult OnSplitTouchingCells();
    void OnFeaturesSetup();

    // Region of interest.
    std::shared_ptr<const CRegionObject> GetROIRegion() const { return m_roiRegion; }
    std::shared_ptr<const CRegionObject> GetOutsideRegion() const { return m_outsideRegion; }
    std::shared_ptr<const CROI> GetROITemplate() const { return m_roiTemplate; }
    void SetROITemplate(std::shared_ptr<CROI> roi) { m_roiTemplate = std::move(roi); }
    void SetROIRegion(std::shared_ptr<CRegionObject> region);
    void ApplyROITemplate();
    void SetDefaultROI();
    // Loads a region template file and applies it; false (with the reason) leaves everything as it was.
    bool LoadROI(const std::string& path, std::string& error);
    void OnLoadROI();
    static void PartitionCells(const Bitmap& labels, const Region& region, TCellIdList& inside,
                               TCellIdList& outside);

    // Properties and calibration. The analysis settings are one value: callers take a copy, change it and hand
    // it back whole (setSettings changes nothing else; the command or OnPropertyChanged that follows applies it).
    const AnalysisSettings& settings() const { return m_settings; }
    void setSettings(const AnalysisSettings& settings) { m_settings = settings; }
    std::shared_ptr<RangedByte> m_previewOpacity;
    std::shared_ptr<TCalibration> m_calibrationX;
    std::shared_ptr<TCalibration> m_calibrationY;
    // Millimetres per display unit: 0 millimetre, 1 inch, 2 micrometre (1 for pixels).
    double unitFactor() const { return m_settings.unitFactor(); }
    void ReadProperties();
    void WriteProperties() const;
    void OnPropertyChanged(int id);

    // Display.
    const CStretchingObject& stretch() const { return m_stretch; }
    // The view keeps its composite here; the document drops it whenever what it shows changes.
    std::shared_ptr<void> m_displayCache;
    void releaseDisplayCache() { m_displayCache.reset(); }

    // Open and save. Opening decodes first and changes nothing when the file gives no usable image;
    // `error` then says why.
    bool OnOpenDocument(const std::string& path, std::string& error);
    // Installs a picture that is already decoded, as opening an image file does.
    bool OpenPicture(BitmapPtr picture, const std::string& name, std::string& error);
    // The same for a decoded page and channel; a pixel size overrides the file's calibration.
    bool OpenDecoded(const DecodedImage& image, const std::string& name, std::string& error,
                     std::optional<PixelSize> pixelSize = std::nullopt);
    // Opens a file's chosen page and channel. A file with several pages or channels and no choice fails
    // with the failure that says so, leaving the document as it was.
    DecodeResult OpenImageFile(const std::string& path, const ImageChoice& choice,
                               std::optional<PixelSize> pixelSize = std::nullopt);
    // Takes the cells of a label image made elsewhere (8, 16 or 32-bit integers; 0 is background, every
    // other value one cell) and measures them on the open picture. False (with the reason) changes nothing.
    bool LoadLabelImage(const std::string& path, std::string& error);
    // The same for label samples already in memory, of the picture's size.
    bool LoadLabelPlane(const NativePlanePtr& plane, std::string& error);
    // Writes the document to a .ddm file: to another path as a new document (image, mask, region and the
    // marker that makes it recognisable), to its own path by replacing the mask and region items.
    bool OnSaveDocument(const std::string& path, std::string& error);
    // The image item's strips compressed beforehand (while the picture was decoded); the next save of a new
    // document writes them when they were made of the picture the document still shows.
    void OfferPreparedImageItem(std::shared_ptr<const PreparedStrips> strips) { m_preparedImage = std::move(strips); }
    // Both return whether the document was written (false when the user cancelled or writing failed).
    bool OnFileSave();
    // Writes the source image, the label image or the region mask (255 inside the region) to a file
    // chosen by its extension; ".ddm" writes a new document holding it as its image. The label image holds
    // exactly the cells of the tables (the working cells): the specks and border cells the cleaning removed,
    // and the cells outside the active classes, are background.
    // A deep picture exports its native samples (TIFF only); LabelsInteger writes the label numbers as
    // unsigned integers (16-bit when they fit, else 32-bit) for other programs.
    enum class ExportKind { Image, Labels, RegionMask, LabelsInteger };
    bool ExportImage(ExportKind kind, const std::string& path, std::string& error);
    bool OnFileSaveAs();
    const std::string& GetPathName() const { return m_pathName; }
    void SetPathName(const std::string& path) { m_pathName = path; }

    // The private folder of this process's temporary files.
    static const std::string& temporaryFolder();

    // Snapshots (doc_snapshot.cpp): what the document holds, taken without copying pixels. The undo
    // history puts parts of one back; a background step works on a document made from one and hands it
    // back whole.
    DocSnapshot TakeSnapshot() const;
    void RestoreParts(const DocSnapshot& snapshot, unsigned parts);
    void AdoptSnapshot(const DocSnapshot& snapshot);

private:
    // Whether the snapshot reports lengths in another unit than the document does now.
    bool reportedUnitDiffers(const DocSnapshot& snapshot) const;
    std::shared_ptr<OutlinePath> buildOutline(const TCellIdList& cells, OutlinePath::FillMode mode) const;
    std::shared_ptr<OutlinePath> buildOutline(const std::vector<std::string>& classNames) const;
    void addROIClasses();
    void clearSelectionState();
    // Moves the user's classes from the cells of the label image they were made on to the cells of
    // `labels` by pixel overlap (doc_classes.cpp).
    void carryClassesOver(const BitmapPtr& labels);
    // Installs a decoded file: the reset of everything derived from the old image, then the new one.
    void installOpened(BitmapPtr image, TCalibration cx, TCalibration cy, std::shared_ptr<CRegionObject> roi,
                       BitmapPtr labels, NativePlanePtr plane = nullptr);
    void automaticThresholdOfPlane();
    // Installs what an automatic threshold made, or says why there is nothing to install.
    void installAutomaticThreshold(BitmapPtr labels, double level, bool bright, Status status, LabelStatus labelStatus);
    Polarity settingsPolarity() const;
    // A size of the settings in whole pixels: `value` itself, or a length in millimetres through the
    // calibration; -1 (said to the user) when a length meets a picture without calibration.
    int settingsPixels(double value, bool inMillimetres, const char* what) const;
    // Whether the objects are bright; with Auto, thresholds automatically first when nothing decided yet.
    bool settingsBright();
    ThresholdMethod settingsMethod() const;
    // The label image with every cell not in `keep` (indexed by label number) made background; the image
    // itself when none is.
    BitmapPtr labelImageKeeping(const std::vector<bool>& keep);
    // The label numbers of the cells the cleaning kept, indexed by number.
    std::vector<bool> keptLabelNumbers() const;

    bool exportNative(ExportKind kind, const std::string& path, std::string& error);
    // Records what a step has to say and shows it.
    void report(UiServices::MessageKind kind, const std::string& text);

    AnalysisSettings m_settings;
    UiServices m_noUi;
    UiServices* m_ui;
    std::vector<StepReport> m_reports;
    std::vector<CDocumentView*> m_views;

    std::map<int32_t, BitmapPtr> m_images;
    NativePlanePtr m_nativePlane;
    std::shared_ptr<const PreparedStrips> m_preparedImage;
    std::shared_ptr<const NativeHistogram> m_nativeHistogram;
    DisplayRange m_displayRange;
    PictureOrigin m_origin;
    std::optional<double> m_lastAutomaticLevel;
    std::optional<AutomaticChoice> m_lastAutomaticChoice;
    std::map<int32_t, std::shared_ptr<const CHistogram>> m_histograms;
    CStretchingObject m_stretch;
    bool m_fitToWindow = false;

    std::shared_ptr<TCellDictionary> m_cells;
    std::shared_ptr<TSetOfCellBounds> m_cellBounds;
    std::shared_ptr<ClassStore> m_classes;
    std::shared_ptr<TCellIdList> m_selection;
    std::shared_ptr<std::vector<std::string>> m_activeClasses;
    std::shared_ptr<std::set<PointI>> m_clickedPoints;
    TCellId m_currentCell;
    std::shared_ptr<FeatureList> m_features;
    std::shared_ptr<FeatureValueTable> m_featureValues;
    std::shared_ptr<StatisticsTable> m_statistics;
    std::shared_ptr<OutlinePath> m_activeOutline;
    std::shared_ptr<OutlinePath> m_selectionOutline;

    std::string m_pathName;
    std::shared_ptr<CROI> m_roiTemplate;
    std::shared_ptr<CRegionObject> m_roiRegion;
    std::shared_ptr<CRegionObject> m_outsideRegion;
    // The label image whose labels the user's classes name.
    BitmapPtr m_classLabels;
};

// The calibration a decoded picture opens with: a given pixel size, else the file's OME or ImageJ pixel
// size, else its resolution, else none (1 pixel per millimetre stands in, marked not calibrated); and where
// it came from.
struct PictureCalibration {
    TCalibration x, y;
    std::string source;
};
PictureCalibration pictureCalibration(const DecodedImage& image, const std::optional<PixelSize>& pixelSize);

// The feature list a new document shows.
FeatureList defaultFeatureList();

// The reason an open gives when the user declined to choose a page or channel: nothing to report.
inline const char* const kOpenCancelled = "no page or channel was chosen";

// Class names the program keeps itself.
inline const char* const kAllCells = "_all_cells_";
inline const char* const kInsideROI = "_inside_ROI_";
inline const char* const kOutsideROI = "_outside_ROI_";
inline const char* const kIntersectROI = "_intersect_ROI_";
inline const char* const kSelectionClass = "_selection_";
inline const char* const kSplitCells = "_split_cells_";
inline const char* const kMergedCell = "_merged_cell_";

// The classes every measurement rebuilds: the user can neither rename nor delete them.
inline bool isBuiltInClass(const std::string& name) {
    return name == kAllCells || name == kInsideROI || name == kOutsideROI || name == kIntersectROI;
}

} // namespace quadrel
