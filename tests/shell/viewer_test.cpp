// SPDX-License-Identifier: BSD-3-Clause
// The viewer on the offscreen platform: zoom and pan, clicks at high zoom, the readout, the contrast and
// overlay choices, undo and redo through the menus, steps in the background, drawn regions, exports.
#include "core/image.h"
#include "document/profile.h"
#include "document/quadrel_doc.h"
#include "grids/feature_grid.h"
#include "grids/grid_model.h"
#include "roi/roi.h"
#include "commands/action_registry.h"
#include "shell/background_step.h"
#include "shell/display_panel.h"
#include "shell/image_view.h"
#include "shell/main_frame.h"
#include "shell/plots_panel.h"
#include "shell/qt_fixture.h"
#include "tools/synthetic.h"

#include <QAction>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstring>
#include <thread>

using namespace quadrel;
using namespace quadrel::test;

namespace {

// A pixel of the cell with that label, found in the label image, as near its middle as the cell allows.
QPoint pixelOf(CQuadrelDoc& doc, uint32_t label) {
    // The centroid comes from the record's coordinate sums divided by its area, truncated toward
    // zero. For example, sumX 150 over area 4 gives column 37.
    const TCellBaseFeature* r = doc.GetCells()->find(label);
    BitmapPtr labels = doc.GetImage(kSlotLabels);
    const int cx = static_cast<int>(r->sumX / r->area), cy = static_cast<int>(r->sumY / r->area);
    // For a cell shaped like a ring or a crescent, the centroid can fall on a pixel of another
    // label. The centroid is returned only when its own label matches.
    if (labels->row32(cy)[cx] == label) return {cx, cy};
    // The fallback scans rows top to bottom and each row left to right, so it returns the first
    // pixel in raster order that carries the label.
    for (int y = 0; y < labels->height(); ++y)
        for (int x = 0; x < labels->width(); ++x)
            if (labels->row32(y)[x] == label) return {x, y};
    // No pixel carries the label; callers that go on would pass (-1, -1) to the view.
    return {-1, -1};
}

// This flattens a bitmap into its visible bytes, taking width times bytes per pixel from each row,
// so two bitmaps compare equal when their pixels match, whatever lies past each row's end.
std::vector<uint8_t> bytesOf(const Bitmap& b) {
    std::vector<uint8_t> out;
    // Indexed8 has one byte per pixel; every other format is counted as four, as for 32-bit RGB.
    const int bpp = b.pixelFormat() == PixelFormat::Indexed8 ? 1 : 4;
    for (int y = 0; y < b.height(); ++y)
        out.insert(out.end(), b.row(y), b.row(y) + b.width() * bpp);
    return out;
}

// This builds a square synthetic cell picture and saves it as PNG in the sandbox. An existing file
// of that name is reused, so tests asking for "big.png" at 2048 share one file.
QString syntheticFile(const Sandbox& box, int size, const char* name) {
    const QString path = box.path(name);
    if (QFile::exists(path)) return path;
    synth::Options o;
    o.width = o.height = size;
    // makeCells gives one 32-bit pixel per position, row by row, size times size in all.
    const std::vector<uint32_t> px = synth::makeCells(o);
    QImage image(size, size, QImage::Format_RGB32);
    for (int y = 0; y < size; ++y)
        std::memcpy(image.scanLine(y), px.data() + static_cast<size_t>(y) * size, size * 4u);
    image.save(path, "PNG");
    return path;
}

} // namespace

// QTest runs each private slot as one test function. Each builds its own document and main frame
// on a FakeUi, while m_box supplies the sample picture and scratch paths to all of them.
class ViewerTest : public QObject {
    Q_OBJECT
    Sandbox m_box;

private Q_SLOTS:
    void zoomKeepsThePixelUnderTheCursor();
    void clickAtEightTimesSelectsTheRightCell();
    void panWithTheMiddleButton();
    void readoutAtKnownPixels();
    void contrastChangesTheScreenOnly();
    void filledLabelsAndNumbers();
    void undoRedoThroughTheEditMenu();
    void cancelledFillLeavesTheDocumentAsItWas();
    void uiThreadAnswersDuringALongStep();
    void drawnPolygonBecomesTheRegionAndItsTemplate();
    void exportViewWritesPngAndPdf();
    void shortcutsAreListedInTheMenus();
    void histogramBinsByRule();
    void histogramBarsCountAndSelectTheirCells();
    void scatterSelectionAndPlotExport();
};

