// SPDX-License-Identifier: BSD-3-Clause
// Figures of the desktop program on the 4096 x 4096 synthetic picture, on the offscreen platform: open
// plus automatic threshold, the longest the UI thread went unanswered during each command, and the time
// of a repaint while panning at 1:1. Prints figures; it passes or fails nothing.
#include "document/profile.h"
#include "document/quadrel_doc.h"
#include "grids/feature_grid.h"
#include "platform/image_file.h"
#include "commands/action_registry.h"
#include "shell/image_view.h"
#include "shell/main_frame.h"
#include "shell/qt_fixture.h"
#include "tools/synthetic.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <vector>

using namespace quadrel;

namespace {

// Measures the longest gap between ticks of a 5 ms timer on the UI thread while something runs.
class StallMeter {
public:
    StallMeter() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        m_longest = 0;
        m_clock.start();
        m_last = 0;
        m_timer.start();
    }
    qint64 stop() {
        tick();
        m_timer.stop();
        return m_longest;
    }

private:
    void tick() {
        const qint64 now = m_clock.elapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0, m_longest = 0;
};

// The manual thresholding dialog answers at once with the grey levels below 100.
// The mask is made before the command, as the dialog has it ready when the user presses OK.
class ThresholdingUi : public test::FakeUi {
public:
    BitmapPtr mask;
    BitmapPtr chooseThresholdMask(CQuadrelDoc&) override { return mask; }
    void prepareMask(CQuadrelDoc& doc) {
        const BitmapPtr grey = doc.GetImage(kSlotGrey);
        mask = grey ? Bitmap::create(grey->width(), grey->height(), PixelFormat::Argb32) : nullptr;
        if (!mask) return;
        for (int y = 0; y < grey->height(); ++y)
            for (int x = 0; x < grey->width(); ++x)
                mask->row32(y)[x] = grey->row(y)[x] < 100 ? 0xFFFFFFFFu : 0u;
    }
};

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    test::Sandbox box;
    const int size = argc > 1 ? std::atoi(argv[1]) : 4096;
    synth::Options o;
    o.width = o.height = size;
    const std::vector<uint32_t> px = synth::makeCells(o);
    BitmapPtr picture = Bitmap::create(size, size, PixelFormat::Argb32);
    for (int y = 0; y < size; ++y)
        std::memcpy(picture->row32(y), px.data() + static_cast<size_t>(y) * size, size * 4u);
    const QString path = box.path("synthetic.tif");
    if (!saveImage(*picture, path.toStdString())) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return 1;
    }
    picture.reset();

    CQuadrelDoc doc;
    ThresholdingUi ui;
    CMainFrame frame(doc, &ui);
    frame.resize(1280, 860);
    frame.show();
    QApplication::processEvents();
    StallMeter meter;

    std::printf("picture: %d x %d synthetic cells (TIFF)\n", size, size);
    std::printf("%-28s %10s %16s\n", "command", "wall ms", "longest UI ms");
    auto run = [&](const char* name, const std::function<void()>& f) {
        QElapsedTimer clock;
        meter.start();
        clock.start();
        f();
        // Paint what the command changed before the clock stops, as the event loop would after the command.
        QApplication::processEvents();
        frame.imageView()->viewport()->update();
        QApplication::processEvents();
        const qint64 wall = clock.elapsed();
        std::printf("%-28s %10lld %16lld\n", name, wall, meter.stop());
    };
    run("open + automatic threshold", [&] { frame.openFile(path); });
    std::printf("  cells: %zu\n", doc.GetCells()->size());
    ActionRegistry& r = frame.registry();
    for (const char* c : {cmd::AutomaticThreshold, cmd::FillHoles, cmd::RemoveBorder, cmd::RemoveSmall,
                          cmd::GetObjectFeatures, cmd::GaussianFilter, cmd::EditUndo, cmd::EditRedo,
                          cmd::ManualThreshold, cmd::SplitTouchingCells, cmd::EditUndo}) {
        if (c == cmd::ManualThreshold) ui.prepareMask(doc);
        run(qPrintable(ActionRegistry::plainText(r.action(c))), [&] { r.action(c)->trigger(); });
    }
    ui.savePaths.push_back(box.path("features.csv").toStdString());
    run("Export As CSV (features)", [&] { frame.featureGrid()->exportToCsv(); });

    // Panning at 1:1: the view scrolls by 16 pixels a frame over the picture.
    CImageView& view = *frame.imageView();
    view.setZoom(1.0, QPointF(0, 0));
    view.horizontalScrollBar()->setValue(0);
    view.verticalScrollBar()->setValue(0);
    view.viewport()->repaint();
    std::vector<double> frames;
    for (int i = 0; i < 120; ++i) {
        view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->value() + 16);
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->value() + 9);
        QElapsedTimer t;
        t.start();
        view.viewport()->repaint();
        frames.push_back(t.nsecsElapsed() / 1e6);
    }
    std::sort(frames.begin(), frames.end());
    const double mean = std::accumulate(frames.begin(), frames.end(), 0.0) / frames.size();
    std::printf("pan at 1:1, viewport %d x %d: mean %.1f ms, median %.1f ms, 95th %.1f ms, worst %.1f ms a frame\n",
                view.viewport()->width(), view.viewport()->height(), mean, frames[frames.size() / 2],
                frames[frames.size() * 95 / 100], frames.back());
    return 0;
}
