// SPDX-License-Identifier: BSD-3-Clause
#include "doc_fixture.h"

#include "roi/roi.h"

#include <fstream>

namespace quadrel {
namespace {

using test::pictureFromArt;

// Three dark cells on a bright background: a 2x2 square, a ring, and a single pixel.
const std::vector<std::string> kArt = {
    "................",
    "..##............",
    "..##.....#####..",
    ".........#...#..",
    ".........#...#..",
    "...#.....#####..",
    "................",
    "................",
};

// Members are built in declaration order, so the sandbox points the settings at a fresh file
// before the document is constructed and reads them. The constructor registers the view before the
// first SetImage, so the view hears every hint from then on. It zeroes the minimum size so the
// one-pixel cell survives cleaning; the first test that raises it to 2 shows the count falling
// from 3 to 2.
struct DocTest : ::testing::Test {
    test::SettingsSandbox sandbox;
    CQuadrelDoc doc;
    test::RecordingView view;
    DocTest() {
        doc.addView(&view);
        {
            AnalysisSettings settings = doc.settings();
            settings.cleaning.minimumSize = 0.0;
            doc.setSettings(settings);
        }
        doc.SetImage(kSlotSource, pictureFromArt(kArt));
    }
    // Collects the labels of the named class in the order the class stores them. The result is an
    // empty vector when no class of that name exists.
    std::vector<uint32_t> labelsOf(const std::string& cls) {
        std::vector<uint32_t> out;
        if (auto c = doc.FindClass(cls))
            for (const TCellId& id : c->ids()) out.push_back(id.label);
        return out;
    }
};

// On a document without a source, no slot can be derived. With a source, labels and the threshold
// preview stay empty until a threshold runs. Grey is built on the first request, and the repeated
// call returns the same pointer.
TEST_F(DocTest, SlotsAreDerivedOnDemandAndDroppedWithANewSource) {
    CQuadrelDoc empty;
    EXPECT_FALSE(empty.GetImage(kSlotGrey));
    EXPECT_FALSE(empty.hasImage(kSlotGrey));
    EXPECT_FALSE(doc.GetImage(kSlotLabels));
    EXPECT_FALSE(doc.GetImage(kSlotThresholdPreview));
    BitmapPtr grey = doc.GetImage(kSlotGrey);
    ASSERT_TRUE(grey);
    EXPECT_EQ(doc.GetImage(kSlotGrey), grey); // cached
    EXPECT_EQ(doc.GetImage(9)->row(0)[0], 0);
    const auto h1 = doc.GetHistogram(kSlotGrey);
    // Counted from the drawing: 19 cell pixels of grey 40 and 109 of grey 200; the grey weights add up to
    // 254 of 256, so they land in the bins 254 * 40 / 256 = 39 and 254 * 200 / 256 = 198.
    EXPECT_EQ((*h1)[39], 19.0);
    EXPECT_EQ((*h1)[198], 109.0);

    // An all-white 16 x 8 picture puts all 128 pixels in one bin: 254 * 255 / 256 = 253.0078,
    // truncated to 253. Replacing the source drops the cached grey, and the stretch takes the new
    // picture's size.
    BitmapPtr white = Bitmap::create(16, 8, PixelFormat::Argb32);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) white->row32(y)[x] = 0xFFFFFFFFu;
    doc.SetImage(kSlotSource, white);
    EXPECT_FALSE(doc.hasImage(kSlotGrey));
    EXPECT_EQ((*doc.GetHistogram(kSlotGrey))[253], 128.0);
    EXPECT_EQ(doc.stretch().imageWidth, 16);
    EXPECT_EQ(doc.stretch().displayHeight, 8);
}

// The areas follow the drawing: the 2x2 square gives 4, the ring gives 5 + 2 + 2 + 5 = 14 outline
// pixels, and the dot gives 1. They are listed in scan order of each cell's first pixel, rows 1, 2
// and 5.
TEST_F(DocTest, AutomaticThresholdMeasuresAndBuildsTheClasses) {
    doc.OnAutomaticThreshold();
    ASSERT_TRUE(doc.GetImage(kSlotLabels));
    EXPECT_EQ(doc.GetCells()->size(), 3u);
    EXPECT_EQ(labelsOf(kAllCells).size(), 3u);
    EXPECT_TRUE(doc.ClassExists(kInsideROI));
    EXPECT_TRUE(view.saw(kHintClasses));
    EXPECT_TRUE(view.saw(kHintFeatureValues));
    EXPECT_TRUE(view.saw(kHintStatistics));
    // The default feature list starts with "Area".
    const auto& values = *doc.GetFeatureValues();
    ASSERT_TRUE(values.count(TFeature(2)));
    const std::vector<double>& area = *values.at(TFeature(2));
    EXPECT_EQ(area, (std::vector<double>{4, 14, 1}));
    EXPECT_EQ(doc.GetStatistics()->at(TFeature(2)).count(), 3.0);

    // A second threshold on the same picture must hand out the same labels in the same order.
    const auto before = labelsOf(kAllCells);
    doc.OnAutomaticThreshold();
    EXPECT_EQ(labelsOf(kAllCells), before);

    // Minimum size and border removal are part of every measurement.
    {
        // With a minimum size of 2, removing small objects drops the 1-pixel dot, so 3 cells
        // become 2.
        AnalysisSettings settings = doc.settings();
        settings.cleaning.minimumSize = 2.0;
        doc.setSettings(settings);
    }
    doc.OnRemoveSmallObject();
    EXPECT_EQ(doc.GetCells()->size(), 2u);
}

// In this test objectType 2 leaves the polarity to the picture, and Otsu is the method it must
// report.
TEST_F(DocTest, AutoPolarityIsDecidedByThePictureAndKeptForItsCells) {
    AnalysisSettings settings = doc.settings();
    settings.objectType = 2;
    settings.thresholdMethod = static_cast<int32_t>(ThresholdMethod::Otsu);
    doc.setSettings(settings);
    EXPECT_FALSE(doc.BrightObjects()); // nothing thresholded yet
    // Swapping '#' and '.' gives bright cells on a dark ground of the same shapes. Both pictures
    // must give the same areas, and only the recorded polarity differs. Setting a new source
    // clears the last automatic choice, which the check before each threshold relies on.
    std::vector<std::string> inverted = kArt;
    for (std::string& row : inverted)
        for (char& c : row) c = c == '#' ? '.' : '#';
    for (const auto& [art, bright] : {std::pair{kArt, false}, std::pair{inverted, true}}) {
        doc.SetImage(kSlotSource, pictureFromArt(art));
        EXPECT_FALSE(doc.LastAutomaticChoice());
        doc.OnAutomaticThreshold();
        ASSERT_TRUE(doc.LastAutomaticChoice());
        EXPECT_EQ(doc.LastAutomaticChoice()->method, ThresholdMethod::Otsu);
        EXPECT_EQ(doc.LastAutomaticChoice()->bright, bright);
        EXPECT_EQ(doc.BrightObjects(), bright);
        const std::vector<double>& area = *doc.GetFeatureValues()->at(TFeature(2));
        EXPECT_EQ(area, (std::vector<double>{4, 14, 1})) << "bright " << bright;
    }
    // A polarity the settings name wins over the picture.
    settings.objectType = 0;
    doc.setSettings(settings);
    EXPECT_FALSE(doc.BrightObjects());
}

// Filling the ring's 3 x 2 hole turns its area from 14 into 5 x 4 = 20. The other two cells are
// unchanged, and the earlier one-cell selection is emptied.
TEST_F(DocTest, FillHolesGrowsTheRingAndResetsTheSelection) {
    doc.OnAutomaticThreshold();
    TCellIdList sel;
    sel.add(labelsOf(kAllCells)[0]);
    doc.SetSelection(sel, nullptr);
    EXPECT_EQ(doc.GetSelection()->size(), 1u);
    doc.OnFillHoles();
    EXPECT_TRUE(doc.GetSelection()->empty());
    const std::vector<double>& area = *doc.GetFeatureValues()->at(TFeature(2));
    EXPECT_EQ(area, (std::vector<double>{4, 20, 1}));
}

// Measuring before any threshold gives no cells. After the label image is erased, measuring again
// also gives no cells. It keeps the classes, and it keeps the very same feature-value pointer,
// which the pointer comparison checks.
TEST_F(DocTest, WithoutLabelImageMeasuringKeepsClassesAndValues) {
    doc.OnGetObjectFeatures();
    EXPECT_TRUE(doc.GetCells()->empty());
    doc.OnAutomaticThreshold();
    doc.EraseImage(kSlotLabels);
    const auto values = doc.GetFeatureValues();
    doc.OnGetObjectFeatures();
    EXPECT_TRUE(doc.GetCells()->empty());
    EXPECT_TRUE(doc.ClassExists(kAllCells));
    EXPECT_EQ(doc.GetFeatureValues(), values);
}

// An active class that does not exist leaves no working cells and empty statistics.
TEST_F(DocTest, WorkingCellsFollowTheActiveClasses) {
    doc.OnAutomaticThreshold();
    const auto all = labelsOf(kAllCells);
    doc.SetActiveClasses({"no such class"});
    EXPECT_TRUE(doc.WorkingCells().empty());
    EXPECT_TRUE(doc.GetStatistics()->empty());

    // Working cells are the union of the active classes in their listed order, without repeats.
    // "mine" yields all[2] then all[0]. The label 0xFF00FFFF is not among the current cells and is
    // dropped. AllCells then adds only all[1], since the other two are already present.
    TCellIdList mine("mine");
    mine.add(all[2]);
    mine.add(all[0]);
    mine.add(0xFF00FFFFu); // a cell of an older measurement: skipped
    doc.AddClass(mine);
    doc.SetActiveClasses({"mine", kAllCells});
    const TCellIdList w = doc.WorkingCells();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w.ids()[0].label, all[2]);
    EXPECT_EQ(w.ids()[1].label, all[0]);
    EXPECT_EQ(w.ids()[2].label, all[1]);

