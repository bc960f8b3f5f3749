// SPDX-License-Identifier: BSD-3-Clause
// The main window through a day of many images: each case stands for a fault met when one picture follows
// another (tables that lag behind the picture, contrast and zoom and status texts carried over, settings
// that follow the user unseen, proposals that ignore where the picture is, plots that cannot say why they
// are empty, cell commands only one panel offers, a log written only at exit).
#include "core/feature_catalog.h"
#include "core/image.h"
#include "document/profile.h"
#include "document/quadrel_doc.h"
#include "grids/class_grid.h"
#include "grids/csv_export.h"
#include "grids/feature_grid.h"
#include "grids/grid_model.h"
#include "properties/property_grid_view.h"
#include "commands/action_registry.h"
#include "shell/display_panel.h"
#include "shell/image_view.h"
#include "shell/logging.h"
#include "shell/main_frame.h"
#include "shell/plane_bar.h"
#include "shell/plane_chooser.h"
#include "shell/plots_panel.h"
#include "shell/qt_fixture.h"
#include "shell/stack_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <spdlog/spdlog.h>
#include <tiffio.h>

#include <cmath>

using namespace quadrel;
using namespace quadrel::test;

namespace {

// A picture of `w` x `h` pixels made of the bundled sample's top left corner.
QString smallPicture(const Sandbox& box, const QString& name, int w, int h) {
    const QString path = box.path(name);
    if (!QFile::exists(path)) QImage(box.samplePicture()).copy(0, 0, w, h).save(path, "PNG");
    return path;
}

// A 16-bit picture: bright discs on a dim, sloping background, samples from 100 to about 3000.
QString deepPicture(const Sandbox& box) {
    const QString path = box.path("deep16.tif");
    if (QFile::exists(path)) return path;
    TIFF* tif = TIFFOpen(path.toLocal8Bit().constData(), "w");
    if (!tif) return {};
    const int w = 160, h = 120;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    std::vector<uint16_t> row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int cx = (x / 40) * 40 + 20, cy = (y / 40) * 40 + 20;
            const bool inDisc = (x - cx) * (x - cx) + (y - cy) * (y - cy) < 12 * 12;
            row[static_cast<size_t>(x)] = static_cast<uint16_t>(100 + x + y + (inDisc ? 2500 + 3 * x : 0));
        }
        TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0);
    }
    TIFFClose(tif);
    return path;
}

// Answers the page and channel chooser (1-based) when the opening in the background asks.
void answerChooser(int page, int channel) {
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [=] {
        auto* chooser = qobject_cast<CPlaneChooser*>(QApplication::activeModalWidget());
        if (!chooser) return;
        poll->stop();
        poll->deleteLater();
        chooser->pageBox()->setValue(page);
        chooser->channelBox()->setValue(channel);
        chooser->accept();
    });
    poll->start();
}

// Clicks the button of the next message box that asks a question.
void answerNextQuestion(QMessageBox::StandardButton button) {
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->button(button)) return;
        poll->stop();
        poll->deleteLater();
        box->button(button)->click();
    });
    poll->start();
}

// Closes the message boxes the window shows without waiting (warnings of a step).
void closeMessageBoxes() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->close();
}

// Opens a context menu by `open` and returns its entries (submenus by their title, disabled ones in
// parentheses) and the texts of the submenu's actions, then closes it.
QStringList menuOf(const std::function<void()>& open, QStringList* submenu = nullptr) {
    QStringList texts;
    QTimer::singleShot(0, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : menu->actions()) {
                if (a->isSeparator()) continue;
                texts << (a->isEnabled() ? a->text() : "(" + a->text() + ")");
                if (submenu && a->menu())
                    for (QAction* s : a->menu()->actions())
                        *submenu << s->text();
            }
            menu->close();
        }
    });
    open();
    QCoreApplication::processEvents();
    return texts;
}

// The rows of a CSV table below its header, as numbers.
std::vector<std::vector<double>> csvNumbers(const QByteArray& csv) {
    std::vector<std::vector<double>> rows;
    const QList<QByteArray> lines = csv.trimmed().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        std::vector<double> row;
        for (const QByteArray& field : lines[i].split(',')) row.push_back(field.toDouble());
        rows.push_back(std::move(row));
    }
    return rows;
}

