// SPDX-License-Identifier: BSD-3-Clause
// The main window through a day of counting work: the files offered and proposed, unsaved changes, the
// grids' menus and selections, the active classes after opening, the status bar, and what a command may
// run on. Each case stands for a defect met in that work.
#include "core/image.h"
#include "core/threshold.h"
#include "document/profile.h"
#include "document/quadrel_doc.h"
#include "grids/class_grid.h"
#include "grids/feature_grid.h"
#include "grids/grid_model.h"
#include "grids/scientific_format.h"
#include "grids/statistic_grid.h"
#include "properties/property_grid_view.h"
#include "properties/property_items.h"
#include "shell/about_dialog.h"
#include "commands/action_registry.h"
#include "shell/favorites_panel.h"
#include "shell/file_filters.h"
#include "shell/image_view.h"
#include "shell/main_frame.h"
#include "shell/program_icon.h"
#include "shell/qt_fixture.h"
#include "shell/registration.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <set>

using namespace quadrel;
using namespace quadrel::test;

namespace {

// Runs `open`, which shows a modal menu, and returns the texts of the menu's actions (disabled ones in
// parentheses); the menu is closed at once. Empty when no menu opened.
QStringList menuOf(const std::function<void()>& open) {
    QStringList texts;
    QTimer::singleShot(0, [&] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* a : menu->actions())
                if (!a->isSeparator()) texts << (a->isEnabled() ? a->text() : "(" + a->text() + ")");
            menu->close();
        }
    });
    open();
    QCoreApplication::processEvents();
    return texts;
}

QPoint rowCenter(CGridView& grid, int row) {
    return grid.visualRect(grid.model().index(row, 0)).center();
}

int rowOf(const CGridView& grid, const QString& name) {
    for (int r = 0; r < grid.table().rows; ++r)
        if (grid.table().at(r, 0).value.toString() == name) return r;
    return -1;
}

// Receives the URLs the program hands to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }
};

bool matchesFilter(const QString& entry, const QString& fileName) {
    const QRegularExpression inParens(R"(\(([^)]*)\))");
    const QString patterns = inParens.match(entry).captured(1);
    for (const QString& p : patterns.split(' ', Qt::SkipEmptyParts))
        if (QRegularExpression(QRegularExpression::wildcardToRegularExpression(p)).match(fileName).hasMatch())
            return true;
    return false;
}

} // namespace

class WorkdayTest : public QObject {
    Q_OBJECT
    Sandbox m_box;

    // A second picture to open: the sample under another name.
    QString secondPicture() {
        const QString p = m_box.path("second.png");
        if (!QFile::exists(p)) QFile::copy(m_box.samplePicture(), p);
        return p;
    }

private Q_SLOTS:
    void openOffersEveryKindOfFile();
    void exportsAskWhereAndProposeTheImagesName();
    void unsavedChangesAreMarkedAndOffered();
    void rightClickKeepsTheSelectionAndKeyboardMenusOpen();
    void eachOpenMakesTheRegionsCellsActive();
    void removeCommandsSayWhatTheyDid();
    void favoritesOpenTheirFiles();
    void gridsReadAndSortWithTheSelection();
    void statusTextsAndCommandStates();
    void printTitleIconAndRegistration();
};

void WorkdayTest::openOffersEveryKindOfFile() {
    const QStringList entries = openFileFilter().split(";;");
    QVERIFY(entries.front().startsWith("All supported ("));
    QVERIFY(entries.size() >= 6);
    for (const QString& e : entries) {
        // Qt's choosers split patterns at blanks; a ";" would make one pattern that matches nothing.
        QVERIFY2(!e.contains(';'), qPrintable(e));
        QVERIFY2(QRegularExpression(R"(^[^()]+ \([^()]+\)$)").match(e).hasMatch(), qPrintable(e));
    }
    for (const char* name : {"a.ddm", "b.bmp", "c.png", "d.jpg", "e.jpeg", "f.tif", "g.tiff", "h.TIFF", "i.JPG",
                             "j.dat", "k.dib", "l.jfif"})
        QVERIFY2(matchesFilter(entries.front(), name), name);
    QVERIFY(!matchesFilter(entries.front(), "notes.txt"));
    QVERIFY(entries.filter(QRegularExpression("^TIFF")).size() == 1);
    QVERIFY(matchesFilter(entries.filter(QRegularExpression("^TIFF")).front(), "x.tiff"));

    // File › Open hands this filter to the chooser.
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.registry().action(cmd::FileOpen)->trigger();
    QCOMPARE(QString::fromStdString(ui.lastOpenFilter), openFileFilter());
}