    // Renaming an active class keeps it active.
    EXPECT_TRUE(doc.RenameClass("mine", "yours"));
    EXPECT_EQ(doc.GetActiveClasses()->front(), "yours");
    EXPECT_EQ(doc.WorkingCells().size(), 3u);
    EXPECT_FALSE(doc.RenameClass("yours", kAllCells));
    EXPECT_FALSE(doc.RenameClass("gone", "x"));
    doc.DeleteClass("yours");
    EXPECT_FALSE(doc.ClassExists("yours"));
}

// CellAt fails on the background at (0, 0) and outside the picture at (-1, 400). Point (9, 2) is
// the ring's top-left pixel, so it returns the ring's label.
TEST_F(DocTest, CellAtAndHintSenders) {
    doc.OnAutomaticThreshold();
    TCellId id;
    EXPECT_FALSE(doc.CellAt({0, 0}, id));
    EXPECT_FALSE(doc.CellAt({-1, 400}, id));
    ASSERT_TRUE(doc.CellAt({9, 2}, id)); // on the ring
    EXPECT_EQ(id.label, labelsOf(kAllCells)[1]);

    // The hint goes to every view except the sender passed in. The lone view hears nothing, while
    // a second view added later does.
    view.hints.clear();
    doc.SetCurrentCell(id, &view); // the sender does not hear its own hint
    EXPECT_FALSE(view.saw(kHintCurrentCell));
    test::RecordingView other;
    doc.addView(&other);
    doc.SetCurrentCell(id, &view);
    EXPECT_TRUE(other.saw(kHintCurrentCell));
    doc.removeView(&other);

    // Clicking selects every time, whatever name the selection had.
    TCellIdList click;
    click.add(id);
    doc.SetSelection(click, &view);
    doc.SetSelection(click, &view);
    EXPECT_EQ(doc.GetSelection()->size(), 1u);
    EXPECT_FALSE(doc.GetSelectionOutline()->figures.empty());
}

