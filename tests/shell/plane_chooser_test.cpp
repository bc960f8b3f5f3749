// SPDX-License-Identifier: BSD-3-Clause
// Opening a stack in the desktop program: the chooser asks for the page and channel, the title and the
// status bar say which are open, and cancelling leaves the open picture alone.
#include "document/quadrel_doc.h"
#include "shell/main_frame.h"
#include "shell/plane_chooser.h"
#include "shell/qt_fixture.h"
#include "shell/stack_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <tiffio.h>

using namespace quadrel;
using namespace quadrel::test;

namespace {

// Answers the next chooser with a page and channel (1-based), or cancels it. The file is opened in the
// background, so the chooser comes when the worker asks for it: look until it is there.
void answerChooser(int page, int channel, bool accept = true) {
    auto* poll = new QTimer;
    poll->setInterval(5);
    QObject::connect(poll, &QTimer::timeout, [=] {
        auto* chooser = qobject_cast<CPlaneChooser*>(QApplication::activeModalWidget());
        if (!chooser) return;
        poll->stop();
        poll->deleteLater();
        chooser->pageBox()->setValue(page);
        chooser->channelBox()->setValue(channel);
        if (accept)
            chooser->accept();
        else
            chooser->reject();
    });
    poll->start();
}

} // namespace

class PlaneChooserTest : public QObject {
    Q_OBJECT
    Sandbox m_box;

private Q_SLOTS:
    void openingAStackAsksForThePageAndChannel();
    void cancellingKeepsTheOpenPicture();
};

void PlaneChooserTest::openingAStackAsksForThePageAndChannel() {
    const QString path = m_box.path("stack.tif");
    writeStack(path, 4);
    CQuadrelDoc doc;
    CMainFrame frame(doc);
    {
        AnalysisSettings settings = doc.settings();
        settings.objectType = 1;
        doc.setSettings(settings);
    }
    answerChooser(3, 1);
    QVERIFY(frame.openFile(path));
    QCOMPARE(doc.GetPictureOrigin().page, 2);
    QCOMPARE(doc.GetPictureOrigin().channel, 0);
    QVERIFY(doc.GetNativePlane());
    QCOMPARE(doc.GetCells()->size(), size_t{3}); // page 3 holds three squares
    QVERIFY2(frame.windowTitle().contains("page 3/4, channel 1/2"), qPrintable(frame.windowTitle()));
    auto* label = frame.statusBar()->findChild<QLabel*>("planeLabel");
    QVERIFY(label);
    QCOMPARE(label->text(), QString("page 3/4, channel 1/2"));
}

void PlaneChooserTest::cancellingKeepsTheOpenPicture() {
    const QString path = m_box.path("stack2.tif");
    writeStack(path, 2);
    CQuadrelDoc doc;
    CMainFrame frame(doc);
    QVERIFY(frame.openFile(m_box.samplePicture()));
    const BitmapPtr before = doc.GetImage(kSlotSource);
    const size_t cells = doc.GetCells()->size();
    answerChooser(2, 2, false);
    QVERIFY(!frame.openFile(path));
    QCOMPARE(doc.GetImage(kSlotSource), before);
    QCOMPARE(doc.GetCells()->size(), cells);
    QVERIFY(!doc.GetNativePlane());
}

QTEST_MAIN(PlaneChooserTest)
#include "plane_chooser_test.moc"