// The values of one feature column of the feature grid, by the feature's identifier.
std::vector<double> gridColumn(const CFeatureGridView& grid, int featureId) {
    const GridTable& t = grid.table();
    std::vector<double> out;
    for (int c = 0; c < t.columns; ++c)
        if (t.columnHeaders[static_cast<size_t>(c)].lparam == featureId)
            for (int r = 0; r < t.rows; ++r) out.push_back(t.at(r, c).value.toDouble());
    return out;
}

} // namespace

class ManyImagesTest : public QObject {
    Q_OBJECT
    Sandbox m_box;

private Q_SLOTS:
    void gaussianFilterMeasuresTheFilteredPicture();
    void reopenedDeepDocumentShowsOneContrast();
    void eachStepSaysItsOwnMessage();
    void newPictureIsShownWholeAndTheZoomSaysTheScale();
    void settingsInForceAreShownAndReset();
    void saveAsProposesThePicturesFolder();
    void plotTicksAreRoundNumbers_data();
    void plotTicksAreRoundNumbers();
    void plotsSayWhyTheyAreEmptyAndNameTheirUnits();
    void imageViewMenuActsOnTheCellsThere();
    void complementOfOneClassIsTakenInAllCells();
    void logRecordsReachTheFileAsTheyAreWritten();
    void recentFileStaysWhenItsOpeningIsCancelled();
    void pagesAndChannelsWithoutReopening();
    void measureAllPagesGivesTheTableOfTheCommandLine();
};

void ManyImagesTest::gaussianFilterMeasuresTheFilteredPicture() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    const QString picture = m_box.samplePicture();
    QVERIFY(frame.openFile(picture));
    // The sum of the grey levels shows the picture change plainly.
    FeatureList features = *doc.GetFeatures();
    features[features.empty() ? 0 : features.rbegin()->first + 1] = TFeature(4);
    doc.SetFeatures(features);
    CFeatureGridView& grid = *frame.featureGrid();
    const std::vector<double> before = gridColumn(grid, 4);
    QVERIFY(!before.empty());

    // The filter changes the picture: the table follows at once, as F5 would make it.
    frame.registry().action(cmd::GaussianFilter)->trigger();
    const QByteArray filtered = csvBytes(grid.table());
    QVERIFY(gridColumn(grid, 4) != before);
    QVERIFY2(frame.statusBar()->currentMessage().contains("measured the cells again"),
             qPrintable(frame.statusBar()->currentMessage()));
    frame.registry().action(cmd::GetObjectFeatures)->trigger();
    QCOMPARE(csvBytes(grid.table()), filtered);

    // Filter, then threshold the filtered picture: quadrel-cli --gaussian gives the same table.
    frame.registry().action(cmd::AutomaticThreshold)->trigger();
    QStringList names;
    for (const auto& [position, feature] : *doc.GetFeatures())
        names << QString::fromStdString(featureName(feature));
    QProcess cli;
    cli.start(QUADREL_CLI, {"measure", "--gaussian", QString::number(doc.settings().gaussianSize), "-f",
                            names.join(','), picture});
    QVERIFY(cli.waitForFinished(60000));
    QCOMPARE(cli.exitCode(), 0);
    const auto fromCli = csvNumbers(cli.readAllStandardOutput());
    const auto fromDesktop = csvNumbers(csvBytes(grid.table()));
    QVERIFY(!fromDesktop.empty());
    QCOMPARE(fromDesktop.size(), fromCli.size());
    // The same single-precision values, whichever number of digits each prints them with.
    for (size_t r = 0; r < fromCli.size(); ++r) {
        QCOMPARE(fromDesktop[r].size(), fromCli[r].size());
        QCOMPARE(fromDesktop[r][0], fromCli[r][0]); // the cell's Id
        for (size_t c = 1; c < fromCli[r].size(); ++c)
            QCOMPARE(static_cast<float>(fromDesktop[r][c]), static_cast<float>(fromCli[r][c]));
    }
}