void WorkdayTest::exportsAskWhereAndProposeTheImagesName() {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "open");
    CProfile("Path").writeString("ExportCSVDir", "");
    CProfile("Path").writeString("ExportExcelDir", "");
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    ActionRegistry& r = frame.registry();

    // CSV: "<image>-<table>.csv" beside the image at first (not "~/Documents" when that folder is missing).
    r.action(gridCommand(kFeatureGrid, cmd::ExportCsv))->trigger(); // cancelled
    QCOMPARE(QString::fromStdString(ui.lastSaveProposal), m_box.path("sample-Features.csv"));
    QDir().mkpath(m_box.path("exports"));
    ui.savePaths.push_back(m_box.path("exports/cells.csv").toStdString());
    r.action(gridCommand(kFeatureGrid, cmd::ExportCsv))->trigger();
    QVERIFY(QFile::exists(m_box.path("exports/cells.csv")));
    // Then in the folder last exported to.
    r.action(gridCommand(kStatisticGrid, cmd::ExportCsv))->trigger();
    QCOMPARE(QString::fromStdString(ui.lastSaveProposal), m_box.path("exports/sample-Statistics.csv"));

    // Excel: asked where, written there (not in the temporary folder that goes at exit), then opened.
    ui.savePaths.push_back(m_box.path("exports/book").toStdString());
    r.action(gridCommand(kFeatureGrid, cmd::ExportExcel))->trigger();
    QCOMPARE(QString::fromStdString(ui.lastSaveFilter), QString("Excel workbooks (*.xlsx)"));
    QCOMPARE(QString::fromStdString(ui.lastSaveProposal), m_box.path("sample-Features.xlsx"));
    QVERIFY(QFile::exists(m_box.path("exports/book.xlsx")));
    QCOMPARE(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(m_box.path("exports/book.xlsx"))});
    QVERIFY(ui.messages.empty());
    r.action(gridCommand(kClassGrid, cmd::ExportExcel))->trigger(); // cancelled: nothing opened
    QCOMPARE(QString::fromStdString(ui.lastSaveProposal), m_box.path("exports/sample-Classes.xlsx"));
    QCOMPARE(catcher.opened.size(), 1);
    QDesktopServices::unsetUrlHandler("file");
}

