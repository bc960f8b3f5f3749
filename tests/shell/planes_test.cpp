// SPDX-License-Identifier: BSD-3-Clause
// The channels of a picture file in colour, and the page and channel a document remembers.

#include "commands/action_registry.h"
#include "core/image.h"
#include "document/ddm_layout.h"
#include "document/quadrel_doc.h"
#include "grids/class_grid.h"
#include "grids/csv_export.h"
#include "grids/feature_grid.h"
#include "grids/statistic_grid.h"
#include "shell/channel_composite.h"
#include "shell/display_panel.h"
#include "shell/image_view.h"
#include "shell/main_frame.h"
#include "shell/plane_bar.h"
#include "shell/qt_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QFile>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <tiffio.h>

using namespace quadrel;
using namespace quadrel::test;

namespace {

constexpr int kWidth = 96, kHeight = 32;

// A 16-bit picture of `pages` pages and three channels: channel c holds one bright square at x from
// 32 c + 4 to 32 c + 27 (rows 8 to 23) on a dim background; on page p the squares are p + 1 times as bright.
void writeChannels(const QString& path, int pages) {
    TIFF* tif = TIFFOpen(path.toLocal8Bit().constData(), "w");
    QVERIFY(tif);
    for (int p = 0; p < pages; ++p) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        std::vector<uint16_t> row(static_cast<size_t>(kWidth) * 3);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c) {
                    const bool inSquare = y >= 8 && y < 24 && x >= 32 * c + 4 && x < 32 * c + 28;
                    row[static_cast<size_t>(x) * 3 + static_cast<size_t>(c)] =
                        static_cast<uint16_t>(inSquare ? 10000 * (p + 1) : 1000 + (x + y) % 7);
                }
            TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
        }
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
}

// Everything the tables show, as the CSV exports write it.
QByteArray tables(CMainFrame& frame) {
    return csvBytes(frame.featureGrid()->table()) + csvBytes(frame.classGrid()->table()) +
           csvBytes(frame.statisticGrid()->table());
}

// The colour of the view's picture at the centre of channel c's square.
QRgb squareColour(CMainFrame& frame, int c) {
    CImageView& view = *frame.imageView();
    const QImage shown =
        view.renderCache().picture(frame.document(), view.settings(), QRect(0, 0, kWidth, kHeight));
    return shown.pixel(32 * c + 16, 16);
}

// Whether the view on screen shows a pixel of this colour.
bool viewShows(CMainFrame& frame, QRgb colour) {
    const QImage shown = frame.imageView()->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if (shown.pixel(x, y) == colour) return true;
    return false;
}

void useBrightObjects(CQuadrelDoc& doc) {
    AnalysisSettings settings = doc.settings();
    settings.objectType = 1;
    settings.cleaning.minimumSize = 20;
    doc.setSettings(settings);
}

} // namespace

class PlanesTest : public QObject {
    Q_OBJECT
    Sandbox m_box;

private Q_SLOTS:
    void compositeShowsTheChannelsInColoursAndLeavesTheAnalysis();
    void documentRemembersItsPageAndChannel();
    void planeLinesOfTheSettingsItem();
};

