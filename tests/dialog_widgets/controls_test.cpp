// SPDX-License-Identifier: BSD-3-Clause
// The histogram control and the colour bar, driven by simulated mouse and keys on the offscreen platform.
#include "dialogs/gradient_ctrl.h"
#include "dialogs/histogram_ctrl.h"

#include <QSignalSpy>
#include <QApplication>
#include <QTest>

#include <memory>
#include <set>

using namespace quadrel;

// These declarations, with the registration in initTestCase, let QSignalSpy store signal arguments
// of these two types and let the checks read them back with value<>().
Q_DECLARE_METATYPE(std::shared_ptr<quadrel::CMarker>)
Q_DECLARE_METATYPE(quadrel::CPeg)

namespace {

// Builds a shared vector of two markers of one colour at positions a and b. The control gets the
// shared pointer, so the test sees in place the markers the control moves and reorders.
std::shared_ptr<CMarkerVector> twoMarkers(float a, float b) {
    auto v = std::make_shared<CMarkerVector>();
    v->markers = {std::make_shared<CMarker>(CMarker{a, 0xFFFF0000u}), std::make_shared<CMarker>(CMarker{b, 0xFFFF0000u})};
    return v;
}

} // namespace

class ControlsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        qRegisterMetaType<std::shared_ptr<CMarker>>();
        qRegisterMetaType<CPeg>();
    }

    void histogramPicksWithinTwoPixels() {
        CHistogramCtrl h;
        h.resize(266, 100);
        h.setValues(std::vector<double>(256, 10.0));
        auto markers = twoMarkers(0.25f, 0.75f);
        h.setMarkers(markers);
        h.show();
        // Both asserted positions fit x = 5 + position × 256 on the 266-pixel control: 5 + 64 = 69
        // and 5 + 192 = 197.
        QCOMPARE(h.xOf(0.25), 69.0);
        QCOMPARE(h.xOf(0.75), 197.0);
        QSignalSpy spy(&h, &CHistogramCtrl::markerNotify);
        // A press at 70 is one pixel from the first marker and picks it, with a single kPicked
        // note. A press at 133 is 64 pixels from either marker and clears the selection.
        QTest::mousePress(&h, Qt::LeftButton, {}, QPoint(70, 50));
        QCOMPARE(h.selectedMarker(), markers->markers[0]);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), int(CHistogramCtrl::kPicked));
        QTest::mouseRelease(&h, Qt::LeftButton, {}, QPoint(70, 50));
        QCOMPARE(spy.count(), 1); // no move: no code 4
        QTest::mousePress(&h, Qt::LeftButton, {}, QPoint(133, 50));
        QVERIFY(!h.selectedMarker());
    }

    void histogramDragResortsAndKeysClamp() {
        CHistogramCtrl h;
        h.resize(266, 100);
        h.setValues(std::vector<double>(256, 1.0));
        auto markers = twoMarkers(0.25f, 0.75f);
        h.setMarkers(markers);
        h.show();
        auto first = markers->markers[0];
        QSignalSpy spy(&h, &CHistogramCtrl::markerNotify);
        QTest::mousePress(&h, Qt::LeftButton, {}, QPoint(69, 50));
        // The move is sent by hand so the left button is reported as held. x = 300 lies past the
        // control's right edge, so the marker clamps to 1.0 and is sorted after the marker at
        // 0.75.
        QMouseEvent move(QEvent::MouseMove, QPointF(300, 50), QPointF(300, 50), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&h, &move);
        QCOMPARE(markers->markers[1], first); // sorted past its neighbour
        QCOMPARE(h.selectedMarker(), first);
        QCOMPARE(first->position, 1.0f);     // beyond the right margin
        QCOMPARE(spy.last().at(0).toInt(), int(CHistogramCtrl::kMoving));
        QCOMPARE(spy.last().at(1).value<std::shared_ptr<CMarker>>(), first);
        QTest::mouseRelease(&h, Qt::LeftButton, {}, QPoint(265, 50));
        QCOMPARE(spy.last().at(0).toInt(), int(CHistogramCtrl::kMoved));

        // Keys act on the selected marker: PageDown from 0.95 stops at 1.0, Home goes to 0, and
        // Right moves one of 256 steps.
        first->position = 0.95f;
        QTest::keyClick(&h, Qt::Key_PageDown);
        QCOMPARE(first->position, 1.0f);
        QTest::keyClick(&h, Qt::Key_Home);
        QCOMPARE(first->position, 0.0f);
        QTest::keyClick(&h, Qt::Key_Right);
        QCOMPARE(first->position, 1.0f / 256);
    }

    void histogramDrawsHysteresisAndEmptyValues() {
        CHistogramCtrl h;
        h.resize(266, 100);
        h.setValues(std::vector<double>(256, 0.0)); // all zero: curve on the baseline
        auto markers = twoMarkers(0.2f, 0.8f);
        markers->withHysteresis = true;
        markers->markers.insert(markers->markers.begin(), std::make_shared<CMarker>(CMarker{0.1f, 0xFFFF0000u}));
        markers->markers.push_back(std::make_shared<CMarker>(CMarker{0.9f, 0xFFFF0000u}));
        h.setMarkers(markers);
        h.show();
        const QImage img = h.grab().toImage();
        // With every value zero, the asserted colours are read off the baseline row and the
        // top-left corner of the grab.
        QCOMPARE(img.pixel(5, 95) & 0xFFFFFF, 0x800080u); // the curve lies on the baseline
        QCOMPARE(img.pixel(2, 2) & 0xFFFFFF, 0xC0C0C0u);
    }

    void gradientEntriesAndKeys() {
        CGradientCtrl g;
        g.resize(266, 48);
        g.setPegSides(true, false);
        g.show();
        auto grad = g.gradient();
        grad->SetInterpolationMethod(kInterpolateLinear);
        grad->SetEndPegColour(0xFFC000C0u);
        // The asserted entries fit channel = 0xC0 × i / 256: 0xC0 × 128/256 = 0x60, and 0xC0 ×
        // 255/256 rounds down to 0xBF.
        QCOMPARE(grad->MakeEntries(256)[128], 0xFF600060u);
        QCOMPARE(grad->MakeEntries(256)[255], 0xFFBF00BFu);
        grad->SetQuantization(4);
        const auto bands = grad->MakeEntries(256);
        // A quantization of 4 leaves exactly four distinct colours among the 256 entries. It is
        // set back to -1 before the peg checks.
        QCOMPARE(std::set<uint32_t>(bands.begin(), bands.end()).size(), size_t(4));
        grad->SetQuantization(-1);

        QSignalSpy notes(&g, &CGradientCtrl::pegNotify);
        const int peg = grad->AddPeg(0xFF00FF00u, 0.95f);
        g.setSelection(peg);
        // PageDown from 0.95 clamps the peg at 1.0 and gives two notes: the move first, then the
        // gradient change.
        QTest::keyClick(&g, Qt::Key_PageDown);
        QCOMPARE(grad->GetPeg(g.selection()).position, 1.0f);
        QCOMPARE(notes.count(), 2);
        QCOMPARE(notes.at(0).at(0).toInt(), int(CGradientCtrl::kPegMoved));
        QCOMPARE(notes.at(1).at(0).toInt(), int(CGradientCtrl::kGradientChanged));

        notes.clear();
        // Deleting the selected and only peg moves the selection to kPegStart. The notes come as
        // removal, then selection change with the new selection as third argument, then a note
        // whose third argument is -1.
        QTest::keyClick(&g, Qt::Key_Delete); // the only peg
        QCOMPARE(grad->GetPegCount(), 0);
        QCOMPARE(g.selection(), int(kPegStart));
        QCOMPARE(notes.count(), 3);
        QCOMPARE(notes.at(0).at(0).toInt(), int(CGradientCtrl::kPegRemoved));
        QCOMPARE(notes.at(1).at(0).toInt(), int(CGradientCtrl::kSelectionChanged));
        QCOMPARE(notes.at(1).at(2).toInt(), int(kPegStart));
        QCOMPARE(notes.at(2).at(2).toInt(), -1);

        g.setSelection(kPegEnd);
        // Tab from the end peg wraps round to the start peg.
        QTest::keyClick(&g, Qt::Key_Tab);
        QCOMPARE(g.selection(), int(kPegStart));
    }

    void gradientDoubleClickAsksForAPeg() {
        CGradientCtrl g;
        g.resize(266, 48);
        g.setPegSides(true, false);
        g.show();
        QSignalSpy spy(&g, &CGradientCtrl::newPegRequested);
        QTest::mouseDClick(&g, Qt::LeftButton, {}, QPoint(100, 15));
        QCOMPARE(spy.count(), 1);
        // The control maps x to a position by (x − 5) / (width − 9), here 95 / 257. The request
        // carries the gradient's colour at that position.
        const float expected = (100.0f - 5.0f) / (266.0f - 9.0f);
        QCOMPARE(spy.at(0).at(0).toFloat(), expected);
        QCOMPARE(spy.at(0).at(1).value<uint32_t>(), g.gradient()->ColourFromPosition(expected));

        QSignalSpy edit(&g, &CGradientCtrl::pegNotify);
        // A double click on the start peg's box asks to edit that peg, not to add a new one, and
        // selects it.
        QTest::mouseDClick(&g, Qt::LeftButton, {}, g.startBox().center());
        QCOMPARE(edit.count(), 1);
        QCOMPARE(edit.at(0).at(0).toInt(), int(CGradientCtrl::kEditPeg));
        QCOMPARE(g.selection(), int(kPegStart));
    }
};

QObject* makeThresholdingTest();
QObject* makeSetupDialogsTest();

// One QApplication serves all three test objects, and the failure counts of the qExec calls are
// summed. The process exits 1 if any test failed. The unique_ptrs delete the objects that the
// factory functions create with new.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int failures = 0;
    ControlsTest controls;
    failures += QTest::qExec(&controls, argc, argv);
    std::unique_ptr<QObject> thresholding(makeThresholdingTest());
    failures += QTest::qExec(thresholding.get(), argc, argv);
    std::unique_ptr<QObject> setup(makeSetupDialogsTest());
    failures += QTest::qExec(setup.get(), argc, argv);
    return failures == 0 ? 0 : 1;
}

#include "controls_test.moc"