// The filter replaces the source bitmap and drops the cached grey. Asking for grey again rebuilds
// it as a new bitmap, and views get the general hint.
TEST_F(DocTest, GaussianFilterDropsDerivedChannels) {
    BitmapPtr greyBefore = doc.GetImage(kSlotGrey);
    doc.GetHistogram(kSlotGrey);
    BitmapPtr before = doc.GetImage(kSlotSource);
    doc.OnGaussianFilter();
    EXPECT_NE(doc.GetImage(kSlotSource), before);
    EXPECT_FALSE(doc.hasImage(kSlotGrey));
    EXPECT_NE(doc.GetImage(kSlotGrey), greyBefore);
    EXPECT_TRUE(view.saw(kHintGeneral));
}

// The grey histogram is fetched before the region is set, so the later total of 48 proves it was
// recomputed rather than left at 128. The region covers columns 0 to 5 over 8 rows, 6 * 8 = 48
// pixels. The square (columns 2-3) and the dot (column 3) fall inside, and the ring (columns 9-13)
// falls outside. Setting the region makes InsideROI the only active class, so Area holds 2 values.
TEST_F(DocTest, RegionOfInterestPartitionsCellsAndLimitsHistograms) {
    doc.OnAutomaticThreshold();
    const auto all = labelsOf(kAllCells);
    // Columns 0 to 5 only: the square and the dot are inside, the ring outside.
    auto left = std::make_shared<CRegionObject>();
    left->region = Region(Rect{0, 0, 6, 8});
    doc.GetHistogram(kSlotGrey);
    doc.SetROIRegion(left);
    EXPECT_EQ(labelsOf(kInsideROI), (std::vector<uint32_t>{all[0], all[2]}));
    EXPECT_EQ(labelsOf(kOutsideROI), (std::vector<uint32_t>{all[1]}));
    EXPECT_TRUE(labelsOf(kIntersectROI).empty());
    EXPECT_EQ(*doc.GetActiveClasses(), (std::vector<std::string>{kInsideROI}));
    EXPECT_EQ(doc.GetFeatureValues()->at(TFeature(2))->size(), 2u);
    double total = 0;
    for (double v : *doc.GetHistogram(kSlotGrey)) total += v;
    EXPECT_EQ(total, 48.0);

    // A region through the ring's middle makes it an intersecting cell.
    auto cut = std::make_shared<CRegionObject>();
    // Columns 0 to 10 take the ring's columns 9 and 10 but not 11 to 13, so the ring is cut. No
    // cell is left wholly outside.
    cut->region = Region(Rect{0, 0, 11, 8});
    doc.SetROIRegion(cut);
    EXPECT_EQ(labelsOf(kIntersectROI), (std::vector<uint32_t>{all[1]}));
    EXPECT_TRUE(labelsOf(kOutsideROI).empty());
}