void WorkdayTest::unsavedChangesAreMarkedAndOffered() {
    CQuadrelDoc doc;
    FakeUi ui;
    auto frame = std::make_unique<CMainFrame>(doc, &ui);
    QVERIFY(frame->openFile(m_box.samplePicture()));
    QVERIFY(!frame->isModified());
    QVERIFY(!frame->isWindowModified());
    QVERIFY(frame->windowTitle().contains("[*]"));

    // Each kind of change marks the document: labels, classes (a rename too), the region, the calibration.
    frame->registry().action(cmd::FillHoles)->trigger();
    QVERIFY(frame->isModified());
    QVERIFY(frame->isWindowModified());
    // Discarding on opening another file; Cancel keeps everything.
    ui.answers = {UiServices::Answer::Cancel};
    QVERIFY(!frame->openFile(secondPicture()));
    QCOMPARE(ui.questions.size(), size_t(1));
    QVERIFY(QString::fromStdString(ui.questions[0]).contains("sample.png"));
    QVERIFY(QString::fromStdString(doc.GetPathName()).endsWith("sample.png"));
    ui.answers = {UiServices::Answer::No};
    QVERIFY(frame->openFile(secondPicture()));
    QVERIFY(!frame->isModified());

    auto changed = [&](const std::function<void()>& change) {
        frame->openFile(secondPicture());
        ui.questions.clear();
        const bool cleanBefore = !frame->isModified();
        change();
        return cleanBefore && frame->isModified() && frame->isWindowModified();
    };
    QVERIFY(changed([&] { doc.AddClass(TCellIdList("mine")); }));
    // A rename sends no hint; the class view refreshes the window after it.
    QVERIFY(changed([&] {
        doc.RenameClass(kInsideROI, "renamed");
        frame->refresh();
    }));
    QVERIFY(changed([&] { doc.SetROIRegion(nullptr); }));
    QVERIFY(changed([&] {
        auto* x = static_cast<CLinePropertyValue*>(frame->propertyView()->item("XResolution (pixel/unit)"));
        static_cast<QLineEdit*>(x->editor())->setText("42");
        x->commit();
    }));
    // Choosing active classes or a selection is no change of the document.
    frame->openFile(secondPicture());
    doc.SetActiveClasses({kAllCells});
    doc.SetSelection(*doc.FindClass(kAllCells), nullptr);
    QVERIFY(!frame->isModified());

    // Closing with changes: Yes saves (as a new document) and closes; a cancelled save keeps the window.
    doc.AddClass(TCellIdList("kept"));
    frame->show();
    ui.answers = {UiServices::Answer::Yes};
    QVERIFY(!frame->close()); // no file chosen: nothing saved, the window stays
    QVERIFY(frame->isVisible());
    // The chooser proposed the picture's name as a document.
    QVERIFY2(QString::fromStdString(ui.lastSaveProposal).endsWith("/second.ddm"), ui.lastSaveProposal.c_str());
    ui.answers = {UiServices::Answer::Yes};
    ui.savePaths.push_back(m_box.path("work.ddm").toStdString());
    QVERIFY(frame->close());
    QVERIFY(QFile::exists(m_box.path("work.ddm")));
    QVERIFY(!frame->isModified());
    QVERIFY(frame->windowTitle().startsWith("work.ddm"));
    // Saved: closing asks nothing more.
    const size_t asked = ui.questions.size();
    frame->show();
    QVERIFY(frame->close());
    QCOMPARE(ui.questions.size(), asked);
}

