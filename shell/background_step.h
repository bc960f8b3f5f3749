// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QWidget;

namespace quadrel {

class CQuadrelDoc;
class UiServices;

// Runs a long document command off the UI thread. The command works on a copy of the document made
// from a snapshot (the document replaces members instead of editing them, so the copy shares every
// picture and table until it replaces one); when it completes, the copy's state is installed into the
// document in one go. Meanwhile the UI thread keeps serving events (paints, timers, D-Bus calls); after
// half a second the status bar shows what runs, how far it has come (a busy bar for work that reports
// nothing) and a Cancel button. Cancelling returns at once and leaves the document exactly as it was; the
// work is asked to stop at its next checkpoint and its result is dropped.
class BackgroundStep : public QObject {
    Q_OBJECT
public:
    // `ui` answers the command's questions and file choosers (asked on the UI thread while the worker
    // waits) and receives its messages and notes after the result is installed.
    BackgroundStep(CQuadrelDoc& doc, UiServices& ui, QStatusBar* statusBar, QObject* parent = nullptr);
    ~BackgroundStep() override;

    // Runs `work` and waits for it while serving events. True when its result was installed; false when
    // the user cancelled (or another step is running).
    // A step that writes files (saving) is not `cancellable`: abandoned, it would still write them.
    bool run(const QString& name, const std::function<void(CQuadrelDoc&)>& work, bool cancellable = true) {
        return runStep(name, work, cancellable, true);
    }
    // Runs work that changes no document (writing a table to a file) the same way; it offers no Cancel,
    // as abandoned it would still write. False when another step is running.
    bool runTask(const QString& name, const std::function<void()>& task) {
        return runStep(
            name, [task](CQuadrelDoc&) { task(); }, false, false);
    }
    bool busy() const { return m_job != nullptr; }
    // The name of the running step; empty when none runs.
    QString currentStep() const { return m_job ? m_name : QString(); }
    // Abandons the running step and asks it to stop; its result will not be installed.
    void cancel();
    // Work done on the step's thread after a step that completed, before its result is installed: the
    // window prepares what it will draw of it there rather than on the UI thread.
    void setPrepare(std::function<void(CQuadrelDoc&)> prepare) { m_prepare = std::move(prepare); }
    // How long a step may run before its progress shows.
    static constexpr int kShowAfterMs = 500;

    // For tests: the widget in the status bar, shown while a step runs past kShowAfterMs.
    QWidget* progressWidget() const { return m_widget; }
    QPushButton* cancelButton() const { return m_cancel; }
    QProgressBar* progressBar() const { return m_bar; }
    // How many abandoned steps have not ended yet.
    int abandonedRunning() const;

Q_SIGNALS:
    void stepStarted(const QString& name);
    void stepFinished(bool installed);

private:
    struct Job;
    class WorkerUi;

    bool runStep(const QString& name, const std::function<void(CQuadrelDoc&)>& work, bool cancellable, bool install);

    CQuadrelDoc& m_doc;
    UiServices& m_ui;
    QPointer<QWidget> m_widget;
    QLabel* m_label = nullptr;
    QProgressBar* m_bar = nullptr;
    QPushButton* m_cancel = nullptr;
    std::shared_ptr<Job> m_job;
    bool m_cancellable = true;
    QString m_name;
    std::function<void(CQuadrelDoc&)> m_prepare;
    // Cancelled steps end at their next checkpoint; their threads are joined once they have.
    std::vector<std::pair<std::shared_ptr<Job>, std::thread>> m_abandoned;
    void joinEnded(bool all);
};

} // namespace quadrel