void PlanesTest::compositeShowsTheChannelsInColoursAndLeavesTheAnalysis() {
    const QString path = m_box.path("channels.tif");
    writeChannels(path, 2);
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1000, 700);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    useBrightObjects(doc);
    ui.planeChoice = ImageChoice{0, 0};
    QVERIFY(frame.openFile(path));
    QCOMPARE(doc.GetCells()->size(), size_t{1});
    PlaneBar& bar = *frame.planeBar();
    QVERIFY(bar.compositeAction()->isVisible());
    QVERIFY(!bar.compositeAction()->isChecked());
    // The analysed channel alone, in grey: its square white, the others' places dark.
    QCOMPARE(squareColour(frame, 0), qRgb(255, 255, 255));
    QCOMPARE(qRed(squareColour(frame, 1)), 0);

    const QByteArray before = tables(frame);
    const BitmapPtr picture = doc.GetImage(kSlotSource);
    const BitmapPtr labels = doc.GetImage(kSlotLabels);
    bar.compositeAction()->trigger();
    QVERIFY(frame.imageView()->composite().enabled());
    for (int c = 0; c < 3; ++c) QTRY_VERIFY(bar.channelButton(c)->isVisible());
    QVERIFY(!bar.channelButton(3)->isVisible()); // three channels
    // Channel 1 blue, 2 green, 3 red; the background dark.
    QCOMPARE(squareColour(frame, 0), qRgb(0, 0, 255));
    QCOMPARE(squareColour(frame, 1), qRgb(0, 255, 0));
    QCOMPARE(squareColour(frame, 2), qRgb(255, 0, 0));
    QCOMPARE(frame.imageView()->renderCache().picture(doc, frame.imageView()->settings(), QRect(0, 0, 2, 2)).pixel(0, 0),
             qRgb(0, 0, 0));
    // The analysis and its tables are untouched: no step, nothing to save.
    QCOMPARE(tables(frame), before);
    QCOMPARE(doc.GetImage(kSlotSource), picture);
    QCOMPARE(doc.GetImage(kSlotLabels), labels);
    QVERIFY(!frame.isModified());
    QVERIFY(!frame.undoStack().canUndo());

    QVERIFY(viewShows(frame, qRgb(0, 255, 0)));
    QVERIFY(viewShows(frame, qRgb(0, 0, 255)));
    // A channel switched off, on screen too; another through a range of its own (the square at half its colour).
    bar.channelButton(0)->click();
    QCOMPARE(squareColour(frame, 0), qRgb(0, 0, 0));
    QVERIFY(!viewShows(frame, qRgb(0, 0, 255)));
    QVERIFY(viewShows(frame, qRgb(0, 255, 0)));
    frame.imageView()->composite().setRange(1, DisplayRange{0, 20000});
    QCOMPARE(qRgb(qRed(squareColour(frame, 1)), 0, qBlue(squareColour(frame, 1))), qRgb(0, 0, 0));
    QVERIFY(std::abs(qGreen(squareColour(frame, 1)) - 128) <= 1);
    // The analysed channel follows the Display panel's range, the document's.
    bar.channelButton(0)->click();
    frame.displayPanel()->setRange(0, 20000);
    QCOMPARE(qRed(squareColour(frame, 0)), 0);
    QVERIFY(std::abs(qBlue(squareColour(frame, 0)) - 128) <= 1);

    // Another page: the composite reads it, keeping what the user chose; the analysis is of that page.
    bar.channelButton(2)->click();
    bar.pageBox()->setValue(2);
    QTRY_COMPARE(doc.GetPictureOrigin().page, 1);
    QVERIFY(bar.compositeAction()->isChecked());
    QCOMPARE(qRed(squareColour(frame, 2)), 0); // still hidden
    QCOMPARE(squareColour(frame, 1), qRgb(0, 255, 0)); // 20000 at its own range
    QCOMPARE(qBlue(squareColour(frame, 0)), 255);
    QVERIFY(viewShows(frame, qRgb(0, 255, 0)));
    QCOMPARE(doc.GetCells()->size(), size_t{1});

    // Off: the analysed channel in grey again, the tables as the analysis of the page made them.
    const QByteArray page2 = tables(frame);
    bar.compositeAction()->trigger();
    QVERIFY(!frame.imageView()->composite().enabled());
    QTRY_VERIFY(!bar.channelButton(0)->isVisible());
    QVERIFY(!viewShows(frame, qRgb(0, 255, 0)));
    QCOMPARE(qRed(squareColour(frame, 0)), qBlue(squareColour(frame, 0)));
    QCOMPARE(tables(frame), page2);

    // Not offered for a picture of one channel.
    const QString grey = m_box.samplePicture();
    QVERIFY(frame.openFile(grey));
    QVERIFY(!bar.compositeAction()->isVisible());
}