void WorkdayTest::rightClickKeepsTheSelectionAndKeyboardMenusOpen() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1300, 900);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QVERIFY(frame.openFile(m_box.samplePicture()));
    const auto all = doc.FindClass(kAllCells)->ids();
    TCellIdList a("A"), b("B"), c("C");
    a.add(all[0]);
    a.add(all[1]);
    b.add(all[1]);
    b.add(all[2]);
    c.add(all[5]);
    doc.AddClass(a);
    doc.AddClass(b);
    doc.AddClass(c);
    CClassGridView& classes = *frame.classGrid();
    QApplication::processEvents();

    // Ctrl-click picks A and C, which are not adjacent: two areas, both count for the set operations.
    QTest::mouseClick(classes.viewport(), Qt::LeftButton, Qt::NoModifier, rowCenter(classes, rowOf(classes, "A")));
    QTest::mouseClick(classes.viewport(), Qt::LeftButton, Qt::ControlModifier, rowCenter(classes, rowOf(classes, "C")));
    QCOMPARE(classes.selectedNames(), (QStringList{"A", "C"}));
    // A right click on C, inside the selection, keeps both rows; the menu offers the set operations.
    const QStringList menu = menuOf([&] {
        QTest::mousePress(classes.viewport(), Qt::RightButton, Qt::NoModifier, rowCenter(classes, rowOf(classes, "C")));
    });
    QVERIFY2(menu.contains("Union") && menu.contains("Difference"), qPrintable(menu.join("|")));
    QVERIFY(!menu.contains("Rename"));
    QCOMPARE(classes.selectedNames(), (QStringList{"A", "C"}));
    QCOMPARE(classes.focusName(), QString("C"));
    frame.registry().action(gridCommand(kClassGrid, cmd::Union))->trigger();
    QVERIFY(doc.FindClass("_union_"));
    QCOMPARE(doc.FindClass("_union_")->size(), size_t(3));
    frame.registry().action(gridCommand(kClassGrid, cmd::Difference))->trigger();
    QVERIFY(doc.FindClass("_difference_"));
    QCOMPARE(doc.FindClass("_difference_")->size(), size_t(1)); // C without A

    // A right click outside the selection selects the clicked row alone.
    menuOf([&] {
        QTest::mousePress(classes.viewport(), Qt::RightButton, Qt::NoModifier, rowCenter(classes, rowOf(classes, "B")));
    });
    QCOMPARE(classes.selectedNames(), QStringList{"B"});

    // The menu key (a keyboard context menu event) and Shift+F10 open the menus of every grid.
    QStringList keyboardMenu = menuOf([&] {
        QContextMenuEvent key(QContextMenuEvent::Keyboard, QPoint(5, 5), classes.viewport()->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(classes.viewport(), &key);
    });
    QVERIFY2(keyboardMenu.contains("Rename"), qPrintable(keyboardMenu.join("|")));
    keyboardMenu = menuOf([&] { QTest::keyClick(&classes, Qt::Key_F10, Qt::ShiftModifier); });
    QVERIFY(keyboardMenu.contains("Rename"));

    // In the features grid a right click inside a selection of several cells keeps them for "New Class"
    // and "Merge Cell".
    CFeatureGridView& features = *frame.featureGrid();
    doc.SetActiveClasses({kAllCells});
    features.selectionModel()->select(
        QItemSelection(features.model().index(0, 0), features.model().index(2, features.table().columns - 1)),
        QItemSelectionModel::ClearAndSelect);
    QCOMPARE(doc.GetSelection()->size(), size_t(3));
    features.scrollToTop();
    const QStringList cellMenu = menuOf([&] {
        QTest::mousePress(features.viewport(), Qt::RightButton, Qt::NoModifier, rowCenter(features, 1));
    });
    QVERIFY2(cellMenu.contains("New Class") && cellMenu.contains("Merge Cell"), qPrintable(cellMenu.join("|")));
    QCOMPARE(doc.GetSelection()->size(), size_t(3));
    frame.registry().action(cmd::NewClass)->trigger();
    QVERIFY(doc.FindClass(kSelectionClass));
    QCOMPARE(doc.FindClass(kSelectionClass)->size(), size_t(3));
    QVERIFY(!menuOf([&] { QTest::keyClick(&features, Qt::Key_F10, Qt::ShiftModifier); }).isEmpty());

    // The statistics grid offers no cell commands.
    CStatisticGridView& stats = *frame.statisticGrid();
    const QStringList statMenu = menuOf([&] {
        QTest::mousePress(stats.viewport(), Qt::RightButton, Qt::NoModifier, rowCenter(stats, 0));
    });
    QVERIFY(statMenu.contains("Export As CSV..."));
    for (const char* hidden : {"New Class", "Merge Cell", "Split Cell"})
        QVERIFY2(!statMenu.contains(hidden) && !statMenu.contains(QString("(%1)").arg(hidden)), hidden);
}

void WorkdayTest::eachOpenMakesTheRegionsCellsActive() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    // The first open: the region's cells are active, outlined, highlighted in the class view.
    QCOMPARE(*doc.GetActiveClasses(), std::vector<std::string>{kInsideROI});
    QVERIFY(!doc.GetActiveOutline()->figures.empty());
    QCOMPARE(frame.classGrid()->selectedNames(), QStringList{kInsideROI});
    QCOMPARE(frame.featureGrid()->table().rows, static_cast<int>(doc.FindClass(kInsideROI)->size()));

    TCellIdList mine("mine");
    mine.add(doc.FindClass(kAllCells)->ids()[0]);
    doc.AddClass(mine);
    doc.SetActiveClasses({"mine"});
    // The highlight follows the active classes, whoever changes them.
    QCOMPARE(frame.classGrid()->selectedNames(), QStringList{"mine"});
    QCOMPARE(frame.featureGrid()->table().rows, 1);

    // Another file: its region's cells, not the old image's class (which would leave the grids empty).
    ui.answers = {UiServices::Answer::No};
    QVERIFY(frame.openFile(secondPicture()));
    QCOMPARE(*doc.GetActiveClasses(), std::vector<std::string>{kInsideROI});
    QCOMPARE(frame.classGrid()->selectedNames(), QStringList{kInsideROI});
    QVERIFY(frame.featureGrid()->table().rows > 0);
    QCOMPARE(frame.statisticGrid()->table().at(0, 0).value.toDouble(),
             static_cast<double>(doc.FindClass(kInsideROI)->size()));
}