// This checks that changing the zoom around a viewport point keeps the same image pixel under that
// point, including through the wheel, and that the zoom clamps at its limits.
void ViewerTest::zoomKeepsThePixelUnderTheCursor() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1100, 800);
    frame.show();
    // A picture larger than the view, so that every zoom from 1:1 up can keep the point where it is.
    QVERIFY(frame.openFile(syntheticFile(m_box, 2048, "big.png")));
    CImageView& view = *frame.imageView();
    // It opens fitted to the window; the steps start from 1:1.
    QVERIFY(doc.fitToWindow());
    view.setZoom(1.0, QPointF(0, 0));
    QCOMPARE(view.zoom(), 1.0);
    // Zoom in step by step around one point, then out again, and with the wheel: the pixel under the
    // point stays the same.
    const QPointF anchor(view.viewport()->width() * 0.4, view.viewport()->height() * 0.45);
    const QPoint pixel = view.transform().pixelAt(anchor);
    // The list goes up, then down, and includes 32 and 3 as well as step values, so setZoom must
    // accept any factor, not only the wheel steps.
    for (double z : {2.0, 8.0, 32.0, 3.0, 1.5, 1.0}) {
        view.setZoom(z, anchor);
        QCOMPARE(view.zoom(), z);
        QCOMPARE(view.transform().pixelAt(anchor), pixel);
    }
    // One wheel notch is 120 units of angle delta. With Ctrl held and the loop ending at 1.0, one
    // notch in must give nextZoom(1.0, true), which is 1.5.
    QWheelEvent wheel(anchor, view.viewport()->mapToGlobal(anchor), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::ControlModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &wheel);
    QCOMPARE(view.zoom(), 1.5);
    QCOMPARE(view.transform().pixelAt(anchor), pixel);
    // The limits hold, and the status bar says the zoom.
    view.setZoom(100.0, anchor);
    // Out-of-range requests clamp silently: 100 becomes kMaxZoom and 0.001 becomes kMinZoom.
    QCOMPARE(view.zoom(), CImageView::kMaxZoom);
    view.setZoom(0.001, anchor);
    QCOMPARE(view.zoom(), CImageView::kMinZoom);
    // After clamping to the minimum, the status bar shows the zoom as a percentage.
    QCOMPARE(frame.zoomLabel()->text(), QString("Zoom 6.25 %"));
    // "Fit to window" keeps its meaning; zooming leaves it.
    frame.registry().action(cmd::FitToWindow)->trigger();
    QVERIFY(doc.fitToWindow());
    // The fitted display rectangle is the square image scaled into the viewport with its aspect
    // ratio kept, so its side equals the smaller of the viewport's width and height.
    QCOMPARE(view.displayRect().size(), QSize(2048, 2048).scaled(view.viewport()->size(), Qt::KeepAspectRatio));
    frame.registry().action(cmd::ZoomActual)->trigger();
    QVERIFY(!doc.fitToWindow());
    QCOMPARE(view.zoom(), 1.0);
    // The zoom steps are asymmetric around 1:1: one step in gives 1.5, and one step out gives two
    // thirds.
    QCOMPARE(CImageView::nextZoom(1.0, true), 1.5);
    QCOMPARE(CImageView::nextZoom(1.0, false), 2.0 / 3);

    // A picture smaller than the view stays at the top left until it outgrows the view; zooming on in
    // steps from the same place comes back to the pixel first under the cursor.
    frame.resize(1600, 1000);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    view.setZoom(1.0, QPointF(0, 0));
    const QPointF over(150, 200);
    const QPoint first = view.transform().pixelAt(over);
    double z = 1.0;
    // Five steps in from 1.0, each anchored at the same screen point, must land exactly on 6.0.
    for (int i = 0; i < 5; ++i)
        view.setZoom(z = CImageView::nextZoom(z, true), over);
    QCOMPARE(view.zoom(), 6.0);
    QCOMPARE(view.transform().pixelAt(over), first);
}

// This checks that at 8x a left click anywhere inside one image pixel's screen square selects that
// pixel's cell and makes it current.
void ViewerTest::clickAtEightTimesSelectsTheRightCell() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1100, 800);
    frame.show();
    QVERIFY(frame.openFile(m_box.samplePicture()));
    CImageView& view = *frame.imageView();
    const QPointF middle(view.viewport()->width() / 2.0, view.viewport()->height() / 2.0);
    // Six cells are tested; cells under 30 pixels are skipped.
    int checked = 0;
    for (const TCellBaseFeature& r : *doc.GetCells()) {
        if (checked == 6) break;
        if (r.area < 30) continue;
        const QPoint p = pixelOf(doc, r.label);
        // Bring the pixel under the middle at 1:1, then zoom in around it.
        view.setZoom(1.0, middle);
        // At 1:1, the scroll bars are set so the cell's pixel lands near the middle of the
        // viewport before zooming, which keeps it on screen at 8x.
        view.horizontalScrollBar()->setValue(p.x() - static_cast<int>(middle.x()));
        view.verticalScrollBar()->setValue(p.y() - static_cast<int>(middle.y()));
        view.setZoom(8.0, view.viewportPointOf(p));
        const QPoint at = view.viewportPointOf(p);
        QVERIFY(view.viewport()->rect().contains(at));
        // Anywhere on the pixel's 8 by 8 square selects its cell.
        for (const QPoint d : {QPoint(0, 0), QPoint(-4, -4), QPoint(3, 3)}) {
            QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, at + d);
            // Each click replaces the selection rather than adding to it, so it holds exactly one
            // cell after every click.
            QCOMPARE(doc.GetSelection()->size(), size_t(1));
            QCOMPARE(doc.GetSelection()->ids()[0].label, r.label);
            QCOMPARE(doc.GetCurrentCell().label, r.label);
        }
        ++checked;
    }
    QCOMPARE(checked, 6);
    // Outside the pixel's square, one step left of the leftmost pixel of a cell, is another pixel.
    const QPoint p = pixelOf(doc, doc.GetCells()->records().front().label);
    view.setZoom(8.0, view.viewportPointOf(p));
    // Half a screen pixel further left than the -4 offset crosses into the neighbouring image
    // column, so pixelAt returns p one column to the left.
    QCOMPARE(view.transform().pixelAt(QPointF(view.viewportPointOf(p)) + QPointF(-4.5, 0.5)), p - QPoint(1, 0));
}