// With 10 pixels per unit, the template is 0.6 x 1 units, or 6 x 10 pixels. Its location of (-0.5,
// 0) is 5 pixels left of the picture centre (8, 4). That gives a centre of (3, 4), so columns 0 to
// 5 and rows -1 to 8, which puts (2, 2) inside and (6, 2) outside.
TEST_F(DocTest, TemplatesLoadWholeOrNotAtAll) {
    doc.OnAutomaticThreshold();
    const std::string good = (sandbox.dir() / "good.xml").string();
    std::ofstream(good) << "<Library><Region><Type>rectangle</Type><Location><X>-0.5</X><Y>0</Y></Location>"
                           "<Size><Width>0.6</Width><Height>1</Height></Size></Region></Library>";
    *doc.m_calibrationX = TCalibration(10.0, 1.0);
    *doc.m_calibrationY = TCalibration(10.0, 1.0);
    std::string error;
    ASSERT_TRUE(doc.LoadROI(good, error)) << error;
    ASSERT_TRUE(doc.GetROIRegion()->region);
    // 6 x 10 pixels left of the centre (8, 4): columns 0 to 5, rows -1 to 8.
    EXPECT_TRUE(doc.GetROIRegion()->region->isVisible(2, 2));
    EXPECT_FALSE(doc.GetROIRegion()->region->isVisible(6, 2));
    // Under the inch unit the template keeps its size in pixels.
    {
        // After the unit changes to inch, (6, 2) is still outside, so the region's pixel size did
        // not change with the unit.
        AnalysisSettings settings = doc.settings();
        settings.unitType = 1;
        doc.setSettings(settings);
    }
    doc.OnPropertyChanged(16);
    EXPECT_TRUE(view.saw(kHintUnitChanged));
    EXPECT_FALSE(doc.GetROIRegion()->region->isVisible(6, 2));

    const auto region = doc.GetROIRegion();
    // This text is missing its closing tags and has a non-numeric X, so the load fails. The region
    // pointer must be the same object as before, so nothing of a failed template is applied.
    const std::string bad = (sandbox.dir() / "bad.xml").string();
    std::ofstream(bad) << "<Library><Region><Type>rectangle</Type><Location><X>zz</X><Y>0</Y></Location></Region>";
    EXPECT_FALSE(doc.LoadROI(bad, error));
    EXPECT_EQ(doc.GetROIRegion(), region);
}

// The check is by position, so the order of the default features counts as well as their ids.
TEST(Document, DefaultFeatureList) {
    const FeatureList f = defaultFeatureList();
    std::vector<int32_t> ids;
    for (const auto& [pos, feature] : f) ids.push_back(feature.id());
    EXPECT_EQ(ids, (std::vector<int32_t>{2, 55, 56, 58, 57, 23, 13, 16, 17, 19, 12, 54}));
}

} // namespace
} // namespace quadrel