void WorkdayTest::removeCommandsSayWhatTheyDid() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    {
        AnalysisSettings settings = doc.settings();
        settings.cleaning.removeBorder = false;
        doc.setSettings(settings);
    }
    frame.propertyView()->refreshItems();
    auto* box = static_cast<CBooleanPropValue*>(frame.propertyView()->item("Remove border"))->checkBox();
    QVERIFY(!box->isChecked());
    // Cells touching the border, made by a threshold that does not clear it.
    QVERIFY(doc.ManualThreshold(0, 120));
    const size_t before = doc.GetCells()->size();
    frame.registry().action(cmd::RemoveBorder)->trigger();
    QVERIFY(doc.settings().cleaning.removeBorder);
    QVERIFY(box->isChecked());
    const QString said = frame.statusBar()->currentMessage();
    QVERIFY2(said.contains("border") && said.contains(QString::number(doc.GetCells()->size())), qPrintable(said));
    QVERIFY(doc.GetCells()->size() <= before);

    {
        AnalysisSettings settings = doc.settings();
        settings.cleaning.minimumSize = 40;
        doc.setSettings(settings);
    }
    frame.registry().action(cmd::RemoveSmall)->trigger();
    QVERIFY2(frame.statusBar()->currentMessage().contains("smaller than 40 pixels"),
             qPrintable(frame.statusBar()->currentMessage()));
    for (const TCellBaseFeature& r : *doc.GetCells())
        QVERIFY(r.area >= 40);
}

void WorkdayTest::favoritesOpenTheirFiles() {
    const QString folder = m_box.path("favorites");
    QDir().mkpath(folder);
    QVERIFY(QFile::copy(m_box.samplePicture(), folder + "/coins.png"));
    QVERIFY(QFile::copy(m_box.samplePicture(), folder + "/cells.png"));
    CProfile("Path").writeString("Favorites", folder.toStdString());
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1200, 800);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QListWidget* list = frame.favorites()->list();
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->item(0)->text(), QString("cells.png"));

    // Double-click opens.
    list->scrollToItem(list->item(1));
    const QPoint at = list->visualItemRect(list->item(1)).center();
    // Press, release, then the double click, as the window system delivers them.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QMouseEvent dclick(QEvent::MouseButtonDblClick, at, list->viewport()->mapToGlobal(at), Qt::LeftButton,
                       Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(list->viewport(), &dclick);
    QCOMPARE(QString::fromStdString(doc.GetPathName()), folder + "/coins.png");
    // Enter opens the current entry.
    list->setCurrentRow(0);
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    QCOMPARE(QString::fromStdString(doc.GetPathName()), folder + "/cells.png");
    // A drag carries the file's URL, and dropping it on the window opens it.
    std::unique_ptr<QMimeData> data(list->model()->mimeData({list->model()->index(1, 0)}));
    QVERIFY(data);
    QCOMPARE(data->urls(), QList<QUrl>{QUrl::fromLocalFile(folder + "/coins.png")});
    // Over the image view, which hands drops to the window.
    QWidget* view = frame.imageView();
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(view, &drop);
    QCOMPARE(QString::fromStdString(doc.GetPathName()), folder + "/coins.png");
    CProfile("Path").writeString("Favorites", "");
}