void ManyImagesTest::reopenedDeepDocumentShowsOneContrast() {
    const QString picture = deepPicture(m_box);
    QVERIFY(!picture.isEmpty());
    const QString saved = m_box.path("deep16.ddm");
    {
        CQuadrelDoc doc;
        FakeUi ui;
        CMainFrame frame(doc, &ui);
        QVERIFY(frame.openFile(picture));
        QVERIFY(doc.GetNativePlane());
        // The maximum brought down to 400, as a user brings out the dim background.
        frame.displayPanel()->setRange(doc.GetDisplayRange().low, 400);
        QCOMPARE(doc.GetDisplayRange().high, 400.0);
        ui.savePaths.push_back(saved.toStdString());
        frame.registry().action(cmd::FileSaveAs)->trigger();
        QVERIFY(QFile::exists(saved));
    }
    // Reopened in a new window: the panel and the screen show the same range, the one saved.
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    QVERIFY(frame.openFile(saved));
    const NativePlanePtr plane = doc.GetNativePlane();
    QVERIFY(plane);
    DisplayPanel& panel = *frame.displayPanel();
    const DisplayRange shownRange{panel.minimumBox()->value(), panel.maximumBox()->value()};
    QCOMPARE(shownRange.high, 400.0);
    QCOMPARE(doc.GetDisplayRange().low, shownRange.low);
    QCOMPARE(doc.GetDisplayRange().high, shownRange.high);
    const BitmapPtr drawn = doc.GetImage(kSlotSource);
    const BitmapPtr expected = displayPicture(*plane, shownRange);
    QCOMPARE(drawn->width(), expected->width());
    for (int y = 0; y < drawn->height(); ++y)
        for (int x = 0; x < drawn->width(); ++x) {
            uint32_t shown = 0, wanted = 0;
            drawn->getPixel(x, y, shown);
            expected->getPixel(x, y, wanted);
            QCOMPARE(shown & 0xFFFFFFu, wanted & 0xFFFFFFu);
        }
}

void ManyImagesTest::eachStepSaysItsOwnMessage() {
    // The program's own message boxes and status notes, as the user meets them.
    CQuadrelDoc doc;
    CMainFrame frame(doc);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    QVERIFY(frame.statusBar()->currentMessage().contains("Automatic threshold"));
    frame.registry().action(cmd::SplitTouchingCells)->trigger();
    const QString split = frame.statusBar()->currentMessage();
    QVERIFY2(split.contains("Split") || split.contains("splitting"), qPrintable(split));
    QVERIFY2(!split.contains("Automatic threshold"), qPrintable(split));
    // The next step says what it did, not what the split did.
    frame.registry().action(cmd::FillHoles)->trigger();
    QVERIFY2(!frame.statusBar()->currentMessage().contains("touching"), qPrintable(frame.statusBar()->currentMessage()));
    frame.registry().action(cmd::SplitTouchingCells)->trigger();
    // Another file starts afresh (its unsaved changes discarded).
    answerNextQuestion(QMessageBox::No);
    QVERIFY(frame.openFile(smallPicture(m_box, "other.png", 300, 280)));
    const QString opened = frame.statusBar()->currentMessage();
    QVERIFY2(opened.contains("Automatic threshold") && !opened.contains("touching"), qPrintable(opened));
    closeMessageBoxes();
}

void ManyImagesTest::newPictureIsShownWholeAndTheZoomSaysTheScale() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1100, 800);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    CImageView& view = *frame.imageView();
    const QSize client = view.viewport()->size();

    // Larger than the view: fitted to it, and the label says the scale drawn.
    const QString big = m_box.path("big.png");
    QImage(m_box.samplePicture()).scaled(1536, 1536).save(big, "PNG");
    QVERIFY(client.height() < 1536 && client.width() < 1536);
    QVERIFY(frame.openFile(big));
    QVERIFY(doc.fitToWindow());
    QVERIFY(view.displayRect().width() <= client.width() && view.displayRect().height() <= client.height());
    QVERIFY(view.zoom() < 1);
    QVERIFY2(frame.zoomLabel()->text().contains(QString::number(std::round(view.zoom() * 1000) / 10)),
             qPrintable(frame.zoomLabel()->text()));
    // Zoomed far out on it; the next, small picture opens at 1:1, not as a speck.
    view.setZoom(1.0 / 8, QPointF(0, 0));
    QCOMPARE(frame.zoomLabel()->text(), QString("Zoom 12.5 %"));
    ui.answers = {UiServices::Answer::No};
    QVERIFY(frame.openFile(smallPicture(m_box, "speck.png", 57, 61)));
    QVERIFY(!doc.fitToWindow());
    QCOMPARE(view.zoom(), 1.0);
    QCOMPARE(view.displayRect(), QRect(0, 0, 57, 61));
    QCOMPARE(frame.zoomLabel()->text(), QString("Zoom 100 %"));

    // "Fit to window" on the small picture enlarges it, and the label says by how much.
    frame.registry().action(cmd::FitToWindow)->trigger();
    QVERIFY(doc.fitToWindow());
    const double fitted = view.zoom();
    QVERIFY(fitted > 1.5);
    const QString label = frame.zoomLabel()->text();
    QVERIFY2(label.contains(QString::number(std::round(fitted * 1000) / 10)) && !label.contains("Zoom 100 %"),
             qPrintable(label));
    // A resize in the fit changes the scale drawn, and the label with it.
    frame.resize(900, 700);
    QApplication::processEvents();
    QVERIFY(view.zoom() != fitted);
    QVERIFY2(frame.zoomLabel()->text().contains(QString::number(std::round(view.zoom() * 1000) / 10)),
             qPrintable(frame.zoomLabel()->text()));
}

