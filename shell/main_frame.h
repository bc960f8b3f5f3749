// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "document/undo_stack.h"
#include "shell/document_state.h"
#include "shell/recent_files.h"

#include <QMainWindow>
#include <array>
#include <functional>
#include <memory>
#include <vector>

class QDockWidget;
class QLabel;
class QMenu;
class QPrinter;
class QToolBar;
class QToolButton;
class QPolygonF;

namespace quadrel {

class ActionRegistry;
class PlaneBar;
class BackgroundStep;
class DisplayPanel;
class PlotsPanel;
class CClassGridView;
class CFeatureGridView;
class CImageView;
class CPropertyGridView;
class CQuadrelDoc;
class CStatisticGridView;
class FavoritesPanel;
class QtUiServices;
class UiServices;

// The main window: the image view in the middle; the menu bar, toolbar and status bar; the five
// panels (favorites, classes, features, properties, statistics) that dock on their allowed sides and
// keep their layout between runs.
class CMainFrame : public QMainWindow {
    Q_OBJECT
public:
    // `ui` replaces the program's dialogs and message boxes (tests); by default the frame makes its own.
    explicit CMainFrame(CQuadrelDoc& doc, UiServices* ui = nullptr, QWidget* parent = nullptr);
    ~CMainFrame() override;

    // Opens a file into the document; on failure the user is told which file and why. Unsaved changes
    // of the open document are offered for saving first; false when the user cancels.
    bool openFile(const QString& path);

    // Whether the document changed since it was opened or saved.
    bool isModified() const;
    // Asks whether to save unsaved changes and saves them on Yes: true when the work may go on (saved,
    // discarded, or nothing to save), false on Cancel or when saving failed.
    bool maybeSave();

    ActionRegistry& registry() const { return *m_registry; }
    CQuadrelDoc& document() const { return m_doc; }
    CImageView* imageView() const { return m_imageView; }
    CFeatureGridView* featureGrid() const { return m_featureGrid; }
    CClassGridView* classGrid() const { return m_classGrid; }
    CStatisticGridView* statisticGrid() const { return m_statisticGrid; }
    CPropertyGridView* propertyView() const { return m_propertyView; }
    FavoritesPanel* favorites() const { return m_favorites; }
    QDockWidget* dock(const QString& commandName) const;
    const RecentFiles& recentFiles() const { return m_recent; }

    // The settings section of the saved layout: "Main." and the program's version.
    static QString profileName();
    void saveLayout();
    bool restoreLayout();

    // Enabled and checked states of every command, and a repaint.
    void refresh();