// This checks that dragging with the middle button scrolls the view so the picture follows the
// mouse, without selecting anything.
void ViewerTest::panWithTheMiddleButton() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(700, 600);
    frame.show();
    QVERIFY(frame.openFile(m_box.samplePicture()));
    CImageView& view = *frame.imageView();
    view.setZoom(4.0, QPointF(0, 0));
    const QPoint from(200, 200);
    const QPoint scroll(view.horizontalScrollBar()->value(), view.verticalScrollBar()->value());
    const QPoint pixel = view.transform().pixelAt(from);
    // Press, one move with the middle button held, then release: the mouse travels 60 left and 40
    // up in screen pixels.
    QTest::mousePress(view.viewport(), Qt::MiddleButton, Qt::NoModifier, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(from - QPoint(60, 40)),
                     view.viewport()->mapToGlobal(QPointF(from - QPoint(60, 40))), Qt::NoButton, Qt::MiddleButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    QTest::mouseRelease(view.viewport(), Qt::MiddleButton, Qt::NoModifier, from - QPoint(60, 40));
    // Moving the mouse left and up raises both scroll values by the same screen distance, 60 and
    // 40.
    QCOMPARE(QPoint(view.horizontalScrollBar()->value(), view.verticalScrollBar()->value()), scroll + QPoint(60, 40));
    // The picture moved with the mouse: the pixel that was under it is under it still.
    QCOMPARE(view.transform().pixelAt(from - QPoint(60, 40)), pixel);
    QVERIFY(doc.GetSelection()->empty()); // panning selects nothing
}

// This checks the text the view reports for an image pixel, covering coordinates, calibrated
// position, colour, cell and region, and checks that the status bar shows the same text on mouse
// move.
void ViewerTest::readoutAtKnownPixels() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    CImageView& view = *frame.imageView();
    // At 4 pixels per unit, the readout's calibrated position is the pixel coordinate divided by
    // 4. For example, x 100 reads as 25 mm.
    doc.m_calibrationX->setPixelsPerBaseUnit(4.0);
    doc.m_calibrationY->setPixelsPerBaseUnit(4.0);
    // The cell is taken from the fourth working cell, and the pixel from pixelOf, so the readout
    // must name that cell.
    const uint32_t label = doc.WorkingCells().ids()[3].label;
    const QPoint p = pixelOf(doc, label);
    BitmapPtr source = doc.GetImage(kSlotSource);
    uint32_t c = 0;
    QCOMPARE(source->getPixel(p.x(), p.y(), c), Status::Ok);
    const QString text = view.readoutAt(p);
    QVERIFY2(text.startsWith(QString("x %1  y %2 (%3, %4 mm)").arg(p.x()).arg(p.y()).arg(p.x() / 4.0).arg(p.y() / 4.0)),
             qPrintable(text));
    // The expected channels are read from the source pixel as red in bits 16 to 23, green in bits
    // 8 to 15 and blue in bits 0 to 7.
    QVERIFY2(text.contains(QString("R %1 G %2 B %3").arg((c >> 16) & 0xFF).arg((c >> 8) & 0xFF).arg(c & 0xFF)),
             qPrintable(text));
    // The readout shows the low 24 bits of the label as the cell number and the whole label as its
    // Id.
    QVERIFY2(text.contains(QString("cell %1 (Id %2)").arg(label & 0xFFFFFF).arg(label)), qPrintable(text));
    QVERIFY2(text.contains("_inside_ROI_"), qPrintable(text));
    // The status bar hears it as the mouse moves.
    const QPointF at = view.viewportPointOf(p);
    QMouseEvent move(QEvent::MouseMove, at, view.viewport()->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view.viewport(), &move);
    QCOMPARE(frame.readoutLabel()->text(), text);
    // Background has no cell; outside the image there is nothing to read.
    QVERIFY(!view.readoutAt(QPoint(0, 0)).contains("cell"));
    // A column of -1 and a column of 512 both lie outside the sample picture, so each gives an
    // empty readout.
    QVERIFY(view.readoutAt(QPoint(-1, 3)).isEmpty());
    QVERIFY(view.readoutAt(QPoint(512, 3)).isEmpty());

    // A deep picture reads its native samples.
    auto plane = NativePlane::create(40, 30, SampleType::UInt16);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            plane->row<uint16_t>(y)[x] = static_cast<uint16_t>(1000 * x + y);
    // The sample range is computed before defaultDisplayRange reads the plane, and the 8-bit
    // display picture is rendered from that range.
    plane->computeRange();
    DecodedImage image;
    image.plane = plane;
    image.displayRange = defaultDisplayRange(*plane);
    image.picture = displayPicture(*plane, image.displayRange);
    std::string error;
    // OpenDecoded replaces the document's picture with the decoded plane, so later readouts come
    // from its native samples, not the 8-bit display.
    QVERIFY(doc.OpenDecoded(image, "deep.tif", error));
    QVERIFY2(view.readoutAt(QPoint(37, 5)).contains("value 37005"), qPrintable(view.readoutAt(QPoint(37, 5))));
}