void WorkdayTest::gridsReadAndSortWithTheSelection() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1300, 900);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    QVERIFY(frame.openFile(m_box.samplePicture()));
    doc.m_calibrationX->setPixelsPerBaseUnit(1);
    doc.m_calibrationY->setPixelsPerBaseUnit(1);
    doc.ComputeFeatureValues();
    CFeatureGridView& grid = *frame.featureGrid();
    const GridTable& t = grid.table();
    int areaColumn = -1;
    for (int c = 0; c < t.columns; ++c)
        if (t.columnHeaders[c].lparam == 2) areaColumn = c;
    QVERIFY(areaColumn >= 0);
    // An area in pixels reads as the whole number it is, not "1.72E+03".
    for (int r = 0; r < t.rows; ++r) {
        const QString text = t.displayText(r, areaColumn);
        QVERIFY2(!text.contains('E') && !text.contains('.'), qPrintable(text));
        QCOMPARE(text.toDouble(), t.at(r, areaColumn).value.toDouble());
    }

    // Select three cells, then sort by the area with a click on its header: the rows follow the areas and
    // the same cells stay selected, in the grid and in the document.
    grid.selectionModel()->select(QItemSelection(grid.model().index(2, 0), grid.model().index(4, t.columns - 1)),
                                  QItemSelectionModel::ClearAndSelect);
    std::set<uint32_t> chosen;
    for (const TCellId& id : doc.GetSelection()->ids())
        chosen.insert(id.label);
    QCOMPARE(chosen.size(), size_t(3));
    QHeaderView* header = grid.horizontalHeader();
    const QPoint onHeader(header->sectionViewportPosition(areaColumn) + header->sectionSize(areaColumn) / 2,
                          header->height() / 2);
    for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, onHeader);
        QCOMPARE(header->sortIndicatorOrder(), order);
        for (int r = 1; r < t.rows; ++r) {
            const double prev = t.at(r - 1, areaColumn).value.toDouble(), cur = t.at(r, areaColumn).value.toDouble();
            QVERIFY(order == Qt::AscendingOrder ? prev <= cur : prev >= cur);
        }
        std::set<uint32_t> shown;
        for (int row : grid.selectedRows())
            shown.insert(static_cast<uint32_t>(t.rowHeaders[row].lparam));
        QCOMPARE(shown, chosen);
        std::set<uint32_t> inDoc;
        for (const TCellId& id : doc.GetSelection()->ids())
            inDoc.insert(id.label);
        QCOMPARE(inDoc, chosen);
    }
    // New values keep the order.
    doc.ComputeFeatureValues();
    for (int r = 1; r < t.rows; ++r)
        QVERIFY(t.at(r - 1, areaColumn).value.toDouble() >= t.at(r, areaColumn).value.toDouble());
    // The class grid sorts by size.
    CClassGridView& classes = *frame.classGrid();
    classes.sortByColumn(1, Qt::DescendingOrder);
    for (int r = 1; r < classes.table().rows; ++r)
        QVERIFY(classes.table().at(r - 1, 1).value.toInt() >= classes.table().at(r, 1).value.toInt());
}