    // The end of a user's command: what it replaced in the document becomes an undo step of that name.
    void recordStep(const QString& name);
    UndoStack& undoStack() { return m_undo; }
    BackgroundStep& background() const { return *m_background; }
    DisplayPanel* displayPanel() const { return m_display; }
    PlotsPanel* plotsPanel() const { return m_plots; }
    QLabel* readoutLabel() const { return m_readout; }
    QLabel* zoomLabel() const { return m_zoomLabel; }
    QLabel* settingsLine() const { return m_settingsLine; }
    // Runs a document command on a copy of the document off the UI thread and installs its result;
    // false when the user cancelled it (the document is then as it was).
    bool runInBackground(const QString& name, const std::function<void(CQuadrelDoc&)>& work, bool cancellable = true);
    // What holds the document now: the step running in the background, or a command waiting in a dialog
    // for the user; empty when the document is free to change.
    QString busyWith() const;
    // Writes what the image view shows (picture, overlay, a scale bar when the image is calibrated) as
    // PNG or PDF, chosen by the extension.
    bool exportView(const QString& path, QString& error);
    // Makes a drawn shape the region of interest (a template of one shape, which "Save ROI..." writes).
    bool applyDrawnRegion(int tool, const QPolygonF& points);
    // Opens another page or channel (from 0) of the open picture's file and analyses it with the settings in
    // force and the region template, off the UI thread; the zoom stays. False when it was not opened (the
    // user cancelled, or it failed with a message).
    bool openPlane(int page, int channel);
    PlaneBar* planeBar() const { return m_planeBar; }
    // Shows the channels of the open page together in colour (or the analysed channel alone again), as the
    // plane bar's "Colours" does; true when the composite is on. The analysis is not touched.
    bool showComposite(bool on);
    // Opens every page of the open stack in turn (the channel in force) and writes their feature tables as one
    // CSV table with the page after the cell's Id, as `quadrel-cli measure --page all` does; then goes back to
    // the page that was open. False, with nothing written, when the user cancelled or a page failed.
    bool measureAllPages(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    QMenu* createPopupMenu() override;

private:
    void buildMenus();
    void buildToolBar();
    void buildDocks();
    void connectCommands();
    void defaultLayout();
    void runCommand(const QString& text, const std::function<void()>& command);
    // The status bar after a command: what the document and the command have to say, else "Ready".
    void finishStatus(const QString& note = {});
    // Forgets the notes the document left for the status bar (they are on screen already, or stale).
    void dropNotes();
    QString automaticThresholdNote();
    void markClean();
    void onFileOpen();
    void afterSave(const std::string& oldPath);
    void updateRecentMenu();
    void updateTitle();
    void openFavoritesFolder();
    void openWebPage(const char* url);
    void connectViewer();
    void onSaveROI();
    void onExportView();
    void setTool(int tool);
    void imageContextMenu(const QPoint& viewportPoint);
    void addSelectionToClass(const QString& className);
    // The line above the properties: the settings in force, when they are not the defaults.
    void updateSettingsLine();
    // Shows the open page and channel on the plane bar when they changed.
    void syncPlaneBar();
    // Offers the composite for a picture file of several channels and reads the open page's channels when
    // it is on and they are not read yet.
    void updateComposite();
    void askChannelRange(int channel);
    // The same for the status bar after an opening; empty when the settings are the defaults.
    QString settingsNote() const;
    QDockWidget* addPanel(const char* command, const QString& title, QWidget* content, Qt::DockWidgetAreas areas);

    CQuadrelDoc& m_doc;
    std::unique_ptr<QtUiServices> m_ownUi;
    ActionRegistry* m_registry;
    CImageView* m_imageView = nullptr;
    CFeatureGridView* m_featureGrid = nullptr;
    CClassGridView* m_classGrid = nullptr;
    CStatisticGridView* m_statisticGrid = nullptr;
    CPropertyGridView* m_propertyView = nullptr;
    FavoritesPanel* m_favorites = nullptr;
    QToolBar* m_toolBar = nullptr;
    QMenu* m_viewMenu = nullptr;
    QMenu* m_fileMenu = nullptr;
    QAction* m_recentSeparator = nullptr;
    QLabel* m_planeLabel = nullptr; // page and channel of the open picture, in the status bar
    std::vector<QAction*> m_recentActions;
    std::vector<std::pair<QString, QDockWidget*>> m_docks;
    RecentFiles m_recent;
    std::shared_ptr<QPrinter> m_printer;
    DocumentSnapshot m_clean;
    UndoStack m_undo;
    BackgroundStep* m_background = nullptr;
    DisplayPanel* m_display = nullptr;
    PlotsPanel* m_plots = nullptr;
    QLabel* m_readout = nullptr;
    QLabel* m_zoomLabel = nullptr;
    QLabel* m_settingsLine = nullptr;
    PlaneBar* m_planeBar = nullptr;
    std::array<int, 5> m_planeShown{}; // page, pages, channel, channels, whether it moves, as the plane bar shows them
    QToolButton* m_resetButton = nullptr;
    bool m_readingChannels = false; // the composite's channels are being read off the UI thread
    bool m_openFailed = false; // the last openFile failed with an error (not cancelled by the user)
    QString m_pendingStep; // the name of a grid command whose change is about to be recorded
    QString m_runningCommand; // the command whose dialog or question is open
    // Follows the document's hints to keep the title's modified mark and the command states current.
    std::unique_ptr<class FrameDocumentWatcher> m_watcher;
};

} // namespace quadrel