// This checks that the contrast window changes only what is drawn. The source bytes, feature
// values, modified flag and undo stack all stay as they were.
void ViewerTest::contrastChangesTheScreenOnly() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1000, 800);
    frame.show();
    QVERIFY(frame.openFile(m_box.samplePicture()));
    const std::vector<uint8_t> before = bytesOf(*doc.GetImage(kSlotSource));
    const auto valuesBefore = doc.GetFeatureValues();
    DisplayPanel& panel = *frame.displayPanel();
    panel.setRange(50, 150);
    CImageView& view = *frame.imageView();
    QCOMPARE(view.settings().low, 50);
    QCOMPARE(view.settings().high, 150);
    // The screen maps 50..150 to black..white; the picture, the values and the modified mark stay.
    const QImage shown = view.renderCache().picture(doc, view.settings(), QRect(0, 0, 512, 512));
    BitmapPtr source = doc.GetImage(kSlotSource);
    for (const QPoint p : {QPoint(3, 3), QPoint(100, 200), QPoint(300, 411)}) {
        uint32_t c = 0;
        source->getPixel(p.x(), p.y(), c);
        const int g = (c >> 8) & 0xFF;
        // Green is remapped linearly from 50..150 to 0..255, rounded half away from zero and
        // clamped. For example, 100 gives 127.5, which rounds to 128; 30 gives 0; and 200 gives
        // 382.5, which clamps to 255.
        QCOMPARE(qGreen(shown.pixel(p)), std::clamp(static_cast<int>(std::lround((g - 50) * 255.0 / 100)), 0, 255));
    }
    QCOMPARE(bytesOf(*doc.GetImage(kSlotSource)), before);
    QCOMPARE(doc.GetFeatureValues(), valuesBefore);
    QVERIFY(!frame.isModified());
    QVERIFY(!frame.undoStack().canUndo());
    // A filter (and its undo) keeps the contrast the user set.
    frame.registry().action(cmd::GaussianFilter)->trigger();
    frame.registry().action(cmd::EditUndo)->trigger();
    QCOMPARE(view.settings().low, 50);
    QCOMPARE(panel.minimumBox()->value(), 50.0);
    // Auto takes the percentiles of the grey levels; Reset goes back to the whole range.
    panel.autoRange();
    // Auto only has to move at least one end of the window away from the full 0..255 range.
    QVERIFY(view.settings().low > 0 || view.settings().high < 255);
    panel.resetRange();
    QCOMPARE(view.settings().low, 0);
    QCOMPARE(view.settings().high, 255);
    QCOMPARE(panel.maximumBox()->value(), 255.0);

    // A deep picture's contrast is the document's display range: the screen changes, the samples,
    // the values and the saved state do not.
    auto plane = NativePlane::create(64, 48, SampleType::UInt16);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            plane->row<uint16_t>(y)[x] = static_cast<uint16_t>((x / 8 + y / 8) % 2 ? 40000 : 900 + x);
    plane->computeRange();
    DecodedImage image;
    image.plane = plane;
    image.displayRange = defaultDisplayRange(*plane);
    image.picture = displayPicture(*plane, image.displayRange);
    std::string error;
    QVERIFY(doc.OpenDecoded(image, "deep.tif", error));
    // The undo stack is reset on the newly opened document, so the canUndo check at the end sees
    // only what the contrast change records.
    frame.undoStack().reset(doc);
    const auto cells = doc.GetCells();
    // The maximum spin box's upper bound follows the largest sample in the plane, which is 40000
    // here.
    QCOMPARE(panel.maximumBox()->maximum(), 40000.0);
    panel.setRange(0, 65535);
    QCOMPARE(doc.GetDisplayRange().high, 65535.0);
    // The plane and the cell table must be the same shared objects as before the range change, not
    // rebuilt copies.
    QCOMPARE(doc.GetNativePlane(), plane);
    QCOMPARE(doc.GetCells(), cells);
    // Recording a step after a display-only change still leaves nothing to undo.
    frame.recordStep("Contrast");
    QVERIFY(!frame.undoStack().canUndo());
}

// This checks the filled-label overlay blend at several zooms, the colour palette, the opacity
// slider and the drawn cell numbers, all on screen grabs.
void ViewerTest::filledLabelsAndNumbers() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1000, 800);
    frame.show();
    QVERIFY(frame.openFile(m_box.samplePicture()));
    CImageView& view = *frame.imageView();
    DisplayPanel& panel = *frame.displayPanel();
    // In the mode box, index 2 is the filled-label overlay and index 0, used below, is the plain
    // view.
    panel.modeBox()->setCurrentIndex(2);
    panel.opacitySlider()->setValue(100);
    QCOMPARE(view.settings().mode, OverlayMode::FilledLabels);
    // A cell's inside shows its own colour over the picture, the same at every zoom and redraw.
    const uint32_t label = doc.WorkingCells().ids()[5].label;
    const QPoint p = pixelOf(doc, label);
    auto shownAt = [&](double zoom) {
        view.setZoom(zoom, view.viewportPointOf(p));
        QImage frameImage = view.viewport()->grab().toImage();
        return QColor(frameImage.pixel(view.viewportPointOf(p)));
    };
    uint32_t c = 0;
    doc.GetImage(kSlotSource)->getPixel(p.x(), p.y(), c);
    const QColor colour = cellColour(label);
    // Slider 100 blends the fill at 0.55, quantised to a byte: 0.55 times 255 is 140.25, which
    // rounds to 140, so alpha is 140/255.
    const double a = std::lround(0.55 * 255) / 255.0;
    const QColor expected(static_cast<int>(std::lround(colour.red() * a + ((c >> 16) & 0xFF) * (1 - a))),
                          static_cast<int>(std::lround(colour.green() * a + ((c >> 8) & 0xFF) * (1 - a))),
                          static_cast<int>(std::lround(colour.blue() * a + (c & 0xFF) * (1 - a))));
    // Zooming in and back to 1.0 must redraw the same blend. Each channel may differ by at most 2
    // from the computed value.
    for (double z : {1.0, 4.0, 1.0}) {
        const QColor got = shownAt(z);
        QVERIFY2(std::abs(got.red() - expected.red()) <= 2 && std::abs(got.green() - expected.green()) <= 2 &&
                     std::abs(got.blue() - expected.blue()) <= 2,
                 qPrintable(QString("%1 against %2 at %3").arg(got.name(), expected.name()).arg(z)));
    }
    // The palette tells neighbours apart: consecutive labels never share a colour.
    for (uint32_t l = 1; l < 20; ++l)
        QVERIFY(cellColour(0xFF000000u + l) != cellColour(0xFF000000u + l + 1));
    // Opacity 0 shows the bare picture; numbers draw white text with a dark rim.
    panel.opacitySlider()->setValue(0);
    view.setZoom(1.0, view.viewportPointOf(p));
    // With opacity 0 the grabbed pixel must equal the source pixel exactly.
    QCOMPARE(QColor(view.viewport()->grab().toImage().pixel(view.viewportPointOf(p))), QColor(QRgb(c)));
    panel.opacitySlider()->setValue(100);
    panel.modeBox()->setCurrentIndex(0);
    const QImage plain = view.viewport()->grab().toImage();
    panel.numbersBox()->setCurrentIndex(1);
    QCOMPARE(view.settings().numbers, CellNumbers::Index);
    view.setZoom(4.0, view.viewportPointOf(p));
    const QImage numbered = view.viewport()->grab().toImage();
    int white = 0;
    const QPoint at = view.viewportPointOf(p);
    // A 25 by 17 screen window around the cell's point at 4x is scanned for pure white pixels, the
    // fill of the number text.
    for (int y = at.y() - 8; y <= at.y() + 8; ++y)
        for (int x = at.x() - 12; x <= at.x() + 12; ++x)
            if (numbered.pixel(x, y) == qRgb(255, 255, 255)) ++white;
    QVERIFY2(white > 5, qPrintable(QString::number(white)));
    QVERIFY(plain != numbered);
}