void ManyImagesTest::settingsInForceAreShownAndReset() {
    // The last session left a minimum size and border removal behind.
    {
        CProfile p("Properties");
        p.writeDouble("ObjectSize", 300);
        p.writeInt("ThrowBorderObject", 1);
    }
    CQuadrelDoc doc;
    doc.ReadProperties();
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    const size_t fewer = doc.GetCells()->size();
    // Said where the user looks when the picture opens: the status bar and the line above the properties.
    const QString said = frame.statusBar()->currentMessage();
    QVERIFY2(said.contains("Minimum Size 300") && said.contains("Remove border on") && said.contains("Reset to Defaults"),
             qPrintable(said));
    QVERIFY2(frame.settingsLine()->text().contains("Minimum Size 300"), qPrintable(frame.settingsLine()->text()));
    QAction* reset = frame.registry().action(cmd::ResetSettings);
    QVERIFY(reset->isEnabled());

    // Reset: the defaults, measured again at once; the measure unit is the user's and stays.
    {
        AnalysisSettings s = doc.settings();
        s.unitType = 2;
        doc.setSettings(s);
    }
    reset->trigger();
    AnalysisSettings expected;
    expected.unitType = 2;
    QVERIFY(doc.settings() == expected);
    QVERIFY(doc.GetCells()->size() > fewer);
    QVERIFY2(frame.settingsLine()->text().contains("the defaults"), qPrintable(frame.settingsLine()->text()));
    QVERIFY(!reset->isEnabled());
    QVERIFY(frame.undoStack().canUndo());
    // Kept for the next session, and the next picture opens without a word about settings.
    frame.registry().action(cmd::EditUndo)->trigger();
    QCOMPARE(doc.settings().cleaning.minimumSize, 300.0);
    frame.registry().action(cmd::EditRedo)->trigger();
    doc.WriteProperties();
    CQuadrelDoc next;
    next.ReadProperties();
    QVERIFY(next.settings() == expected);
    ui.answers = {UiServices::Answer::No};
    QVERIFY(frame.openFile(smallPicture(m_box, "plain.png", 200, 200)));
    QVERIFY(!frame.statusBar()->currentMessage().contains("Settings in force"));
    AnalysisSettings plain;
    plain.unitType = 0;
    doc.setSettings(plain);
    doc.WriteProperties();
}

void ManyImagesTest::saveAsProposesThePicturesFolder() {
    // The folder of the last file dialog is elsewhere; the picture comes from the command line, relative.
    QDir().mkpath(m_box.path("elsewhere"));
    QDir().mkpath(m_box.path("pictures"));
    CProfile("Path").writeString("InitialDir", m_box.path("elsewhere").toStdString());
    smallPicture(m_box, "pictures/field 3.png", 120, 100);
    const QString before = QDir::currentPath();
    QDir::setCurrent(m_box.path("."));
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    const bool opened = frame.openFile("pictures/field 3.png");
    QDir::setCurrent(before);
    QVERIFY(opened);
    frame.registry().action(cmd::FileSaveAs)->trigger(); // cancelled
    QCOMPARE(QString::fromStdString(ui.lastSaveProposal), QDir::cleanPath(m_box.path("pictures/field 3.ddm")));
    // Saved elsewhere, the document's own folder is proposed next time.
    ui.savePaths.push_back(m_box.path("elsewhere/kept.ddm").toStdString());
    frame.registry().action(cmd::FileSaveAs)->trigger();
    frame.registry().action(cmd::FileSaveAs)->trigger();
    QCOMPARE(QString::fromStdString(ui.lastSaveProposal), QDir::cleanPath(m_box.path("elsewhere/kept.ddm")));
}

