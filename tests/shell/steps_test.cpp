// SPDX-License-Identifier: BSD-3-Clause
// Long steps of the desktop program: the fraction in the status bar, a Cancel that stops the work, the
// commands that run off the UI thread, and the messages and paths the window shows without waiting.
#include "core/cleaning.h"
#include "core/declump.h"
#include "core/filters.h"
#include "core/image.h"
#include "core/progress.h"
#include "core/threshold.h"
#include "document/analysis.h"
#include "document/query_rules.h"
#include "document/quadrel_doc.h"
#include "grids/feature_grid.h"
#include "properties/property_grid_view.h"
#include "properties/property_items.h"
#include "commands/action_registry.h"
#include "shell/background_step.h"
#include "shell/elide.h"
#include "shell/main_frame.h"
#include "shell/open_check.h"
#include "shell/qt_fixture.h"
#include "shell/qt_ui_services.h"
#include "tools/synthetic.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <set>
#include <thread>

using namespace quadrel;
using namespace quadrel::test;

namespace {

// A picture of synthetic cells, as the analysis would read it.
BitmapPtr syntheticPicture(int size) {
    synth::Options o;
    o.width = o.height = size;
    const std::vector<uint32_t> px = synth::makeCells(o);
    BitmapPtr b = Bitmap::create(size, size, PixelFormat::Argb32);
    for (int y = 0; y < size; ++y)
        std::memcpy(b->row32(y), px.data() + static_cast<size_t>(y) * size, size * 4u);
    return b;
}

QString syntheticFile(const Sandbox& box, int size, const char* name) {
    const QString path = box.path(name);
    if (QFile::exists(path)) return path;
    BitmapPtr b = syntheticPicture(size);
    QImage image(size, size, QImage::Format_RGB32);
    for (int y = 0; y < size; ++y)
        std::memcpy(image.scanLine(y), b->row32(y), size * 4u);
    image.save(path, "PNG");
    return path;
}

bool sameBytes(const Bitmap& a, const Bitmap& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.pixelFormat() != b.pixelFormat()) return false;
    const size_t row = static_cast<size_t>(a.width()) * (a.pixelFormat() == PixelFormat::Indexed8 ? 1 : 4);
    for (int y = 0; y < a.height(); ++y)
        if (std::memcmp(a.row(y), b.row(y), row) != 0) return false;
    return true;
}

// The UI services of the program, but the manual thresholding dialog and the class setup answer at once.
class ChoosingUi : public FakeUi {
public:
    BitmapPtr mask;
    std::shared_ptr<TQueryQueue> rule;
    CMainFrame* frame = nullptr;
    QString busyInDialog; // what the window said held the document while the dialog was up
    BitmapPtr chooseThresholdMask(CQuadrelDoc&) override {
        if (frame) busyInDialog = frame->busyWith();
        return mask;
    }
    std::shared_ptr<TQueryQueue> chooseClassRule(CQuadrelDoc&) override { return rule; }
};

} // namespace

class StepsTest : public QObject {
    Q_OBJECT
    Sandbox m_box;

private Q_SLOTS:
    void barShowsTheFractionAndCancelStopsTheWork();
    void cancelledStepsOfTheProgramLeaveTheDocument();
    void analysisReportsProgressAndStopsWithSameResults();
    void longCommandsRunInTheBackground();
    void splitTouchingCellsHonoursItsSettings();
    void backgroundAndLocalThresholdFromTheMenu();
    void messagesDoNotWaitAndLongPathsAreElided();
    void filesAreCheckedWithoutBlocking();
};

