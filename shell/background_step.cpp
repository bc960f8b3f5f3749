// SPDX-License-Identifier: BSD-3-Clause
#include "shell/background_step.h"

#include "core/progress.h"
#include "document/doc_snapshot.h"
#include "document/ui_services.h"

#include <QEventLoop>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <atomic>
#include <mutex>
#include <spdlog/spdlog.h>

namespace quadrel {

// The busy marks the worker has passed on to the window (UI thread only). Once the step is cancelled the
// window has taken them back, and later ones from the stopping work are dropped: they would clear the
// status bar's word that the step was cancelled.
struct StepBusyMarks {
    int depth = 0;
    bool dropped = false;
};

// The document copy's UI services: questions and file choosers are asked on the UI thread while the
// worker waits for the answer; messages and notes wait until the result is installed.
class BackgroundStep::WorkerUi : public UiServices {
public:
    WorkerUi(Job& job, BackgroundStep* step, UiServices& ui, std::shared_ptr<StepBusyMarks> marks)
        : m_job(job), m_step(step), m_ui(ui), m_marks(std::move(marks)) {}

    // The host hears the stages of the step as they come (its status bar, its busy cursor).
    void beginBusy(const std::string& what) override;
    void endBusy() override;
    void showMessage(MessageKind kind, const std::string& text) override;
    void showStatus(const std::string& text) override;
    Answer ask(const std::string& text, bool withCancel) override;
    std::optional<ImageChoice> choosePageAndChannel(const std::string& path, const ImageLayout& layout) override;
    std::optional<std::string> chooseOpenFile(const std::string& title, const std::string& filter,
                                              const std::string& initialDir) override;
    std::optional<std::string> chooseSaveFile(const std::string& title, const std::string& filter,
                                              const std::string& initialPath) override;

private:
    // Runs `fn` on the UI thread and waits for it; false when the step was abandoned meanwhile.
    bool onUiThread(const std::function<void()>& fn);