void ManyImagesTest::plotTicksAreRoundNumbers_data() {
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("high");
    QTest::addColumn<int>("most");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<QString>("ticks");
    QTest::newRow("areas") << 37.0 << 1913.0 << 6 << false << "500 1000 1500";
    QTest::newRow("from zero") << 0.0 << 10.0 << 6 << false << "0 2 4 6 8 10";
    QTest::newRow("tenths") << 0.03 << 0.97 << 6 << false << "0.2 0.4 0.6 0.8";
    QTest::newRow("no float dust") << 0.1 << 0.7 << 7 << false << "0.1 0.2 0.3 0.4 0.5 0.6 0.7";
    QTest::newRow("negative") << -7.5 << 12.0 << 5 << false << "-5 0 5 10";
    QTest::newRow("counts") << 0.0 << 3.0 << 10 << true << "0 1 2 3";
    QTest::newRow("large") << 1.2e6 << 4.9e6 << 5 << false << "2e+06 3e+06 4e+06";
    QTest::newRow("one value") << 5.0 << 5.0 << 5 << false << "5";
}

void ManyImagesTest::plotTicksAreRoundNumbers() {
    QFETCH(double, low);
    QFETCH(double, high);
    QFETCH(int, most);
    QFETCH(bool, whole);
    QFETCH(QString, ticks);
    const std::vector<double> t = niceTicks(low, high, most, whole);
    QVERIFY(static_cast<int>(t.size()) <= most);
    const double step = t.size() > 1 ? t[1] - t[0] : 0;
    QStringList labels;
    for (double v : t) {
        QVERIFY(v >= low - 1e-9 && v <= high + 1e-9);
        labels << tickLabel(v, step);
    }
    QCOMPARE(labels.join(' '), ticks);
}

void ManyImagesTest::plotsSayWhyTheyAreEmptyAndNameTheirUnits() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    PlotsPanel& plots = *frame.plotsPanel();
    QVERIFY(plots.emptyText().contains("open an image"));
    QVERIFY(frame.openFile(m_box.samplePicture()));
    QVERIFY(plots.emptyText().isEmpty());
    // An empty class is not a missing threshold.
    doc.AddClass(TCellIdList("nobody"));
    doc.SetActiveClasses({"nobody"});
    QVERIFY2(plots.emptyText().contains("nobody") && !plots.emptyText().contains("threshold"),
             qPrintable(plots.emptyText()));
    doc.SetActiveClasses({kInsideROI});

    // The axes are titled with the feature's unit, in the document's measure unit.
    const FeatureEntry* area = findFeature(2);
    const QString unit = QString::fromStdString(featureUnit(*area, measureUnitName(doc.settings().unitType)));
    QCOMPARE(plots.axisTitle(2), "Area (" + unit + ")");
    QCOMPARE(plots.axisTitle(13), QString("Eccentricity")); // a ratio has no unit
    AnalysisSettings s = doc.settings();
    s.unitType = 2;
    doc.setSettings(s);
    doc.OnPropertyChanged(16);
    QCOMPARE(plots.axisTitle(17), QString("FeretMax (\u00b5m)"));

    // Exported, the plot carries the titles and more ticks than its two ends.
    plots.setKind(PlotData::Kind::Scatter);
    plots.setFeatures(2, 17);
    QString error;
    const QString svg = m_box.path("plot.svg");
    QVERIFY2(plots.exportPlot(svg, error), qPrintable(error));
    QFile f(svg);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(f.readAll());
    QVERIFY(text.contains(plots.axisTitle(2).toHtmlEscaped()));
    QVERIFY(text.contains(plots.axisTitle(17).toHtmlEscaped()));
    double lo = 1e300, hi = -1e300;
    for (double v : plots.data().x) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    int shown = 0;
    const std::vector<double> ticks = niceTicks(lo, hi, 6);
    for (double t : ticks) shown += text.contains(">" + tickLabel(t, ticks[1] - ticks[0]) + "<");
    QVERIFY2(shown >= 3, qPrintable(QString::number(shown)));
}