void StepsTest::barShowsTheFractionAndCancelStopsTheWork() {
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.show();
    BackgroundStep& step = frame.background();
    // Work that reports its fraction: the bar shows it, and Cancel ends the work at its next checkpoint
    // instead of letting it run its four seconds.
    std::atomic<int> reached{0};
    QTimer::singleShot(BackgroundStep::kShowAfterMs + 300, [&] {
        QVERIFY(step.progressWidget()->isVisible());
        QCOMPARE(step.progressBar()->maximum(), 1000);
        QVERIFY(step.progressBar()->value() > 0);
        QVERIFY(step.progressBar()->value() < 1000);
        QCOMPARE(step.currentStep(), QStringLiteral("Counting"));
        step.cancelButton()->click();
    });
    const bool installed = step.run("Counting", [&](CQuadrelDoc&) {
        for (int i = 0; i < 200; ++i) {
            progressCheckpoint(i / 200.0);
            reached = i;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    QVERIFY(!installed);
    QVERIFY(step.currentStep().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(step.abandonedRunning(), 0, 2000);
    QVERIFY(reached < 150);
    // Work that reports nothing keeps the busy bar.
    QTimer::singleShot(BackgroundStep::kShowAfterMs + 200, [&] {
        QVERIFY(step.progressWidget()->isVisible());
        QCOMPARE(step.progressBar()->maximum(), 0);
    });
    QVERIFY(step.run("Waiting", [](CQuadrelDoc&) { std::this_thread::sleep_for(std::chrono::milliseconds(900)); }));
    // A step that writes files is not stopped by the window closing: it is waited for.
    std::atomic<bool> wrote{false};
    QTimer::singleShot(100, [&] { step.cancel(); });
    QVERIFY(step.run(
        "Saving",
        [&](CQuadrelDoc&) {
            for (int i = 0; i < 20; ++i) {
                progressCheckpoint(i / 20.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            wrote = true;
        },
        false));
    QVERIFY(wrote);
}

void StepsTest::cancelledStepsOfTheProgramLeaveTheDocument() {
    CQuadrelDoc doc;
    // The program's own UI services: their status bar and busy marks are what the stopping work must not
    // disturb after the window has said the step was cancelled.
    CMainFrame frame(doc);
    frame.show();
    QVERIFY(frame.openFile(syntheticFile(m_box, 2048, "big.png")));
    const BitmapPtr picture = doc.GetImage(kSlotSource);
    const BitmapPtr labels = doc.GetImage(kSlotLabels);
    const auto cells = doc.GetCells();
    const auto classes = *doc.GetClasses();
    // Each command is stopped as soon as it has started: the document keeps every member it had, and the
    // stopped work ends at its next checkpoint rather than running on.
    for (const char* command :
         {cmd::FillHoles, cmd::GaussianFilter, cmd::AutomaticThreshold, cmd::SplitTouchingCells}) {
        QMetaObject::Connection c = connect(&frame.background(), &BackgroundStep::stepStarted, this,
                                            [&] { QTimer::singleShot(20, [&] { frame.background().cancel(); }); });
        frame.registry().action(command)->trigger();
        disconnect(c);
        QCOMPARE(doc.GetImage(kSlotSource), picture);
        QCOMPARE(doc.GetImage(kSlotLabels), labels);
        QCOMPARE(doc.GetCells(), cells);
        QCOMPARE(*doc.GetClasses(), classes);
        QTRY_COMPARE_WITH_TIMEOUT(frame.background().abandonedRunning(), 0, 3000);
        QTest::qWait(50);
        QVERIFY2(frame.statusBar()->currentMessage().contains("cancelled; nothing was changed"),
                 qPrintable(frame.statusBar()->currentMessage()));
        QVERIFY(!QApplication::overrideCursor());
    }
    QVERIFY(!frame.undoStack().canUndo());
}

void StepsTest::analysisReportsProgressAndStopsWithSameResults() {
    const BitmapPtr picture = syntheticPicture(384);
    const BitmapPtr grey = deriveChannel(*picture, kSlotGrey);
    QVERIFY(grey);
    const AutoThresholdResult thresholded = automaticThreshold(grey, nullptr, false);
    QVERIFY(thresholded.labels);
    const Bitmap& labels = *thresholded.labels;
    // Every routine gives the same pixels with and without a listener, reports a fraction, and stops when
    // asked before it has finished.
    const std::vector<std::pair<const char*, std::function<BitmapPtr()>>> routines = {
        {"gaussian filter", [&] { return gaussianFilter(*picture, 7); }},
        {"fill holes", [&] { return fillHoles(labels).labels; }},
        {"hysteresis", [&] { return hysteresisImageOf(*grey, 0, 120, 0, 90, 0xFFFFFFFFu); }},
        {"declump", [&] { return declumpLabels(labels, DeclumpSettings{}, picture.get()).labels; }},
    };
    for (const auto& [name, run] : routines) {
        const BitmapPtr quiet = run();
        QVERIFY2(quiet, name);
        StepProgress progress;
        BitmapPtr heard;
        {
            ProgressScope scope(&progress);
            heard = run();
        }
        QVERIFY2(heard && sameBytes(*quiet, *heard), name);
        QVERIFY2(progress.fraction() > 0.5, name);
        StepProgress stopped;
        stopped.requestCancel();
        ProgressScope scope(&stopped);
        QVERIFY_THROWS_EXCEPTION(StepCancelled, run());
    }
}

void StepsTest::longCommandsRunInTheBackground() {
    CQuadrelDoc doc;
    ChoosingUi ui;
    CMainFrame frame(doc, &ui);
    frame.show();
    QVERIFY(frame.openFile(m_box.samplePicture()));
    QSignalSpy started(&frame.background(), &BackgroundStep::stepStarted);
    auto ranInBackground = [&](const char* command, const QString& name) {
        started.clear();
        frame.registry().action(command)->trigger();
        QVERIFY2(!started.isEmpty(), command);
        QCOMPARE(started.front().front().toString(), name);
    };
    // The manual threshold: the mask the dialog accepted is labelled and measured off the UI thread.
    const BitmapPtr grey = doc.GetImage(kSlotGrey);
    BitmapPtr mask = Bitmap::create(grey->width(), grey->height(), PixelFormat::Argb32);
    for (int y = 0; y < grey->height(); ++y)
        for (int x = 0; x < grey->width(); ++x)
            mask->row32(y)[x] = grey->row(y)[x] < 100 ? 0xFFFFFFFFu : 0u;
    ui.mask = mask;
    CQuadrelDoc reference;
    std::string error;
    QVERIFY(reference.OnOpenDocument(m_box.samplePicture().toStdString(), error));
    QVERIFY(reference.ManualThreshold(0, 99));
    ui.frame = &frame;
    ranInBackground(cmd::ManualThreshold, "Manual Threshold");
    QVERIFY(sameBytes(*doc.GetImage(kSlotLabels), *reference.GetImage(kSlotLabels)));
    // While the dialog was up the document was held (D-Bus changes are refused meanwhile); now it is free.
    QVERIFY(ui.busyInDialog.startsWith("Manual Threshold"));
    QVERIFY(frame.busyWith().isEmpty());
    // A mask of another size is refused, not read out of bounds.
    QVERIFY(!doc.InstallThresholdMask(Bitmap::create(7, 5, PixelFormat::Argb32)));
    QVERIFY(frame.undoStack().undoName().rfind("Manual Threshold", 0) == 0);
    ranInBackground(cmd::SplitTouchingCells, "Split Touching Cells");
    // Rule classes, split and merge of the selected cells.
    ui.rule = std::make_shared<TQueryQueue>();
    ranInBackground(cmd::NewRuleClass, "New Rule Class");
    const TCellIdList working = doc.WorkingCells();
    QVERIFY(working.size() > 3);
    TCellIdList two("");
    two.add(working.ids()[0].label);
    two.add(working.ids()[1].label);
    doc.SetSelection(two, nullptr);
    frame.refresh();
    const size_t before = doc.GetCells()->size();
    ranInBackground(cmd::MergeCell, "Merge Cell");
    QCOMPARE(doc.GetCells()->size(), before - 1);
    // A region template read and applied on the copy.
    const QString roi = m_box.path("quarter.xml");
    QFile f(roi);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("<Library><Region><Type>rectangle</Type><Location><X>-6</X><Y>-6</Y></Location>"
            "<Size><Width>12</Width><Height>12</Height></Size></Region></Library>");
    f.close();
    ui.openPaths.push_back(roi.toStdString());
    ranInBackground(cmd::LoadROI, "Load ROI");
    QVERIFY(doc.GetROITemplate());
    // A table written to a file.
    const QString csv = m_box.path("features.csv");
    ui.savePaths.push_back(csv.toStdString());
    started.clear();
    frame.featureGrid()->exportToCsv();
    QCOMPARE(started.size(), 1);
    QCOMPARE(started.front().front().toString(), QStringLiteral("Export As CSV"));
    QFile written(csv);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll().count('\n'), static_cast<qsizetype>(doc.WorkingCells().size() + 1));
}

void StepsTest::splitTouchingCellsHonoursItsSettings() {
    // "Declump Depth" and "Declump by" set in the Properties panel reach the copy of the document the command
    // works on in the background: the label image is the one the same settings give without the window.
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.show();
    const struct {
        const char* depth;
        int by; // the choice's value: 0 shape, 1 intensity
    } cases[] = {{"0.5", 0}, {"2", 0}, {"4", 0}, {"2", 1}, {"10", 1}};
    std::set<size_t> counts;
    for (const auto& c : cases) {
        QVERIFY(frame.openFile(m_box.samplePicture()));
        frame.registry().action(cmd::FillHoles)->trigger();
        const BitmapPtr filled = doc.GetImage(kSlotLabels);
        auto* depth = static_cast<CLinePropertyValue*>(frame.propertyView()->item("Declump Depth"));
        static_cast<QLineEdit*>(depth->editor())->setText(c.depth);
        depth->commit();
        auto* by = static_cast<CItemVectorPropValue*>(frame.propertyView()->item("Declump by"));
        const int index = by->comboBox()->findData(c.by);
        by->comboBox()->setCurrentIndex(index);
        Q_EMIT by->comboBox()->activated(index);
        QCOMPARE(doc.settings().declump.depth, std::stod(c.depth));
        QCOMPARE(static_cast<int>(doc.settings().declump.by), c.by);

        frame.registry().action(cmd::SplitTouchingCells)->trigger();
        const DeclumpResult expected =
            declumpLabels(*filled, doc.settings().declumping(), doc.GetImage(kSlotSource).get());
        QVERIFY(expected.labels);
        QVERIFY2(sameBytes(*doc.GetImage(kSlotLabels), *expected.labels), c.depth);
        counts.insert(doc.GetCells()->size());
    }
    // The settings made a difference: a command that ignored them would split alike every time.
    QVERIFY(counts.size() >= 4);
}

void StepsTest::backgroundAndLocalThresholdFromTheMenu() {
    // The two steps of the Image menu, set up in the Properties panel, give the cells the command line's
    // --background and --local-threshold give with the same settings.
    CQuadrelDoc doc;
    FakeUi ui;
    CMainFrame frame(doc, &ui);
    frame.show();
    auto setLine = [&](const char* name, const char* text) {
        auto* item = static_cast<CLinePropertyValue*>(frame.propertyView()->item(name));
        QVERIFY(item);
        static_cast<QLineEdit*>(item->editor())->setText(text);
        item->commit();
    };
    auto labelsOfRun = [&](bool background, bool local) {
        AnalysisRequest request;
        request.settings = doc.settings();
        request.background = background;
        request.localThreshold = local;
        const AnalysisOutcome out = runAnalysis(m_box.samplePicture().toStdString(), request);
        return out.ok() ? out.doc->GetImage(kSlotLabels) : nullptr;
    };

    QVERIFY(frame.openFile(m_box.samplePicture()));
    const BitmapPtr before = doc.GetImage(kSlotLabels);
    // Without a radius the step says what is missing and changes nothing.
    frame.registry().action(cmd::SubtractBackground)->trigger();
    QCOMPARE(doc.GetImage(kSlotLabels), before);
    setLine("Background Radius", "12");
    QCOMPARE(doc.settings().backgroundRadius, 12.0);
    frame.registry().action(cmd::SubtractBackground)->trigger();
    BitmapPtr expected = labelsOfRun(true, false);
    QVERIFY(expected && doc.GetImage(kSlotLabels));
    QVERIFY(sameBytes(*doc.GetImage(kSlotLabels), *expected));

    QVERIFY(frame.openFile(m_box.samplePicture()));
    setLine("Background Radius", "0");
    auto* rule = static_cast<CItemVectorPropValue*>(frame.propertyView()->item("Local Threshold"));
    QVERIFY(rule);
    const int niblack = rule->comboBox()->findData(1);
    rule->comboBox()->setCurrentIndex(niblack);
    Q_EMIT rule->comboBox()->activated(niblack);
    setLine("Local Window", "41");
    QCOMPARE(doc.settings().localThreshold, 1);
    frame.registry().action(cmd::LocalThreshold)->trigger();
    expected = labelsOfRun(false, true);
    QVERIFY(expected && doc.GetImage(kSlotLabels));
    QVERIFY(sameBytes(*doc.GetImage(kSlotLabels), *expected));
}

void StepsTest::messagesDoNotWaitAndLongPathsAreElided() {
    // A path of ten megabytes: the shown text keeps the file name and the start, and stays short.
    const QString huge = "/data/" + QString(10'000'000, QLatin1Char('d')) + "/cells 7.png";
    const QString shown = elidePath(huge);
    QVERIFY(shown.size() <= 160);
    QVERIFY(shown.endsWith("/cells 7.png"));
    QVERIFY(shown.startsWith("/data/ddd"));
    const struct {
        QString path;
        QString expected;
    } cases[] = {
        {"/short/path.png", "/short/path.png"},
        {QString(300, QLatin1Char('n')), QString(79, QLatin1Char('n')) + QChar(0x2026) + QString(80, QLatin1Char('n'))},
        {"/a/" + QString(300, QLatin1Char('n')),
         QString(79, QLatin1Char('n')) + QChar(0x2026) + QString(80, QLatin1Char('n'))},
    };
    for (const auto& c : cases)
        QCOMPARE(elidePath(c.path), c.expected);
    const QString message = shownText("The file " + huge + " could not be opened: no such file");
    QVERIFY(message.size() <= 2000);
    QVERIFY(message.contains("cells"));
    QVERIFY(message.endsWith("could not be opened: no such file"));
    // A message box is shown, not waited for, and lays out the elided text only.
    QWidget window;
    window.show();
    QtUiServices ui(&window);
    QElapsedTimer clock;
    clock.start();
    ui.showMessage(UiServices::MessageKind::Error, ("The file " + huge + " could not be opened").toStdString());
    QVERIFY(clock.elapsed() < 5000); // the call returned without anyone pressing OK
    auto* box = window.findChild<QMessageBox*>("QuadrelMessage");
    QVERIFY(box);
    QTRY_VERIFY(box->isVisible());
    QVERIFY(box->text().size() <= 2000);
    QVERIFY(box->text().contains("cells 7.png"));
    box->accept();
}

void StepsTest::filesAreCheckedWithoutBlocking() {
    const QString empty = m_box.path("empty.png"), text = m_box.path("notes.png"), fifo = m_box.path("pipe.png"),
                  ddm = m_box.path("doc.ddm");
    QFile(empty).open(QIODevice::WriteOnly);
    {
        QFile f(text);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("these are notes, not a picture");
    }
    {
        QFile f(ddm);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 and the rest");
    }
    QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    using P = OpenCheck::Problem;
    const struct {
        QString path;
        P problem;
        const char* reason;
    } cases[] = {
        {m_box.samplePicture(), P::None, ""},
        {ddm, P::None, ""},
        {m_box.path("missing.png"), P::Missing, "no such file"},
        {"/" + QString(10'000'000, QLatin1Char('x')), P::Missing, ""},
        {m_box.path(""), P::NotRegular, "a folder"},
        {fifo, P::NotRegular, "not a regular file"}, // never opened: it would wait for a writer
        {empty, P::NotAPicture, "empty"},
        {text, P::NotAPicture, "neither a picture"},
    };
    for (const auto& c : cases) {
        const OpenCheck check = checkOpenable(c.path);
        QCOMPARE(check.problem, c.problem);
        QVERIFY2(check.reason.contains(QLatin1String(c.reason)), qPrintable(check.reason));
        QVERIFY(check.reason.size() < 400);
    }
}

QTEST_MAIN(StepsTest)
#include "steps_test.moc"
