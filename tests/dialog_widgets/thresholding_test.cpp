// SPDX-License-Identifier: BSD-3-Clause
// The manual thresholding dialog on a real document: the automatic level at start, OK and Cancel.
#include "dialogs/histogram_ctrl.h"
#include "dialogs/manual_thresholding_dialog.h"
#include "document/profile.h"
#include "document/quadrel_doc.h"
#include "platform/codec_png.h"
#include "resources/sample_image.h"

#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include "screenshot.h"

#include <cstring>
#include <filesystem>

using namespace quadrel;

namespace {

// Decodes the built-in sample PNG on each call; the error text is dropped.
BitmapPtr sample() {
    std::string error;
    return decodePng(sampleImagePng(), error);
}

// Label images hold 32 bits per pixel, so each row compares width × 4 bytes. Images of different
// size are never equal.
bool sameLabels(const Bitmap& a, const Bitmap& b) {
    if (a.width() != b.width() || a.height() != b.height()) return false;
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), static_cast<size_t>(a.width()) * 4) != 0) return false;
    return true;
}

} // namespace

class ThresholdingTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        const auto dir = std::filesystem::temp_directory_path() / "quadrel-thresholding-settings";
        std::filesystem::create_directories(dir);
        SettingsStore::setDefaultPath((dir / "Quadrel.conf").string());
    }

    void okWithoutChangesGivesTheAutomaticThreshold() {
        // A second document opened on the same picture gives the reference: its automatic labels,
        // its cells and the level t of its grey histogram.
        CQuadrelDoc automatic;
        std::string error;
        QVERIFY(automatic.OpenPicture(sample(), "sample", error));
        const int t = automaticLevel(*automatic.GetHistogram(kSlotGrey));

        CQuadrelDoc doc;
        QVERIFY(doc.OpenPicture(sample(), "sample", error));
        bool sawPreview = false, hysteresisSpinsEnabled = true;
        int lower = -1, upper = -1;
        // The callback runs while the dialog is open. It reads the preview slot and the spins
        // before OK closes the dialog, which drops the preview.
        const bool replaced = runManualThresholdCommand(doc, nullptr, [&](CManualThresholdingDialog& d) {
            sawPreview = doc.GetImage(kSlotThresholdPreview) != nullptr;
            lower = d.spin(0)->value();
            upper = d.spin(1)->value();
            hysteresisSpinsEnabled = d.spin(2)->isEnabled();
            screenshot(d, "thresholding.png");
            return int(QDialog::Accepted);
        });
        QVERIFY(sawPreview);
        // Dark objects: the markers stand at 0 and t/256, the spins show 0 and t.
        QCOMPARE(lower, 0);
        QCOMPARE(upper, t);
        QVERIFY(!hysteresisSpinsEnabled);
        QVERIFY(replaced);
        QVERIFY(!doc.GetImage(kSlotThresholdPreview));
        QVERIFY(sameLabels(*doc.GetImage(kSlotLabels), *automatic.GetImage(kSlotLabels)));
        QCOMPARE(doc.GetCells()->size(), automatic.GetCells()->size());
    }

    void cancelChangesNothingAndDropsThePreview() {
        CQuadrelDoc doc;
        std::string error;
        QVERIFY(doc.OpenPicture(sample(), "sample", error));
        // The labels and cells are kept as pointers. After Cancel the document must still hold
        // these same objects, not equal copies.
        const BitmapPtr labels = doc.GetImage(kSlotLabels);
        const auto cells = doc.GetCells();
        const bool replaced = runManualThresholdCommand(doc, nullptr, [&](CManualThresholdingDialog& d) {
            d.spin(1)->setValue(200);
            // finishSpinScroll follows the typing, as in the other tests, so the upper bound of
            // 200 reaches the threshold before Cancel.
            d.finishSpinScroll();
            return int(QDialog::Rejected);
        });
        QVERIFY(!replaced);
        QCOMPARE(doc.GetImage(kSlotLabels), labels);
        QCOMPARE(doc.GetCells(), cells);
        QVERIFY(!doc.GetImage(kSlotThresholdPreview));
    }

    void changesReachThePreviewAndTheKeptMask() {
        CQuadrelDoc doc;
        std::string error;
        QVERIFY(doc.OpenPicture(sample(), "sample", error));
        uint64_t previewPixels = 0;
        size_t withHysteresis = 0, without = 0;
        bool spinsEnabled = false;
        runManualThresholdCommand(doc, nullptr, [&](CManualThresholdingDialog& d) {
            d.spin(1)->setValue(60);
            d.finishSpinScroll();
            BitmapPtr preview = doc.GetImage(kSlotThresholdPreview);
            for (int y = 0; y < preview->height(); ++y)
                for (int x = 0; x < preview->width(); ++x) previewPixels += preview->row32(y)[x] != 0;
            // Turning hysteresis on adds two markers around the range and enables the hysteresis
            // spins. Turning it off leaves two markers again.
            d.hysteresisBox()->setChecked(true);
            spinsEnabled = d.spin(2)->isEnabled();
            withHysteresis = d.currentThreshold()->markers->markers.size();
            d.hysteresisBox()->setChecked(false);
            without = d.currentThreshold()->markers->markers.size();
            return int(QDialog::Accepted);
        });
        QVERIFY(previewPixels > 0);
        QVERIFY(spinsEnabled);
        QCOMPARE(withHysteresis, size_t(4));
        QCOMPARE(without, size_t(2));
        // Only the darkest levels are objects now: fewer object pixels than the automatic level gave.
        uint64_t pixels = 0;
        for (const TCellBaseFeature& r : *doc.GetCells()) pixels += r.area;
        CQuadrelDoc automatic;
        QVERIFY(automatic.OpenPicture(sample(), "sample", error));
        uint64_t autoPixels = 0;
        for (const TCellBaseFeature& r : *automatic.GetCells()) autoPixels += r.area;
        // An upper bound of 60 keeps only levels 0 to 60, so the total object area must fall below
        // the area from the automatic level.
        QVERIFY(pixels < autoPixels);
    }

    void stackedThresholdsCombineByTheirOperation() {
        CQuadrelDoc doc;
        std::string error;
        QVERIFY(doc.OpenPicture(sample(), "sample", error));
        size_t stackSize = 0;
        int listRows = 0;
        bool redHistogram = false;
        const bool replaced = runManualThresholdCommand(doc, nullptr, [&](CManualThresholdingDialog& d) {
            // Changing the channel must move the current threshold to the red channel and the red
            // image, and make the red histogram available.
            d.setChannel(kChannelRed);
            const auto red = doc.GetHistogram(kSlotRed);
            redHistogram = d.currentThreshold()->channel == kChannelRed &&
                           d.currentThreshold()->source == doc.GetImage(kSlotRed) && red != nullptr;
            d.setChannel(kChannelGrey);
            // Grey at most 60, intersected with the first threshold (grey up to the automatic level).
            d.addThreshold(kChannelGrey, kOpIntersection);
            d.spin(0)->setValue(0);
            d.spin(1)->setValue(60);
            d.finishSpinScroll();
            // Both the stack and its list widget must hold the two thresholds.
            stackSize = d.stack().items.size();
            listRows = d.stackList()->count();
            return int(QDialog::Accepted);
        });
        QVERIFY(redHistogram);
        QCOMPARE(stackSize, size_t(2));
        QCOMPARE(listRows, 2);
        QVERIFY(replaced);
        CQuadrelDoc single;
        QVERIFY(single.OpenPicture(sample(), "sample", error));
        // A single threshold of 0 to 60 gives the same labels only when the first stacked range
        // reaches past 60. With an automatic level t ≥ 60, [0, t] ∩ [0, 60] = [0, 60].
        QVERIFY(single.ManualThreshold(0, 60));
        QVERIFY(sameLabels(*doc.GetImage(kSlotLabels), *single.GetImage(kSlotLabels)));
    }

    void channelBoxIsForTheThresholdToAdd() {
        CQuadrelDoc doc;
        std::string error;
        QVERIFY(doc.OpenPicture(sample(), "sample", error));
        int firstChannel = -1, addedChannel = -1, firstAfterAdd = -1;
        runManualThresholdCommand(doc, nullptr, [&](CManualThresholdingDialog& d) {
            // Choosing "Red" in the box leaves the grey threshold of the stack alone...
            const int red = d.channelBox()->findData(kChannelRed);
            d.channelBox()->setCurrentIndex(red);
            // setCurrentIndex does not emit activated, which Qt sends only for a user's choice, so
            // the test emits it itself.
            Q_EMIT d.channelBox()->activated(red);
            firstChannel = d.currentThreshold()->channel;
            // ...and "Add threshold" makes a red one: not two grey thresholds on top of each other.
            for (QPushButton* b : d.findChildren<QPushButton*>())
                if (b->text() == "Add threshold") b->click();
            // After the click the current threshold is the added one. The stack's first item is
            // read separately to show it kept grey.
            addedChannel = d.currentThreshold()->channel;
            firstAfterAdd = d.stack().items.front()->channel;
            return int(QDialog::Rejected);
        });
        QCOMPARE(firstChannel, int(kChannelGrey));
        QCOMPARE(addedChannel, int(kChannelRed));
        QCOMPARE(firstAfterAdd, int(kChannelGrey));
    }

    void typedBoundsStopAtTheirNeighbours() {
        CQuadrelDoc doc;
        std::string error;
        QVERIFY(doc.OpenPicture(sample(), "sample", error));
        std::vector<int> spins;
        runManualThresholdCommand(doc, nullptr, [&](CManualThresholdingDialog& d) {
            // The threshold bounds 50 and 100 are set first, then the hysteresis bounds 20 and 150
            // outside them.
            d.spin(0)->setValue(50);
            d.spin(1)->setValue(100);
            d.finishSpinScroll();
            d.hysteresisBox()->setChecked(true);
            d.spin(2)->setValue(20);
            d.spin(3)->setValue(150);
            d.finishSpinScroll();
            // A hysteresis bound typed beyond the threshold bound stops there; the boxes keep their roles.
            d.spin(2)->setValue(80);
            d.spin(3)->setValue(90);
            d.finishSpinScroll();
            // Hysteresis lower 80 stops at the lower bound 50, and hysteresis upper 90 stops at
            // the upper bound 100. In role order that gives 50, 100, 50, 100.
            for (int role = 0; role < 4; ++role) spins.push_back(d.spin(role)->value());
            return int(QDialog::Rejected);
        });
        QCOMPARE(spins, (std::vector<int>{50, 100, 50, 100}));
    }

    void deepPictureThresholdsInSampleUnits() {
        // A 16-bit picture: background 1000, a 10 x 10 square of 30000 and a 6 x 6 square of 12000.
        NativePlanePtr plane = NativePlane::create(40, 30, SampleType::UInt16);
        // The squares cover 10 × 10 = 100 pixels at 30000 and 6 × 6 = 36 pixels at 12000. Only the
        // first lies within 20000 to 30000, so one cell of area 100 must remain.
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 40; ++x) {
                uint16_t v = 1000;
                if (x >= 5 && x < 15 && y >= 5 && y < 15) v = 30000;
                if (x >= 25 && x < 31 && y >= 10 && y < 16) v = 12000;
                plane->row<uint16_t>(y)[x] = v;
            }
        plane->computeRange();
        DecodedImage image;
        image.plane = plane;
        image.displayRange = defaultDisplayRange(*plane);
        image.picture = displayPicture(*plane, image.displayRange);
        image.layout.ordinaryPicture = false;
        image.layout.sampleType = SampleType::UInt16;
        CQuadrelDoc doc;
        {
            // objectType is changed before OpenDecoded, so the picture is analysed with it from
            // the start.
            AnalysisSettings settings = doc.settings();
            settings.objectType = 1;
            doc.setSettings(settings);
        }
        std::string error;
        QVERIFY(doc.OpenDecoded(image, "deep", error));

        bool native = false;
        double maximum = 0, lower = -1;
        QString channel;
        const bool replaced = runManualThresholdCommand(doc, nullptr, [&](CManualThresholdingDialog& d) {
            native = d.onNativeSamples();
            // On native samples the spins span the whole sample type: 65535 for UInt16.
            maximum = d.spin(1)->maximum();
            lower = d.spin(0)->value();
            channel = d.channelBox()->currentText();
            // Only the brighter square: bounds typed in sample units.
            d.spin(1)->setValue(30000);
            d.spin(0)->setValue(20000);
            // fullUpdate applies both typed bounds before OK.
            d.fullUpdate();
            return int(QDialog::Accepted);
        });
        QVERIFY(native);
        QCOMPARE(maximum, 65535.0);
        // The automatic lower bound must lie above the background of 1000 and at most at the
        // brighter square's 30000.
        QVERIFY2(lower > 1000 && lower <= 30000, qPrintable(QString::number(lower))); // the automatic bound
        QVERIFY(channel.startsWith("Samples"));
        QVERIFY(replaced);
        QCOMPARE(doc.GetCells()->size(), size_t{1});
        QCOMPARE((*doc.GetCells())[0].area, 100u);
    }

    void dialogGoesBesideTheImage() {
        // In each case the screen is 1920 × 1080 and the dialog 500 × 420.
        const QRect screen(0, 0, 1920, 1080);
        // In the first case the dialog goes at the image's right edge, 300 + 900 = 1200. In the
        // second the image spans x 600 to 1899 and leaves 20 pixels on the right, so the dialog
        // goes left, to 600 − 500 = 100.
        const QSize dialog(500, 420);
        // Room on the right of the image view.
        QCOMPARE(placeBeside(QRect(300, 100, 900, 700), dialog, screen, QRect(0, 0, 1600, 1000)), QPoint(1200, 100));
        // No room on the right: on the left.
        QCOMPARE(placeBeside(QRect(600, 100, 1300, 700), dialog, screen, QRect(0, 0, 1920, 1000)), QPoint(100, 100));
        // No room beside or below: never over the image when the screen allows it at all.
        const QRect avoid(0, 0, 1900, 1000);
        // This image leaves only a 20-pixel strip on the right and 80 rows below, too small for a
        // 500 × 420 dialog, so only containment on the screen is checked.
        const QPoint at = placeBeside(avoid, dialog, screen, QRect(0, 0, 1920, 1080));
        QVERIFY(screen.contains(QRect(at, dialog)));
    }
};

// Returns a new test object for main, which owns and deletes it.
QObject* makeThresholdingTest() { return new ThresholdingTest; }

#include "thresholding_test.moc"