// This checks that the Edit menu's undo and redo actions name the step they act on, restore
// earlier pictures, labels and classes, and clear the modified flag.
void ViewerTest::undoRedoThroughTheEditMenu() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    ActionRegistry& r = frame.registry();
    // A freshly opened picture has no steps, so Undo starts disabled.
    QVERIFY(!r.action(cmd::EditUndo)->isEnabled());
    const std::vector<uint8_t> raw = bytesOf(*doc.GetImage(kSlotSource));
    r.action(cmd::GaussianFilter)->trigger();
    const std::vector<uint8_t> filtered = bytesOf(*doc.GetImage(kSlotSource));
    QVERIFY(raw != filtered);
    QVERIFY(frame.isModified());
    QVERIFY(r.action(cmd::EditUndo)->isEnabled());
    // The action text carries the step name after an ampersand mnemonic.
    QCOMPARE(r.action(cmd::EditUndo)->text(), QString("&Undo Gaussian Filter"));
    r.action(cmd::EditUndo)->trigger();
    QCOMPARE(bytesOf(*doc.GetImage(kSlotSource)), raw);
    // Back where it was opened: nothing to save.
    QVERIFY(!frame.isModified());
    QCOMPARE(r.action(cmd::EditRedo)->text(), QString("&Redo Gaussian Filter"));
    r.action(cmd::EditRedo)->trigger();
    QCOMPARE(bytesOf(*doc.GetImage(kSlotSource)), filtered);

    // Thresholds, fill and class edits are steps too, undone in turn.
    const BitmapPtr labels = doc.GetImage(kSlotLabels);
    r.action(cmd::FillHoles)->trigger();
    QVERIFY(doc.GetImage(kSlotLabels) != labels);
    TCellIdList mine("mine");
    mine.add(doc.WorkingCells().ids().front());
    doc.AddClass(mine);
    // A class added directly to the document becomes undoable only once recordStep names it.
    frame.recordStep("New Class");
    QCOMPARE(r.action(cmd::EditUndo)->text(), QString("&Undo New Class"));
    r.action(cmd::EditUndo)->trigger();
    QVERIFY(!doc.ClassExists("mine"));
    QCOMPARE(r.action(cmd::EditUndo)->text(), QString("&Undo Fill Hole Object"));
    r.action(cmd::EditUndo)->trigger();
    QCOMPARE(doc.GetImage(kSlotLabels), labels);
    // After undoing the fill, the feature grid has one row per working cell again.
    QVERIFY(frame.featureGrid()->table().rows == static_cast<int>(doc.WorkingCells().size()));

    // Saving after the undo keeps the unfiltered picture; reopening shows it.
    r.action(cmd::EditUndo)->trigger();
    QCOMPARE(bytesOf(*doc.GetImage(kSlotSource)), raw);
    const QString saved = m_box.path("undone.ddm");
    // The FakeUi hands the queued path to the Save As dialog in place of user input.
    ui.savePaths.push_back(saved.toStdString());
    r.action(cmd::FileSaveAs)->trigger();
    CQuadrelDoc reopened;
    std::string error;
    QVERIFY(reopened.OnOpenDocument(saved.toStdString(), error));
    QCOMPARE(bytesOf(*reopened.GetImage(kSlotSource)), raw);
}