void PlanesTest::documentRemembersItsPageAndChannel() {
    const QString path = m_box.path("remembered.tif");
    writeChannels(path, 2);
    const QString saved = m_box.path("remembered.ddm");
    size_t cells = 0;
    {
        CQuadrelDoc doc;
        FakeUi ui;
        CMainFrame frame(doc, &ui);
        useBrightObjects(doc);
        ui.planeChoice = ImageChoice{1, 2}; // page 2, channel 3
        QVERIFY(frame.openFile(path));
        cells = doc.GetCells()->size();
        QCOMPARE(cells, size_t{1});
        ui.savePaths.push_back(saved.toStdString());
        frame.registry().action(cmd::FileSaveAs)->trigger();
        QVERIFY(QFile::exists(saved));
    }
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1000, 700);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QVERIFY(frame.openFile(saved));
    QCOMPARE(doc.GetCells()->size(), cells);
    const CQuadrelDoc::PictureOrigin& o = doc.GetPictureOrigin();
    QCOMPARE(o.page, 1);
    QCOMPARE(o.pages, 2);
    QCOMPARE(o.channel, 2);
    QCOMPARE(o.channels, 3);
    QVERIFY2(frame.windowTitle().contains("page 2/2, channel 3/3"), qPrintable(frame.windowTitle()));
    // The bar says which page and channel, and that the document holds no other.
    PlaneBar& bar = *frame.planeBar();
    QVERIFY(bar.isVisible());
    QVERIFY(!bar.movable());
    QCOMPARE(bar.pageBox()->value(), 2);
    QCOMPARE(bar.channelBox()->currentIndex(), 2);
    QVERIFY(!bar.pageSlider()->isEnabled());
    QVERIFY(!bar.channelBox()->isEnabled());
    QVERIFY(!frame.registry().action(cmd::NextPage)->isEnabled());
    QVERIFY(!frame.registry().action(cmd::PreviousPage)->isEnabled());
    QVERIFY(!bar.compositeAction()->isVisible());
    QVERIFY(!frame.openPlane(0, 2));

    // Changed and saved again in place, the document keeps them.
    doc.AddClass(TCellIdList("kept"));
    frame.registry().action(cmd::FileSave)->trigger();
    QVERIFY(!frame.isModified());
    {
        CQuadrelDoc again;
        FakeUi ui2;
        CMainFrame frame2(again, &ui2);
        QVERIFY(frame2.openFile(saved));
        QCOMPARE(again.GetPictureOrigin().page, 1);
        QCOMPARE(again.GetPictureOrigin().channel, 2);
    }

    // A document of a picture of one page and channel names neither, and opens as such documents did.
    const QString plain = m_box.path("plain.ddm");
    {
        CQuadrelDoc doc2;
        FakeUi ui2;
        CMainFrame frame2(doc2, &ui2);
        QVERIFY(frame2.openFile(m_box.samplePicture()));
        ui2.savePaths.push_back(plain.toStdString());
        frame2.registry().action(cmd::FileSaveAs)->trigger();
        QVERIFY(QFile::exists(plain));
    }
    QVERIFY(frame.openFile(plain));
    QCOMPARE(doc.GetPictureOrigin().pages, 1);
    QCOMPARE(doc.GetPictureOrigin().channel, -1);
    QVERIFY(bar.isHidden());
    QVERIFY(!frame.windowTitle().contains("page"));
}

void PlanesTest::planeLinesOfTheSettingsItem() {
    // Readers that know only the cleaning settings read the same settings with the new lines in the item.
    CleaningSettings s;
    s.minimumSize = 31;
    s.removeBorder = true;
    s.borderSize = 3;
    const std::string withPlane = settingsText(s) + planeSettingsText(DdmPlane{2, 5, 1, 3}) + kUncalibratedLine;
    const CleaningSettings back = settingsFromText(withPlane);
    QCOMPARE(back.minimumSize, 31.0);
    QVERIFY(back.removeBorder);
    QCOMPARE(back.borderSize, 3);
    QVERIFY(!calibratedFromSettingsText(withPlane));
    QVERIFY(planeFromSettingsText(withPlane) == (DdmPlane{2, 5, 1, 3}));

    struct Case {
        const char* text;
        std::optional<DdmPlane> plane;
    };
    const Case cases[] = {
        {"MinimumSize=9\nRemoveBorder=0\nBorderSize=1\n", std::nullopt}, // an older document
        {"Page=0\nPages=4\n", DdmPlane{0, 4, -1, 1}},                      // a stack of colour pictures
        {"Page=3\nPages=4\nChannel=0\nChannels=2", DdmPlane{3, 4, 0, 2}}, // no final newline
        {"Page=4\nPages=4\n", std::nullopt},                               // past the last page
        {"Page=-1\nPages=4\n", std::nullopt},
        {"Page=0\nPages=0\n", std::nullopt},
        {"Page=0\n", std::nullopt},
        {"Page=0\nPages=2\nChannel=2\nChannels=2\n", std::nullopt},
        {"Page=0\nPages=2\nChannel=1\n", std::nullopt},
        {"Page=1x\nPages=2\n", std::nullopt},
        {"Page=0\nPages=99999999999999999999\n", std::nullopt},
        {"Page=0\nPages=2000000\n", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<DdmPlane> got = planeFromSettingsText(c.text);
        QVERIFY2(got == c.plane, c.text);
        if (c.plane) QVERIFY2(planeFromSettingsText(planeSettingsText(*c.plane)) == c.plane, c.text);
    }
}

QTEST_MAIN(PlanesTest)
#include "planes_test.moc"
