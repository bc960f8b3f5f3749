// SPDX-License-Identifier: BSD-3-Clause
#include "shell/qt_ui_services.h"

#include "dialogs/manual_thresholding_dialog.h"
#include "dialogs/setup_dialogs.h"
#include "shell/elide.h"
#include "shell/plane_chooser.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QStatusBar>
#include <spdlog/spdlog.h>
#include <utility>

namespace quadrel {

std::optional<ImageChoice> QtUiServices::choosePageAndChannel(const std::string& path, const ImageLayout& layout) {
    // The chooser must not sit under the wait cursor of the open.
    const int busy = m_busy;
    for (int i = 0; i < busy; ++i) QApplication::restoreOverrideCursor();
    std::optional<ImageChoice> choice = choosePlane(QFileInfo(QString::fromStdString(path)).fileName(), layout, m_window);
    for (int i = 0; i < busy; ++i) QApplication::setOverrideCursor(Qt::BusyCursor);
    return choice;
}

void QtUiServices::status(const QString& text) {
    if (!m_statusBar) return;
    // Repainting at once shows the text even when the caller then blocks the event loop.
    m_statusBar->showMessage(shownText(text));
    m_statusBar->repaint();
}

void QtUiServices::beginBusy(const std::string& what) {
    // Long steps run in the background and the window still answers: the arrow stays, with a busy mark.
    if (m_busy++ == 0) QApplication::setOverrideCursor(Qt::BusyCursor);
    status(QString::fromStdString(what) + QStringLiteral("..."));
}

void QtUiServices::endBusy() {
    // An unmatched end is ignored, so the count never goes below zero.
    if (m_busy == 0) return;
    // Only the end that matches the outermost begin restores the cursor and settles the status
    // bar.
    if (--m_busy == 0) {
        QApplication::restoreOverrideCursor();
        // A note left by the step outlives it; otherwise the step's text goes.
        if (!m_notes.isEmpty())
            status(m_notes);
        else if (m_statusBar)
            m_statusBar->clearMessage();
    }
}

void QtUiServices::showStatus(const std::string& text) {
    const QString t = shownText(QString::fromStdString(text));
    spdlog::info("{}", t.toStdString());
    // Notes gather until takeNotes, joined by two spaces: "Saved" then "3 cells" shows "Saved  3
    // cells".
    if (!m_notes.isEmpty()) m_notes += QStringLiteral("  ");
    m_notes += t;
    status(m_notes);
}

QString QtUiServices::takeNotes() {
    // The notes are handed over and cleared, so a later endBusy clears the bar instead of showing
    // them again.
    return std::exchange(m_notes, QString());
}

UiServices::Answer QtUiServices::ask(const std::string& text, bool withCancel) {
    const int busy = m_busy;
    // The question must not appear under the busy cursor; as in choosePageAndChannel, every pushed
    // cursor is popped here and pushed back afterwards.
    for (int i = 0; i < busy; ++i)
        QApplication::restoreOverrideCursor();
    QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
    if (withCancel) buttons |= QMessageBox::Cancel;
    const auto answer = QMessageBox::question(m_window, "Quadrel", shownText(QString::fromStdString(text)), buttons,
                                              withCancel ? QMessageBox::Yes : QMessageBox::No);
    for (int i = 0; i < busy; ++i)
        QApplication::setOverrideCursor(Qt::BusyCursor);
    if (answer == QMessageBox::Yes) return Answer::Yes;
    if (answer == QMessageBox::No) return Answer::No;
    // Any other result counts as Cancel when it was offered, and as No when it was not.
    return withCancel ? Answer::Cancel : Answer::No;
}

void QtUiServices::showMessage(MessageKind kind, const std::string& text) {
    const QString t = shownText(QString::fromStdString(text));
    const std::string logged = t.toStdString();
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (kind) {
    case MessageKind::Information:
        spdlog::info("{}", logged);
        break;
    case MessageKind::Warning:
        spdlog::warn("{}", logged);
        icon = QMessageBox::Warning;
        break;
    case MessageKind::Error:
        spdlog::error("{}", logged);
        icon = QMessageBox::Critical;
        break;
    }
    // Shown without waiting for the user: the message may come from a D-Bus call or the end of a step,
    // which must return. The box keeps the window modal until it is closed.
    auto* box = new QMessageBox(icon, QStringLiteral("Quadrel"), t, QMessageBox::Ok, m_window);
    box->setObjectName(QStringLiteral("QuadrelMessage"));
    // Nothing keeps the pointer, so the box frees itself when it is closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

std::optional<std::string> QtUiServices::chooseOpenFile(const std::string& title, const std::string& filter,
                                                        const std::string& initialDir) {
    // An "All Files" entry is always appended after ";;", so any file can be picked.
    const QString f = QString::fromStdString(filter) + ";;All Files (*)";
    const QString path =
        QFileDialog::getOpenFileName(m_window, QString::fromStdString(title), QString::fromStdString(initialDir), f);
    // An empty path means the dialog was cancelled.
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

std::optional<std::string> QtUiServices::chooseSaveFile(const std::string& title, const std::string& filter,
                                                        const std::string& initialPath) {
    const QString path = QFileDialog::getSaveFileName(
        m_window, QString::fromStdString(title), QString::fromStdString(initialPath), QString::fromStdString(filter));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

bool QtUiServices::runManualThreshold(CQuadrelDoc& doc) { return runManualThresholdCommand(doc, m_window); }
bool QtUiServices::runClassSetup(CQuadrelDoc& doc) { return runClassSetupCommand(doc, m_window); }
BitmapPtr QtUiServices::chooseThresholdMask(CQuadrelDoc& doc) {
    return chooseManualThresholdMask(doc, m_window);
}
std::shared_ptr<TQueryQueue> QtUiServices::chooseClassRule(CQuadrelDoc& doc) {
    // The qualified name calls the namespace's function rather than this member of the same name.
    return quadrel::chooseClassRule(doc, m_window);
}
bool QtUiServices::runFeaturesSetup(CQuadrelDoc& doc) { return runFeaturesSetupCommand(doc, m_window); }

} // namespace quadrel