// This checks that cancelling a background step returns control at once, leaves the document
// untouched, and never installs the late result. It also checks that a step marked as not
// cancellable shows no Cancel button.
void ViewerTest::cancelledFillLeavesTheDocumentAsItWas() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.show();
    QVERIFY(frame.openFile(m_box.samplePicture()));
    const BitmapPtr labels = doc.GetImage(kSlotLabels);
    const auto classes = *doc.GetClasses();
    const auto cells = doc.GetCells();
    // Cancel through the button once it shows (after half a second).
    QTimer::singleShot(BackgroundStep::kShowAfterMs + 150, [&] {
        QVERIFY(frame.background().progressWidget()->isVisible());
        frame.background().cancelButton()->click();
    });
    QElapsedTimer clock;
    clock.start();
    // The work sleeps 1500 ms before filling, so it is still running when Cancel is pressed at
    // about kShowAfterMs plus 150.
    const bool installed = frame.runInBackground("Fill Hole Object", [](CQuadrelDoc& w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        w.OnFillHoles();
    });
    // runInBackground returns false when the step was cancelled.
    QVERIFY(!installed);
    // Returning in under 1400 ms, less than the worker's sleep alone, shows the call did not wait
    // for the work to finish.
    QVERIFY(clock.elapsed() < 1400); // the window did not wait for the work
    QVERIFY(!frame.background().progressWidget()->isVisible());
    QCOMPARE(doc.GetImage(kSlotLabels), labels);
    QCOMPARE(*doc.GetClasses(), classes);
    QCOMPARE(doc.GetCells(), cells);
    // The abandoned work ends later; its result is never installed.
    QTest::qWait(1800);
    QCOMPARE(doc.GetImage(kSlotLabels), labels);
    QCOMPARE(*doc.GetClasses(), classes);
    QVERIFY(!frame.undoStack().canUndo());
    // The same fill, not cancelled, is installed.
    QVERIFY(frame.runInBackground("Fill Hole Object", [](CQuadrelDoc& w) { w.OnFillHoles(); }));
    QVERIFY(doc.GetImage(kSlotLabels) != labels);
    // A step that writes files (saving) offers no Cancel: abandoned, it would still write them.
    QTimer::singleShot(BackgroundStep::kShowAfterMs + 100, [&] {
        QVERIFY(frame.background().progressWidget()->isVisible());
        QVERIFY(!frame.background().cancelButton()->isVisible());
        frame.background().cancel();
    });
    QVERIFY(frame.runInBackground(
        "Saving", [](CQuadrelDoc&) { std::this_thread::sleep_for(std::chrono::milliseconds(900)); }, false));
}

// This checks that the event loop keeps running while a large picture is opened, filtered,
// thresholded and filled.
void ViewerTest::uiThreadAnswersDuringALongStep() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.show();
    const QString big = syntheticFile(m_box, 2048, "big.png");
    // A timer queued as the step starts fires within 100 ms, and keeps firing all through the step.
    QElapsedTimer clock;
    // firstFired records when the zero-delay timer ran. longestGap records the widest spacing
    // between ticker timeouts, and last holds the previous tick time, starting at 0.
    qint64 firstFired = -1, longestGap = 0, last = 0;
    int ticks = 0;
    // The zero-delay shot is queued before the clock starts. It can only fire once the event loop
    // runs inside openFile, so its time is measured from clock.start().
    QTimer::singleShot(0, [&] { firstFired = clock.elapsed(); });
    QTimer ticker;
    // A 10 ms ticker counts how often the UI thread gets control during the steps.
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        longestGap = std::max(longestGap, now - last);
        last = now;
        ++ticks;
    });
    clock.start();
    ticker.start();
    QVERIFY(frame.openFile(big));
    frame.registry().action(cmd::GaussianFilter)->trigger();
    frame.registry().action(cmd::AutomaticThreshold)->trigger();
    frame.registry().action(cmd::FillHoles)->trigger();
    ticker.stop();
    const qint64 total = clock.elapsed();
    QVERIFY(firstFired >= 0 && firstFired < 100);
    // The log counts the open as one of the four steps. Only ticks and firstFired are asserted;
    // the longest gap is only reported.
    qInfo("4 steps on 2048 x 2048 took %lld ms; the UI thread answered %d times, the longest wait %lld ms", total,
          ticks, longestGap);
    QVERIFY(ticks > 3);
    // More than 100 cells after threshold and fill shows that the steps ran on the 2048 by 2048
    // picture.
    QVERIFY(doc.GetCells()->size() > 100);
}

// This checks that a polygon drawn with the polygon tool becomes both the ROI region and the ROI
// template. It also checks that saving and reloading the template reproduces the inside and
// outside classes, and that undo restores the opening region.
void ViewerTest::drawnPolygonBecomesTheRegionAndItsTemplate() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1100, 800);
    frame.show();
    QVERIFY(frame.openFile(m_box.samplePicture()));
    CImageView& view = *frame.imageView();
    frame.registry().action(cmd::ToolPolygon)->trigger();
    QCOMPARE(view.tool(), CImageView::Tool::Polygon);
    // The corners are in image coordinates and are turned into screen points with viewportPointOf,
    // so the polygon does not depend on zoom or scroll.
    const QPoint corners[] = {{40, 30}, {400, 60}, {300, 380}, {60, 300}};
    for (const QPoint c : corners)
        QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, view.viewportPointOf(c));
    // A double-click on the last corner closes the polygon and commits it as one undoable step.
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, view.viewportPointOf(corners[3]));
    QVERIFY(doc.GetROITemplate());
    // The point (200, 200) lies inside the quadrilateral, and (450, 450) lies beyond every corner,
    // so it falls outside.
    QVERIFY(doc.GetROIRegion()->region->isVisible(200, 200));
    QVERIFY(!doc.GetROIRegion()->region->isVisible(450, 450));
    QCOMPARE(frame.registry().action(cmd::EditUndo)->text(), QString("&Undo Draw Polygon ROI"));
    const auto inside = doc.FindClass(kInsideROI)->ids();
    const auto outside = doc.FindClass(kOutsideROI)->ids();
    QVERIFY(!inside.empty() && !outside.empty());

    // Saved as a template, read back by another document: the same partition.
    const QString path = m_box.path("drawn.xml");
    ui.savePaths.push_back(path.toStdString());
    frame.registry().action(cmd::SaveROI)->trigger();
    QVERIFY(QFile::exists(path));
    CQuadrelDoc other;
    std::string error;
    // A second document opened on the same picture and given the saved template must split the
    // cells into exactly the same inside and outside lists.
    QVERIFY(other.OnOpenDocument(m_box.samplePicture().toStdString(), error));
    QVERIFY(other.LoadROI(path.toStdString(), error));
    QCOMPARE(other.FindClass(kInsideROI)->ids(), inside);
    QCOMPARE(other.FindClass(kOutsideROI)->ids(), outside);
    // Undo gives back the region the picture opened with.
    frame.registry().action(cmd::EditUndo)->trigger();
    QVERIFY(!doc.GetROITemplate());
    // After undo, (450, 450) is visible again, so the region the picture opened with covers that
    // point.
    QVERIFY(doc.GetROIRegion()->region->isVisible(450, 450));
}