namespace quadrel {
namespace {

// Cells numbered in scan order: a (2x2), b (1x3 bar), c (3x3).
const std::vector<std::string> kCellArt = {
    "............",
    ".##...#.....",
    ".##...#.....",
    "......#.....",
    "........###.",
    "........###.",
    "........###.",
    "............",
};

// The cells are a = 4 pixels, b = 3 pixels and c = 9 pixels. all holds the labels in AllCells
// order after the fixture's automatic threshold.
struct CellCommands : ::testing::Test {
    test::SettingsSandbox sandbox;
    CQuadrelDoc doc;
    std::vector<uint32_t> all;
    CellCommands() {
        {
            AnalysisSettings settings = doc.settings();
            settings.cleaning.minimumSize = 0.0;
            doc.setSettings(settings);
        }
        doc.SetImage(kSlotSource, test::pictureFromArt(kCellArt));
        doc.OnAutomaticThreshold();
        for (const TCellId& id : doc.FindClass(kAllCells)->ids()) all.push_back(id.label);
    }
    // Replaces the selection with the given labels and names no sender, so every view hears it.
    void select(std::vector<uint32_t> labels) {
        TCellIdList s;
        for (uint32_t l : labels) s.add(l);
        doc.SetSelection(s, nullptr);
    }
    std::vector<uint32_t> cls(const char* name) {
        std::vector<uint32_t> out;
        if (auto c = doc.FindClass(name))
            for (const TCellId& id : c->ids()) out.push_back(id.label);
        return out;
    }
};

// With an empty selection no selection class is made. Each later call replaces that class with the
// current selection, so only the second selection remains.
TEST_F(CellCommands, NewClassKeepsTheLastSelection) {
    ASSERT_EQ(all.size(), 3u);
    doc.OnNewClass(); // empty selection: nothing
    EXPECT_FALSE(doc.ClassExists(kSelectionClass));
    select({all[0]});
    doc.OnNewClass();
    select({all[1], all[2]});
    doc.OnNewClass();
    EXPECT_EQ(cls(kSelectionClass), (std::vector<uint32_t>{all[1], all[2]}));
}

// Merging c into a gives one cell under a's label with 4 + 9 = 13 pixels. It leaves 2 cells,
// empties the selection and removes the user class.
TEST_F(CellCommands, MergeThenSplitGivesThePiecesBack) {
    TCellIdList user("user");
    user.add(all[0]);
    doc.AddClass(user);
    select({all[2], all[0]});
    doc.OnMergeCell();
    EXPECT_FALSE(doc.ClassExists("user")); // merging empties the class store
    EXPECT_EQ(cls(kMergedCell), (std::vector<uint32_t>{all[0]}));
    EXPECT_EQ(doc.GetCells()->size(), 2u);
    EXPECT_EQ(doc.GetCells()->find(all[0])->area, 13u);
    EXPECT_TRUE(doc.GetSelection()->empty());

    // Splitting the merged cell gives back a at 4 pixels and a new 9-pixel piece. The piece's
    // label must differ from both labels still in use; all[2] is no longer in use after the merge,
    // so the test does not exclude it.
    select({all[0]});
    doc.OnSplitCell();
    EXPECT_EQ(doc.GetCells()->size(), 3u);
    ASSERT_EQ(cls(kSplitCells).size(), 1u);
    const uint32_t piece = cls(kSplitCells)[0];
    EXPECT_NE(piece, all[0]);
    EXPECT_NE(piece, all[1]); // new labels avoid every value still in use
    EXPECT_EQ(doc.GetCells()->find(all[0])->area, 4u);
    EXPECT_EQ(doc.GetCells()->find(piece)->area, 9u);
}

// A split with nothing selected still creates the SplitCells class, left empty, and keeps all 3
// cells.
TEST_F(CellCommands, SplitWithoutSelectionAndMergeOfOneCell) {
    doc.OnSplitCell();
    EXPECT_TRUE(doc.ClassExists(kSplitCells));
    EXPECT_TRUE(cls(kSplitCells).empty());
    EXPECT_EQ(doc.GetCells()->size(), 3u);

    // The clone keeps a separate copy. Without it, before and after could be the same bitmap and
    // the pixel comparison would prove nothing. Merging a single cell must leave every label pixel
    // as it was.
    BitmapPtr before = doc.GetImage(kSlotLabels)->clone();
    select({all[1]});
    doc.OnMergeCell();
    BitmapPtr after = doc.GetImage(kSlotLabels);
    for (int y = 0; y < after->height(); ++y)
        for (int x = 0; x < after->width(); ++x) ASSERT_EQ(after->row32(y)[x], before->row32(y)[x]);
    EXPECT_EQ(cls(kMergedCell), (std::vector<uint32_t>{all[1]}));
}

} // namespace
} // namespace quadrel