void ManyImagesTest::imageViewMenuActsOnTheCellsThere() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1300, 900);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QVERIFY(frame.openFile(m_box.samplePicture()));
    CImageView& view = *frame.imageView();
    view.setZoom(1.0, QPointF(0, 0));
    // Two cells near the top of the picture, by their first pixels.
    const BitmapPtr labels = doc.GetImage(kSlotLabels);
    std::vector<std::pair<uint32_t, QPoint>> cells;
    for (int y = 0; y < labels->height() && cells.size() < 2; ++y)
        for (int x = 0; x < labels->width() && cells.size() < 2; ++x) {
            const uint32_t v = labels->row32(y)[x];
            if (v != 0 && doc.GetCells()->find(v) && (cells.empty() || cells[0].first != v)) cells.push_back({v, {x, y}});
        }
    QCOMPARE(cells.size(), size_t(2));
    auto rightClick = [&](const QPoint& pixel, QStringList* submenu = nullptr) {
        const QPoint at = view.viewportPointOf(pixel);
        return menuOf(
            [&] {
                QContextMenuEvent e(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
                QApplication::sendEvent(view.viewport(), &e);
            },
            submenu);
    };

    // A right click on a cell selects it and offers the cell commands; the classes of the user to add to.
    TCellIdList mine("mine");
    mine.add(cells[1].first);
    doc.AddClass(mine);
    QStringList classes;
    const QStringList menu = rightClick(cells[0].second, &classes);
    for (const char* entry : {"New Class", "Add to Class", "Split Cell", "Merge Cell", "Delete Cells"})
        QVERIFY2(menu.contains(entry), qPrintable(menu.join('|') + " lacks " + entry));
    QCOMPARE(classes, QStringList{"mine"});
    QCOMPARE(doc.GetSelection()->size(), size_t(1));
    QVERIFY(doc.GetSelection()->contains(cells[0].first));

    // Add to class: the selected cell joins "mine".
    QAction* addToMine = nullptr;
    QTimer::singleShot(0, [&] {
        if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : m->actions())
                if (a->menu())
                    for (QAction* s : a->menu()->actions())
                        if (s->text() == "mine") addToMine = s;
            if (addToMine) addToMine->trigger();
            m->close();
        }
    });
    {
        const QPoint at = view.viewportPointOf(cells[0].second);
        QContextMenuEvent e(QContextMenuEvent::Mouse, at, view.viewport()->mapToGlobal(at));
        QApplication::sendEvent(view.viewport(), &e);
    }
    QCoreApplication::processEvents();
    QVERIFY(addToMine);
    QCOMPARE(doc.FindClass("mine")->size(), size_t(2));

    // A right click inside a selection of two keeps both.
    TCellIdList both("");
    both.add(cells[0].first);
    both.add(cells[1].first);
    doc.SetSelection(both, nullptr);
    rightClick(cells[1].second);
    QCOMPARE(doc.GetSelection()->size(), size_t(2));

    // Delete Cells: their pixels become background, the others keep their numbers and classes.
    const size_t before = doc.GetCells()->size();
    TCellIdList one("");
    one.add(cells[0].first);
    doc.SetSelection(one, nullptr);
    frame.refresh();
    QVERIFY(frame.registry().action(cmd::DeleteCells)->isEnabled());
    frame.registry().action(cmd::DeleteCells)->trigger();
    QCOMPARE(doc.GetCells()->size(), before - 1);
    QVERIFY(!doc.GetCells()->find(cells[0].first));
    QVERIFY(doc.GetCells()->find(cells[1].first));
    const BitmapPtr after = doc.GetImage(kSlotLabels);
    QCOMPARE(after->row32(cells[0].second.y())[cells[0].second.x()], 0u);
    QCOMPARE(doc.FindClass("mine")->size(), size_t(1));
    QVERIFY2(frame.statusBar()->currentMessage().contains("Deleted 1 cell"), qPrintable(frame.statusBar()->currentMessage()));
    // One step of the history: undo brings the cell back.
    frame.registry().action(cmd::EditUndo)->trigger();
    QCOMPARE(doc.GetCells()->size(), before);
}