// This checks that exporting the view writes a PNG the size of the viewport with the same pixels
// plus a scale bar, and that a PDF export starts with the PDF signature.
void ViewerTest::exportViewWritesPngAndPdf() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(900, 700);
    frame.show();
    QVERIFY(frame.openFile(m_box.samplePicture()));
    // At 100 pixels per unit and zoom 2, the scale bar has a calibrated length to draw.
    doc.m_calibrationX->setPixelsPerBaseUnit(100);
    doc.m_calibrationY->setPixelsPerBaseUnit(100);
    CImageView& view = *frame.imageView();
    view.setZoom(2.0, QPointF(0, 0));
    const QString png = m_box.path("view.png"), pdf = m_box.path("view.pdf");
    QString error;
    QVERIFY2(frame.exportView(png, error), qPrintable(error));
    QImage written(png);
    QCOMPARE(written.size(), view.viewport()->size());
    // What is shown, with a white scale bar near the bottom right corner.
    const QImage shown = view.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Pixel (10, 10) of the export must match the screen grab; both are converted to RGB32 so
    // formats do not affect the comparison.
    QCOMPARE(written.convertToFormat(QImage::Format_RGB32).pixel(10, 10), shown.pixel(10, 10));
    int white = 0;
    // The right half of the row 14 pixels above the bottom edge is scanned for pure white pixels,
    // which the scale bar must supply more than 20 of.
    for (int x = written.width() / 2; x < written.width(); ++x)
        if (written.pixel(x, written.height() - 14) == qRgb(255, 255, 255)) ++white;
    QVERIFY2(white > 20, qPrintable(QString::number(white)));
    QVERIFY2(frame.exportView(pdf, error), qPrintable(error));
    QFile f(pdf);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.read(5) == "%PDF-");
}

void ViewerTest::shortcutsAreListedInTheMenus() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    ActionRegistry& r = frame.registry();
    // Each command name is paired with its expected key as portable text, which QKeySequence
    // parses the same way as the action's shortcut.
    const std::pair<const char*, const char*> keys[] = {{cmd::AutomaticThreshold, "Ctrl+T"},
                                                        {cmd::FillHoles, "Ctrl+H"},
                                                        {cmd::GetObjectFeatures, "F5"},
                                                        {cmd::FitToWindow, "Ctrl+0"},
                                                        {cmd::ZoomIn, "+"},
                                                        {cmd::ZoomOut, "-"},
                                                        {cmd::ZoomActual, "1"},
                                                        {cmd::EditUndo, "Ctrl+Z"},
                                                        {cmd::EditRedo, "Ctrl+Shift+Z"},
                                                        {cmd::SelectAllCells, "Ctrl+A"},
                                                        {cmd::GaussianFilter, "Ctrl+G"}};
    for (const auto& [name, key] : keys)
        QCOMPARE(r.action(name)->shortcut(), QKeySequence(key));
    // The class grid's delete command uses the platform's standard Delete sequence rather than a
    // fixed key.
    QCOMPARE(r.action(gridCommand(kClassGrid, cmd::Delete))->shortcut(), QKeySequence(QKeySequence::Delete));
}

void ViewerTest::histogramBinsByRule() {
    // No values give no edges at all.
    QVERIFY(histogramEdges({}).empty());
    // All-equal values still give one bin, whose two edges lie strictly on either side of the
    // common value.
    const std::vector<double> one = histogramEdges({5, 5, 5});
    QCOMPARE(one.size(), size_t(2));
    QVERIFY(one[0] < 5 && one[1] > 5);
    // NaN is no value; the last edge is the largest value.
    const std::vector<double> e = histogramEdges({1, 2, std::nan(""), 3, 4, 100});
    QCOMPARE(e.front(), 1.0);
    QCOMPARE(e.back(), 100.0);
    // At most 101 edges means the rule caps the histogram at 100 bins.
    QVERIFY(e.size() >= 2 && e.size() <= 101);
    // Freedman-Diaconis on 1000 evenly spread values: IQR 499.5, width 2 * 499.5 / 10 = 99.9, 10 bins.
    std::vector<double> even;
    for (int i = 0; i < 1000; ++i)
        even.push_back(i);
    // With 10 bins, the edges are 11.
    QCOMPARE(histogramEdges(even).size(), size_t(11));
    // Quartiles that coincide fall back to Sturges: ceil(log2 n) + 1 bins.
    std::vector<double> spiky(64, 1.0);
    spiky.push_back(50);
    QCOMPARE(histogramEdges(spiky).size(), size_t(8 + 1));
}