void WorkdayTest::statusTextsAndCommandStates() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    ActionRegistry& r = frame.registry();
    const std::pair<const char*, const char*> texts[] = {{cmd::FileSave, "Save"},
                                                         {cmd::NewRuleClass, "New"},
                                                         {cmd::ManualThreshold, "Manual Threshold"},
                                                         {cmd::FileOpen, "Open"},
                                                         {cmd::AppExit, "Exit"}};
    for (const auto& [name, text] : texts)
        QCOMPARE(ActionRegistry::plainText(r.action(name)), QString(text));

    // Without an image, what needs one is disabled.
    for (const char* c : {cmd::AutomaticThreshold, cmd::ManualThreshold, cmd::FillHoles, cmd::GaussianFilter,
                          cmd::RemoveBorder, cmd::RemoveSmall, cmd::FileSave, cmd::FileSaveAs, cmd::LoadROI,
                          cmd::NewClass, cmd::MergeCell, cmd::SplitCell})
        QVERIFY2(!r.action(c)->isEnabled(), c);
    QVERIFY(r.action(cmd::FileOpen)->isEnabled());
    QVERIFY(frame.openFile(m_box.samplePicture()));
    for (const char* c : {cmd::AutomaticThreshold, cmd::FillHoles, cmd::GaussianFilter, cmd::FileSave, cmd::LoadROI})
        QVERIFY2(r.action(c)->isEnabled(), c);
    QVERIFY(!r.action(cmd::NewClass)->isEnabled()); // no cell selected yet

    // While a command runs the status bar names it once, with one ellipsis.
    QStringList shown;
    connect(frame.statusBar(), &QStatusBar::messageChanged, this, [&](const QString& m) { shown << m; });
    r.action(cmd::FillHoles)->trigger();
    QVERIFY2(shown.contains("Fill Hole Object..."), qPrintable(shown.join("|")));
    for (const QString& m : shown)
        QVERIFY2(!m.contains("......") && !m.contains('&'), qPrintable(m));

    // The automatic threshold says which level it chose and over which pixels.
    r.action(cmd::AutomaticThreshold)->trigger();
    const int level = automaticLevel(*doc.GetHistogram(kSlotGrey));
    QString said = frame.statusBar()->currentMessage();
    QVERIFY2(said.contains(QString("level %1").arg(level)) && said.contains("region of interest"), qPrintable(said));
    doc.SetROIRegion(nullptr);
    r.action(cmd::AutomaticThreshold)->trigger();
    said = frame.statusBar()->currentMessage();
    QVERIFY2(said.contains(QString("level %1").arg(automaticLevel(*doc.GetHistogram(kSlotGrey)))) &&
                 said.contains("whole image"),
             qPrintable(said));
}

void WorkdayTest::printTitleIconAndRegistration() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    const QString title = frame.featureGrid()->printTitle();
    QVERIFY2(title.startsWith("Features") && title.contains("sample.png") && title.contains(kInsideROI) &&
                 title.contains(QLocale().toString(QDate::currentDate(), QLocale::ShortFormat)),
             qPrintable(title));

    // The program has an icon of its own: the window's, the About box's and the desktop entry's.
    QVERIFY(!programIcon().isNull());
    QCOMPARE(frame.windowIcon().cacheKey(), programIcon().cacheKey());
    AboutDialog about;
    const QPixmap shown = about.findChild<QLabel*>("icon")->pixmap();
    QCOMPARE(shown.toImage(), programIcon().pixmap(48, 48).toImage());

    // A program path with a blank: both Exec lines keep it one argument, and the icon is installed.
    std::string report;
    const std::string program = "/opt/my apps/quadrel";
    QVERIFY(registerProgram(program, report));
    const QString data = QString::fromStdString(dataHome());
    QFile service(data + "/dbus-1/services/Quadrel.Document.service");
    QVERIFY(service.open(QIODevice::ReadOnly));
    const QString serviceText = QString::fromUtf8(service.readAll());
    QVERIFY2(serviceText.contains("Exec=\"/opt/my apps/quadrel\"\n"), qPrintable(serviceText));
    // Split as a shell splits it (the rule D-Bus applies): one argument, the path.
    const QString exec = QRegularExpression("Exec=(.*)\n").match(serviceText).captured(1);
    QProcess sh;
    sh.start("/bin/sh", {"-c", "for a in " + exec + "; do printf '[%s]' \"$a\"; done"});
    QVERIFY(sh.waitForFinished());
    QCOMPARE(QString::fromUtf8(sh.readAllStandardOutput()), QString("[/opt/my apps/quadrel]"));
    QFile desktop(data + "/applications/quadrel.desktop");
    QVERIFY(desktop.open(QIODevice::ReadOnly));
    const QByteArray entry = desktop.readAll();
    QVERIFY(entry.contains("Exec=\"/opt/my apps/quadrel\" %f\n"));
    QVERIFY(entry.contains("Icon=quadrel\n"));
    QVERIFY(!QImage(data + "/icons/hicolor/256x256/apps/quadrel.png").isNull());
    QVERIFY(unregisterProgram(report));
    QVERIFY(!QFile::exists(data + "/icons/hicolor/256x256/apps/quadrel.png"));
}

QTEST_MAIN(WorkdayTest)
#include "workday_test.moc"