void ManyImagesTest::complementOfOneClassIsTakenInAllCells() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    const auto all = doc.FindClass(kAllCells)->ids();
    TCellIdList few("few");
    few.add(all[0]);
    few.add(all[3]);
    doc.AddClass(few);
    doc.SetActiveClasses({"few"});
    CClassGridView& grid = *frame.classGrid();
    QCOMPARE(grid.selectedNames(), QStringList{"few"});
    frame.refresh();
    QAction* complement = frame.registry().action(gridCommand(kClassGrid, cmd::Complement));
    QVERIFY(complement->isEnabled());
    complement->trigger();
    const auto made = doc.FindClass("_complement_");
    QVERIFY(made);
    QCOMPARE(made->size(), all.size() - 2);
    QVERIFY(!made->contains(all[0].label) && !made->contains(all[3].label) && made->contains(all[1].label));
}

void ManyImagesTest::logRecordsReachTheFileAsTheyAreWritten() {
    std::string error;
    QVERIFY2(setupLogging(error), error.c_str());
    spdlog::info("a record before any crash");
    // Read while the program runs, without a flush or an exit.
    QFile log(QString::fromStdString(logFolder()) + "/quadrel.log");
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("a record before any crash"));
}

void ManyImagesTest::recentFileStaysWhenItsOpeningIsCancelled() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    const QString first = smallPicture(m_box, "recent-a.png", 200, 180);
    const QString second = smallPicture(m_box, "recent-b.png", 180, 200);
    QVERIFY(frame.openFile(first));
    QVERIFY(frame.openFile(second));
    QCOMPARE(frame.recentFiles().files().mid(0, 2), (QStringList{second, first}));
    auto* entry = frame.findChild<QAction*>("RecentFile2");
    QVERIFY(entry);
    // Unsaved changes, and Cancel at the question: the file stays in the list.
    doc.AddClass(TCellIdList("kept"));
    ui.answers = {UiServices::Answer::Cancel};
    entry->trigger();
    QCOMPARE(QString::fromStdString(doc.GetPathName()), second);
    QVERIFY(frame.recentFiles().files().contains(first));
    // A file that is gone leaves it.
    QVERIFY(QFile::remove(first));
    ui.answers = {UiServices::Answer::No};
    entry->trigger();
    QVERIFY(!frame.recentFiles().files().contains(first));
}

void ManyImagesTest::pagesAndChannelsWithoutReopening() {
    const QString path = m_box.path("stack.tif");
    writeStack(path, 4);
    CQuadrelDoc doc;
    CMainFrame frame(doc);
    frame.resize(1000, 700);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    {
        AnalysisSettings settings = doc.settings();
        settings.objectType = 1; // bright squares
        settings.cleaning.minimumSize = 20;
        doc.setSettings(settings);
    }
    PlaneBar& bar = *frame.planeBar();
    QVERIFY(bar.isHidden()); // nothing to move through yet
    answerChooser(1, 1);
    QVERIFY(frame.openFile(path));
    QCOMPARE(doc.GetCells()->size(), size_t{1});
    QVERIFY(bar.isVisible());
    QCOMPARE(bar.pageSlider()->maximum(), 4);
    QCOMPARE(bar.channelBox()->count(), 2);
    CImageView& view = *frame.imageView();
    view.setZoom(3.0, QPointF(0, 0));

    // The page box: page 3, analysed with the same settings; the zoom stays.
    bar.pageBox()->setValue(3);
    QTRY_COMPARE(doc.GetPictureOrigin().page, 2);
    QCOMPARE(doc.GetCells()->size(), size_t{3});
    QCOMPARE(doc.settings().cleaning.minimumSize, 20.0);
    QCOMPARE(view.zoom(), 3.0);
    QVERIFY2(frame.windowTitle().contains("page 3/4, channel 1/2"), qPrintable(frame.windowTitle()));
    QCOMPARE(bar.pageSlider()->value(), 3);
    QVERIFY(!frame.undoStack().canUndo());
    QVERIFY(!frame.isModified());

    // Page Down and Page Up on the picture.
    frame.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&frame));
    view.setFocus();
    QCOMPARE(QApplication::focusWidget(), &view);
    QTest::keyClick(&view, Qt::Key_PageDown);
    QCOMPARE(doc.GetPictureOrigin().page, 3);
    QCOMPARE(doc.GetCells()->size(), size_t{4});
    QVERIFY(!frame.registry().action(cmd::NextPage)->isEnabled()); // the last page
    QTest::keyClick(&view, Qt::Key_PageUp);
    QCOMPARE(doc.GetPictureOrigin().page, 2);
    QCOMPARE(bar.pageBox()->value(), 3);

    // The slider, and the channel: the second channel is flat, so it holds no cell.
    bar.pageSlider()->setValue(2);
    QTRY_COMPARE(doc.GetPictureOrigin().page, 1);
    QCOMPARE(doc.GetCells()->size(), size_t{2});
    bar.channelBox()->setCurrentIndex(1);
    QTRY_COMPARE(doc.GetPictureOrigin().channel, 1);
    QCOMPARE(doc.GetPictureOrigin().page, 1);
    QCOMPARE(doc.GetCells()->size(), size_t{0});
    QCOMPARE(view.zoom(), 3.0);

    // Unsaved changes are offered for saving first; Cancel keeps the page.
    bar.channelBox()->setCurrentIndex(0);
    QTRY_COMPARE(doc.GetPictureOrigin().channel, 0);
    doc.AddClass(TCellIdList("mine"));
    answerNextQuestion(QMessageBox::Cancel);
    QVERIFY(!frame.openPlane(0, 0));
    QCOMPARE(doc.GetPictureOrigin().page, 1);
    QCOMPARE(bar.pageBox()->value(), 2);
    QVERIFY(doc.FindClass("mine"));
    closeMessageBoxes();
}