    Job& m_job;
    QPointer<BackgroundStep> m_step;
    UiServices& m_ui;
    std::shared_ptr<StepBusyMarks> m_marks;
};

struct BackgroundStep::Job {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> done{false};
    bool failed = false;
    bool stopped = false; // the work ended at a checkpoint after a stop was asked
    StepProgress progress;
    std::shared_ptr<StepBusyMarks> marks = std::make_shared<StepBusyMarks>();
    std::mutex mutex;
    std::vector<std::pair<UiServices::MessageKind, std::string>> messages;
    std::vector<std::string> notes;
    QEventLoop* loop = nullptr; // touched on the UI thread only
    std::unique_ptr<WorkerUi> ui;
    std::unique_ptr<CQuadrelDoc> worker; // after `ui`, which it uses, so that it goes first
    std::thread thread;
};

void BackgroundStep::WorkerUi::beginBusy(const std::string& what) {
    const QString text = QString::fromStdString(what);
    UiServices* ui = &m_ui;
    QMetaObject::invokeMethod(
        m_step.data(),
        [step = m_step, text, ui, what, marks = m_marks] {
            if (!step || marks->dropped) return;
            if (step->m_label) step->m_label->setText(text + "...");
            ui->beginBusy(what);
            ++marks->depth;
        },
        Qt::QueuedConnection);
}

void BackgroundStep::WorkerUi::endBusy() {
    UiServices* ui = &m_ui;
    QMetaObject::invokeMethod(
        m_step.data(),
        [step = m_step, ui, marks = m_marks] {
            if (!step || marks->dropped || marks->depth == 0) return;
            --marks->depth;
            ui->endBusy();
        },
        Qt::QueuedConnection);
}

void BackgroundStep::WorkerUi::showMessage(MessageKind kind, const std::string& text) {
    std::lock_guard lock(m_job.mutex);
    m_job.messages.emplace_back(kind, text);
}

void BackgroundStep::WorkerUi::showStatus(const std::string& text) {
    std::lock_guard lock(m_job.mutex);
    m_job.notes.push_back(text);
}

bool BackgroundStep::WorkerUi::onUiThread(const std::function<void()>& fn) {
    if (m_job.cancelled || !m_step) return false;
    return QMetaObject::invokeMethod(m_step.data(), fn, Qt::BlockingQueuedConnection);
}

UiServices::Answer BackgroundStep::WorkerUi::ask(const std::string& text, bool withCancel) {
    Answer a = withCancel ? Answer::Cancel : Answer::No;
    onUiThread([&] { a = m_ui.ask(text, withCancel); });
    return a;
}

std::optional<ImageChoice> BackgroundStep::WorkerUi::choosePageAndChannel(const std::string& path,
                                                                          const ImageLayout& layout) {
    std::optional<ImageChoice> c;
    onUiThread([&] { c = m_ui.choosePageAndChannel(path, layout); });
    return c;
}

std::optional<std::string> BackgroundStep::WorkerUi::chooseOpenFile(const std::string& title, const std::string& filter,
                                                                    const std::string& initialDir) {
    std::optional<std::string> c;
    onUiThread([&] { c = m_ui.chooseOpenFile(title, filter, initialDir); });
    return c;
}

std::optional<std::string> BackgroundStep::WorkerUi::chooseSaveFile(const std::string& title, const std::string& filter,
                                                                    const std::string& initialPath) {
    std::optional<std::string> c;
    onUiThread([&] { c = m_ui.chooseSaveFile(title, filter, initialPath); });
    return c;
}

BackgroundStep::BackgroundStep(CQuadrelDoc& doc, UiServices& ui, QStatusBar* statusBar, QObject* parent)
    : QObject(parent), m_doc(doc), m_ui(ui) {
    m_widget = new QWidget;
    m_widget->setObjectName("BackgroundStep");
    auto* layout = new QHBoxLayout(m_widget);
    layout->setContentsMargins(0, 0, 0, 0);
    m_label = new QLabel(m_widget);
    m_bar = new QProgressBar(m_widget);
    m_bar->setObjectName("StepProgress");
    m_bar->setRange(0, 0);
    m_bar->setMaximumWidth(160);
    m_bar->setMaximumHeight(16);
    m_cancel = new QPushButton("Cancel", m_widget);
    m_cancel->setObjectName("CancelStep");
    layout->addWidget(m_label);
    layout->addWidget(m_bar);
    layout->addWidget(m_cancel);
    connect(m_cancel, &QPushButton::clicked, this, &BackgroundStep::cancel);
    if (statusBar) statusBar->addPermanentWidget(m_widget);
    m_widget->hide();
}

BackgroundStep::~BackgroundStep() {
    // A step that writes files is not asked to stop, only no longer waited for here.
    if (m_job) {
        if (m_cancellable) m_job->progress.requestCancel();
        m_job->cancelled = true;
        if (m_job->loop) m_job->loop->quit();
    }
    // Abandoned work still reads shared pictures: let it end before the program goes on tearing down.
    joinEnded(true);
    if (m_widget && !m_widget->parent()) delete m_widget.data();
}

void BackgroundStep::cancel() {
    if (!m_job || !m_cancellable) return;
    m_job->progress.requestCancel();
    m_job->cancelled = true;
    if (m_job->loop) m_job->loop->quit();
}

int BackgroundStep::abandonedRunning() const {
    int n = 0;
    for (const auto& [job, thread] : m_abandoned)
        if (!job->done) ++n;
    return n;
}

void BackgroundStep::joinEnded(bool all) {
    for (auto it = m_abandoned.begin(); it != m_abandoned.end();) {
        if (all || it->first->done) {
            if (it->second.joinable()) it->second.join();
            it = m_abandoned.erase(it);
        } else {
            ++it;
        }
    }
}

bool BackgroundStep::runStep(const QString& name, const std::function<void(CQuadrelDoc&)>& work, bool cancellable,
                             bool install) {
    if (m_job) return false;
    joinEnded(false);
    m_cancel->setVisible(cancellable);
    m_cancellable = cancellable;
    m_name = name;
    // Busy until the work reports a fraction; work that reports none keeps the busy bar.
    m_bar->setRange(0, 0);
    m_bar->setValue(0);
    auto job = std::make_shared<Job>();
    job->ui = std::make_unique<WorkerUi>(*job, this, m_ui, job->marks);
    job->worker = std::make_unique<CQuadrelDoc>(job->ui.get());
    // The copy shares every object with the document; it replaces what the command changes.
    job->worker->AdoptSnapshot(m_doc.TakeSnapshot());
    m_job = job;
    Q_EMIT stepStarted(name);
    spdlog::info("background step: {}", name.toStdString());

    QEventLoop loop;
    job->loop = &loop;
    m_label->setText(name + "...");
    QTimer show;
    show.setSingleShot(true);
    connect(&show, &QTimer::timeout, m_widget, &QWidget::show);
    show.start(kShowAfterMs);
    QTimer poll;
    poll.setInterval(100);
    connect(&poll, &QTimer::timeout, this, [this, job] {
        const double f = job->progress.fraction();
        if (f <= 0) return;
        if (m_bar->maximum() == 0) m_bar->setRange(0, 1000);
        m_bar->setValue(static_cast<int>(f * 1000 + 0.5));
    });
    poll.start();

    QPointer<BackgroundStep> self(this);
    std::thread worker([job, work, self, prepare = install ? m_prepare : nullptr] {
        try {
            {
                // The analysis reports its fraction and hears a stop through the checkpoints it calls.
                ProgressScope scope(&job->progress);
                work(*job->worker);
            }
            if (prepare && !job->cancelled) prepare(*job->worker);
        } catch (const StepCancelled&) {
            std::lock_guard lock(job->mutex);
            job->stopped = true;
        } catch (const std::exception& e) {
            std::lock_guard lock(job->mutex);
            job->failed = true;
            job->messages.emplace_back(UiServices::MessageKind::Error, std::string("The step failed: ") + e.what());
        }
        job->done = true;
        QMetaObject::invokeMethod(
            self.data(),
            [job] {
                if (job->loop) job->loop->quit();
            },
            Qt::QueuedConnection);
    });
    loop.exec();
    job->loop = nullptr;
    show.stop();
    poll.stop();
    m_widget->hide();
    m_job.reset();

    bool completed = job->done && !job->cancelled;
    if (completed) {
        worker.join();
        // A stop that reached the work just as it ended is still a cancelled step.
        std::lock_guard lock(job->mutex);
        if (job->stopped) completed = false;
    } else {
        // Abandoned: it stops at its next checkpoint; its result is dropped with the job.
        m_abandoned.emplace_back(job, std::move(worker));
    }
    if (!completed) {
        job->marks->dropped = true;
        for (; job->marks->depth > 0; --job->marks->depth)
            m_ui.endBusy();
    }
    bool installed = false;
    if (completed) {
        std::vector<std::pair<UiServices::MessageKind, std::string>> messages;
        std::vector<std::string> notes;
        {
            std::lock_guard lock(job->mutex);
            messages = job->messages;
            notes = job->notes;
        }
        if (!job->failed && !install) {
            installed = true;
        } else if (!job->failed) {
            DocSnapshot result = job->worker->TakeSnapshot();
            // The display mode is the view's, which the user may have changed meanwhile.
            result.fitToWindow = m_doc.fitToWindow();
            m_doc.AdoptSnapshot(result);
            installed = true;
        }
        for (const std::string& n : notes)
            m_ui.showStatus(n);
        for (const auto& [kind, text] : messages)
            m_ui.showMessage(kind, text);
    } else {
        spdlog::info("background step cancelled: {}", name.toStdString());
    }
    Q_EMIT stepFinished(installed);
    return installed;
}

} // namespace quadrel