// This checks that histogram bins count the working cells by the half-open rule, that a drag over
// a bar selects exactly that bar's cells everywhere, and that the feature grid numbers rows from
// 1.
void ViewerTest::histogramBarsCountAndSelectTheirCells() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1300, 900);
    frame.show();
    QVERIFY(frame.openFile(m_box.samplePicture()));
    PlotsPanel& plots = *frame.plotsPanel();
    plots.setKind(PlotData::Kind::Histogram);
    plots.setFeatures(2, 16); // Area
    const PlotData& d = plots.data();
    const TCellIdList working = doc.WorkingCells();
    QCOMPARE(d.cells.size(), working.size());
    const std::vector<double>& area = *doc.GetFeatureValues()->at(TFeature(2));
    int total = 0;
    // Every bin is half-open, from its lower edge up to but not including the next. The last bin
    // also takes its upper edge, so the largest value is counted.
    for (size_t b = 0; b + 1 < d.edges.size(); ++b) {
        const bool last = b + 2 == d.edges.size();
        int inRange = 0;
        for (double v : area)
            if (v >= d.edges[b] && (v < d.edges[b + 1] || (last && v <= d.edges[b + 1]))) ++inRange;
        QCOMPARE(d.binTotal(b), inRange);
        total += d.binTotal(b);
    }
    // The bins together must account for every working cell, each counted once.
    QCOMPARE(total, static_cast<int>(working.size()));

    // Dragging over one bar selects exactly the cells of its range, in the image and the grids.
    int bin = 0;
    // This picks the fullest bin; on a tie, strict greater-than keeps the lower bin.
    for (size_t b = 0; b + 1 < d.edges.size(); ++b)
        if (d.binTotal(b) > d.binTotal(static_cast<size_t>(bin))) bin = static_cast<int>(b);
    const QRectF bar = plots.barRect(bin);
    QVERIFY(!bar.isEmpty());
    // A drag from one pixel left of the bar's centre to one pixel right stays inside the bar and
    // selects its range.
    QTest::mousePress(plots.canvas(), Qt::LeftButton, Qt::NoModifier, bar.center().toPoint() + QPoint(-1, 0));
    QMouseEvent move(QEvent::MouseMove, bar.center() + QPointF(1, 0), plots.canvas()->mapToGlobal(bar.center()),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(plots.canvas(), &move);
    QTest::mouseRelease(plots.canvas(), Qt::LeftButton, Qt::NoModifier, bar.center().toPoint() + QPoint(1, 0));
    std::vector<uint32_t> expected;
    for (size_t i = 0; i < d.cells.size(); ++i)
        if (d.binOf[i] == bin) expected.push_back(d.cells[i]);
    std::vector<uint32_t> selected;
    for (const TCellId& id : doc.GetSelection()->ids())
        selected.push_back(id.label);
    // Both lists are sorted because the selection order need not follow the plot's order.
    std::sort(expected.begin(), expected.end());
    std::sort(selected.begin(), selected.end());
    QCOMPARE(selected, expected);
    QCOMPARE(frame.featureGrid()->selectedRows().size(), expected.size());
    // The Features View numbers its rows 1..N, the numbers the image draws.
    QCOMPARE(frame.featureGrid()->model().headerData(0, Qt::Vertical).toInt(), 1);
    QCOMPARE(frame.featureGrid()->model().headerData(4, Qt::Vertical).toInt(), 5);
    // Two bars at once.
    plots.selectBins(bin, bin + 1);
    QCOMPARE(static_cast<int>(doc.GetSelection()->size()),
             d.binTotal(bin) + (bin + 2 < static_cast<int>(d.edges.size()) ? d.binTotal(bin + 1) : 0));
}

// This checks that a scatter plot's value rectangle selects the points inside it, that an image
// click changes the selection, and that the plot exports as PNG, SVG and PDF.
void ViewerTest::scatterSelectionAndPlotExport() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1300, 900);
    frame.show();
    QVERIFY(frame.openFile(m_box.samplePicture()));
    PlotsPanel& plots = *frame.plotsPanel();
    plots.setKind(PlotData::Kind::Scatter);
    plots.setFeatures(2, 16); // Area against Perimeter
    const PlotData& d = plots.data();
    QCOMPARE(d.x.size(), d.cells.size());
    // A rectangle of values selects the points inside it.
    const QRectF values(QPointF(50, 0), QPointF(400, 1e9));
    plots.selectValues(values);
    size_t inside = 0;
    for (size_t i = 0; i < d.cells.size(); ++i)
        if (d.x[i] >= 50 && d.x[i] <= 400) {
            ++inside;
            QVERIFY(doc.GetSelection()->contains(d.cells[i]));
        }
    QCOMPARE(doc.GetSelection()->size(), inside);
    // A click in the image selects one cell; the plot hears it.
    QTest::mouseClick(frame.imageView()->viewport(), Qt::LeftButton, Qt::NoModifier,
                      frame.imageView()->viewportPointOf(pixelOf(doc, d.cells[0])));
    QCOMPARE(doc.GetSelection()->size(), size_t(1));
    for (const char* ext : {"png", "svg", "pdf"}) {
        const QString path = m_box.path(QString("plot.%1").arg(ext));
        QString error;
        QVERIFY2(plots.exportPlot(path, error), qPrintable(error));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Eight bytes cover each format's signature: the PNG magic, the XML declaration of the SVG
        // and the PDF header.
        const QByteArray head = f.read(8);
        if (QString(ext) == "png") QVERIFY(head.startsWith("\x89PNG"));
        if (QString(ext) == "svg") QVERIFY(head.startsWith("<?xml"));
        if (QString(ext) == "pdf") QVERIFY(head.startsWith("%PDF-"));
    }
}

// QTEST_MAIN supplies main, creates the Qt application the widgets need, and runs every test slot
// of ViewerTest.
QTEST_MAIN(ViewerTest)
#include "viewer_test.moc"