void ManyImagesTest::measureAllPagesGivesTheTableOfTheCommandLine() {
    const QString path = m_box.path("stack-all.tif");
    writeStack(path, 4);
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    {
        AnalysisSettings settings = doc.settings();
        settings.objectType = 1;
        settings.cleaning.minimumSize = 20;
        doc.setSettings(settings);
    }
    // Opened on page 2 of channel 1.
    ui.planeChoice = ImageChoice{1, 0};
    QVERIFY(frame.openFile(path));
    QCOMPARE(doc.GetPictureOrigin().page, 1);
    QVERIFY(frame.registry().action(cmd::MeasureAllPages)->isEnabled());

    const QString csv = m_box.path("all-pages.csv");
    ui.savePaths.push_back(csv.toStdString());
    frame.registry().action(cmd::MeasureAllPages)->trigger();
    QCOMPARE(QString::fromStdString(ui.lastSaveProposal), m_box.path("stack-all-all-pages.csv"));
    QVERIFY(QFile::exists(csv));
    QCOMPARE(doc.GetPictureOrigin().page, 1); // back on the page that was open
    QVERIFY2(frame.statusBar()->currentMessage().contains("4 pages (10 cells)"),
             qPrintable(frame.statusBar()->currentMessage()));

    QFile f(csv);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray written = f.readAll();
    QVERIFY(written.startsWith("Id,Page,"));
    QStringList names;
    for (const auto& [position, feature] : *doc.GetFeatures())
        names << QString::fromStdString(featureName(feature));
    QProcess cli;
    cli.start(QUADREL_CLI, {"measure", "--page", "all", "--channel", "1", "--bright", "--min-size", "20", "-f",
                            names.join(','), path});
    QVERIFY(cli.waitForFinished(60000));
    QCOMPARE(cli.exitCode(), 0);
    const auto fromCli = csvNumbers(cli.readAllStandardOutput());
    const auto fromDesktop = csvNumbers(written);
    QCOMPARE(fromDesktop.size(), size_t{10});
    QCOMPARE(fromDesktop.size(), fromCli.size());
    for (size_t r = 0; r < fromCli.size(); ++r) {
        QCOMPARE(fromDesktop[r].size(), fromCli[r].size());
        QCOMPARE(fromDesktop[r][0], fromCli[r][0]); // Id
        QCOMPARE(fromDesktop[r][1], fromCli[r][1]); // Page
        for (size_t c = 2; c < fromCli[r].size(); ++c)
            QCOMPARE(static_cast<float>(fromDesktop[r][c]), static_cast<float>(fromCli[r][c]));
    }
}

QTEST_MAIN(ManyImagesTest)
#include "many_images_test.moc"
