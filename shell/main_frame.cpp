// SPDX-License-Identifier: BSD-3-Clause
#include "shell/main_frame.h"

#include "core/threshold_methods.h"

#include "shell/plane_bar.h"
#include "shell/plane_chooser.h"

#include <QLabel>

#include "core/image.h"
#include "document/profile.h"
#include "document/quadrel_doc.h"
#include "document/ddm_layout.h"
#include "grids/class_grid.h"
#include "grids/csv_export.h"
#include "grids/feature_grid.h"
#include "grids/scientific_format.h"
#include "grids/statistic_grid.h"
#include "properties/property_grid_view.h"
#include "shell/about_dialog.h"
#include "commands/action_registry.h"
#include "commands/command_states.h"
#include "shell/elide.h"
#include "core/progress.h"
#include "core/threshold.h"
#include "properties/property_items.h"
#include "shell/favorites_panel.h"
#include "shell/file_filters.h"
#include "shell/image_view.h"
#include "shell/program_icon.h"
#include "shell/qt_ui_services.h"
#include "shell/background_step.h"
#include "shell/channel_composite.h"
#include "shell/display_panel.h"
#include "shell/plots_panel.h"
#include "document/query_rules.h"
#include "roi/roi.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFileInfo>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPrinter>
#include <QSaveFile>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QHBoxLayout>
#include <QTimer>
#include <QUrl>
#include <QScrollBar>
#include <array>
#include <cmath>
#include <utility>
#include <spdlog/spdlog.h>

namespace quadrel {

namespace {

// The maker's two web pages.
const char* const kShowroomUrl = "https://www.norvane.com/showroom";
const char* const kShopUrl = "https://www.norvane.com/shop";

} // namespace

class FrameDocumentWatcher : public CDocumentView {
public:
    FrameDocumentWatcher(CQuadrelDoc& doc, std::function<void()> changed) : m_doc(doc), m_changed(std::move(changed)) {
        m_doc.addView(this);
    }
    ~FrameDocumentWatcher() override { m_doc.removeView(this); }
    void onUpdate(CQuadrelDoc&, int, CDocumentView*) override { m_changed(); }

private:
    CQuadrelDoc& m_doc;
    std::function<void()> m_changed;
};

CMainFrame::CMainFrame(CQuadrelDoc& doc, UiServices* ui, QWidget* parent)
    : QMainWindow(parent), m_doc(doc), m_registry(new ActionRegistry(this)),
      m_printer(std::make_shared<QPrinter>(QPrinter::HighResolution)) {
    setObjectName("MainFrame");
    setWindowIcon(programIcon());
    if (!ui) {
        m_ownUi = std::make_unique<QtUiServices>(this);
        m_ownUi->setStatusBar(statusBar());
        ui = m_ownUi.get();
    }
    m_doc.setUiServices(ui);
    setAcceptDrops(true);
    setDockOptions(QMainWindow::AnimatedDocks | QMainWindow::AllowTabbedDocks);

    m_imageView = new CImageView(m_doc, this);
    setCentralWidget(m_imageView);
    buildDocks();
    buildMenus();
    buildToolBar();
    m_planeLabel = new QLabel(this);
    m_planeLabel->setObjectName(QStringLiteral("planeLabel"));
    m_readout = new QLabel(this);
    m_readout->setObjectName(QStringLiteral("readoutLabel"));
    m_zoomLabel = new QLabel(this);
    m_zoomLabel->setObjectName(QStringLiteral("zoomLabel"));
    statusBar()->addPermanentWidget(m_readout);
    statusBar()->addPermanentWidget(m_zoomLabel);
    statusBar()->addPermanentWidget(m_planeLabel);
    m_background = new BackgroundStep(m_doc, m_doc.ui(), statusBar(), this);
    // A new picture is scanned and reduced for the view on the step's thread, not at its first paint.
    m_background->setPrepare(
        [view = m_imageView](CQuadrelDoc& w) { view->renderCache().prepare(w.GetImage(kSlotSource)); });
    connect(m_background, &BackgroundStep::stepStarted, this, &CMainFrame::refresh);
    connect(m_background, &BackgroundStep::stepFinished, this, &CMainFrame::refresh);
    statusBar()->showMessage("Ready");
    connectCommands();
    connectViewer();
    if (!restoreLayout()) defaultLayout();
    markClean();
    m_undo.reset(m_doc);
    m_watcher = std::make_unique<FrameDocumentWatcher>(m_doc, [this] { updateTitle(); });
    updateTitle();
    refresh();
}

CMainFrame::~CMainFrame() {
    // The views leave the document before it outlives them; its UI services go with this window. Work
    // abandoned in the background ends first, as it may still ask the window's services.
    delete m_background;
    m_background = nullptr;
    m_watcher.reset();
    delete m_imageView;
    m_imageView = nullptr;
    for (auto& [name, d] : m_docks)
        delete d;
    m_docks.clear();
    if (m_ownUi) m_doc.setUiServices(nullptr);
}

QString CMainFrame::profileName() {
    return "Main." + programVersion();
}

QDockWidget* CMainFrame::addPanel(const char* command, const QString& title, QWidget* content,
                                  Qt::DockWidgetAreas areas) {
    auto* d = new QDockWidget(title, this);
    d->setObjectName(QString("%1Bar").arg(command));
    d->setAllowedAreas(areas);
    d->setWidget(content);
    content->setMinimumSize(80, 60);
    m_docks.emplace_back(command, d);
    return d;
}

QDockWidget* CMainFrame::dock(const QString& commandName) const {
    for (const auto& [name, d] : m_docks)
        if (name == commandName) return d;
    return nullptr;
}

void CMainFrame::buildDocks() {
    m_favorites = new FavoritesPanel;
    m_favorites->reload(favoritesFolder());
    connect(m_favorites, &FavoritesPanel::openRequested, this, [this](const QString& path) { openFile(path); });
    m_classGrid = new CClassGridView(m_doc, *m_registry);
    m_featureGrid = new CFeatureGridView(m_doc, *m_registry);
    m_propertyView = new CPropertyGridView(m_doc);
    m_statisticGrid = new CStatisticGridView(m_doc, *m_registry);
    for (CGridView* g : std::initializer_list<CGridView*>{m_classGrid, m_featureGrid, m_statisticGrid}) {
        g->setPrinter(m_printer);
        // Writing a table of thousands of rows runs off the UI thread.
        g->setTaskRunner([this](const QString& name, const std::function<void()>& task) {
            return m_background->runTask(name, task);
        });
        connect(g, &CGridView::stateChanged, this, &CMainFrame::refresh);
    }
    // A new calibration is a change of the document.
    connect(m_propertyView, &CPropertyGridView::propertyChanged, this, [this] {
        updateTitle();
        recordStep("Property Change");
    });
    // Class edits of the class view are steps of the history; the command that made one names it.
    connect(m_classGrid, &CGridView::stateChanged, this, [this] {
        QTimer::singleShot(0, this, [this] { recordStep(m_pendingStep.isEmpty() ? "Class Edit" : m_pendingStep); });
    });
    m_display = new DisplayPanel(m_doc, *m_imageView);
    m_plots = new PlotsPanel(m_doc, *m_registry);
    const auto sides = Qt::LeftDockWidgetArea | Qt::RightDockWidgetArea;
    addPanel(cmd::ViewFavorites, "Favorites", m_favorites, sides);
    addPanel(cmd::ViewClasses, "Class View", m_classGrid, sides);
    addPanel(cmd::ViewFeatures, "Features View", m_featureGrid, Qt::BottomDockWidgetArea);
    // The properties with a line that says whether the settings in force are the defaults, and the way back
    // to them: settings follow the user from picture to picture and from session to session.
    auto* properties = new QWidget;
    properties->setObjectName("PropertiesPanel");
    auto* propertiesLayout = new QVBoxLayout(properties);
    propertiesLayout->setContentsMargins(0, 0, 0, 0);
    propertiesLayout->setSpacing(2);
    m_settingsLine = new QLabel(properties);
    m_settingsLine->setObjectName("settingsLine");
    m_settingsLine->setWordWrap(true);
    m_settingsLine->setContentsMargins(4, 2, 4, 2);
    m_resetButton = new QToolButton(properties);
    m_resetButton->setObjectName("resetSettings");
    m_resetButton->setDefaultAction(m_registry->action(cmd::ResetSettings));
    m_resetButton->setToolButtonStyle(Qt::ToolButtonTextOnly);
    auto* resetRow = new QHBoxLayout;
    resetRow->setContentsMargins(4, 0, 4, 0);
    resetRow->addStretch(1);
    resetRow->addWidget(m_resetButton);
    propertiesLayout->addWidget(m_settingsLine);
    propertiesLayout->addLayout(resetRow);
    propertiesLayout->addWidget(m_propertyView, 1);
    addPanel(cmd::ViewProperties, "Properties", properties, sides);
    addPanel(cmd::ViewStatistics, "Statistics View", m_statisticGrid, Qt::BottomDockWidgetArea);
    addPanel(cmd::ViewDisplay, "Display", m_display, sides);
    addPanel(cmd::ViewPlots, "Plots", m_plots, sides | Qt::BottomDockWidgetArea);
}

void CMainFrame::defaultLayout() {
    // Favorites above the classes on the left, the properties on the right, the two tables below.
    addDockWidget(Qt::LeftDockWidgetArea, dock(cmd::ViewFavorites));
    addDockWidget(Qt::LeftDockWidgetArea, dock(cmd::ViewClasses));
    addDockWidget(Qt::RightDockWidgetArea, dock(cmd::ViewProperties));
    addDockWidget(Qt::RightDockWidgetArea, dock(cmd::ViewDisplay));
    addDockWidget(Qt::BottomDockWidgetArea, dock(cmd::ViewFeatures));
    splitDockWidget(dock(cmd::ViewFeatures), dock(cmd::ViewStatistics), Qt::Horizontal);
    addDockWidget(Qt::BottomDockWidgetArea, dock(cmd::ViewPlots));
    splitDockWidget(dock(cmd::ViewStatistics), dock(cmd::ViewPlots), Qt::Horizontal);
    resizeDocks({dock(cmd::ViewFavorites), dock(cmd::ViewClasses)}, {200, 400}, Qt::Vertical);
    resizeDocks({dock(cmd::ViewFavorites), dock(cmd::ViewProperties)}, {200, 240}, Qt::Horizontal);
    resizeDocks({dock(cmd::ViewFeatures)}, {200}, Qt::Vertical);
    resizeDocks({dock(cmd::ViewFeatures), dock(cmd::ViewStatistics)}, {600, 400}, Qt::Horizontal);
    for (auto& [name, d] : m_docks)
        d->show();
    resize(1280, 860);
}

void CMainFrame::buildMenus() {
    ActionRegistry& r = *m_registry;
    m_fileMenu = menuBar()->addMenu("&File");
    r.fill(m_fileMenu, {cmd::FileOpen, cmd::FileSave, cmd::FileSaveAs, {}, cmd::LoadROI, cmd::SaveROI, {}, cmd::ExportView});
    m_recentSeparator = m_fileMenu->addSeparator();
    for (int i = 0; i < RecentFiles::kSize; ++i) {
        auto* a = new QAction(this);
        a->setObjectName(QString("RecentFile%1").arg(i + 1));
        a->setData(57616 + i);
        connect(a, &QAction::triggered, this, [this, i] {
            if (i >= m_recent.files().size()) return;
            const QString path = m_recent.files()[i];
            // A file that cannot be opened any more leaves the list, as it would only fail again; one whose
            // opening the user cancelled (a question, the page chooser, Cancel) stays.
            if (!openFile(path) && m_openFailed) {
                m_recent.remove(path);
                updateRecentMenu();
            }
        });
        m_fileMenu->addAction(a);
        m_recentActions.push_back(a);
    }
    m_fileMenu->addSeparator();
    m_fileMenu->addAction(r.action(cmd::AppExit));
    updateRecentMenu();

    QMenu* edit = menuBar()->addMenu("&Edit");
    r.fill(edit, {cmd::EditUndo, cmd::EditRedo, {}, cmd::SelectAllCells, {}, cmd::ToolSelect, cmd::ToolRectangle,
                  cmd::ToolEllipse, cmd::ToolPolygon});

    QMenu* image = menuBar()->addMenu("&Image");
    r.fill(image, {cmd::AutomaticThreshold,
                   cmd::ManualThreshold,
                   {},
                   cmd::FillHoles,
                   cmd::RemoveBorder,
                   cmd::RemoveSmall,
                   cmd::GaussianFilter,
                   cmd::SubtractBackground,
                   cmd::LocalThreshold,
                   cmd::SplitTouchingCells,
                   {},
                   cmd::GetObjectFeatures,
                   cmd::MeasureAllPages,
                   {},
                   cmd::FitToWindow});

    m_viewMenu = menuBar()->addMenu("&View");
    r.fill(m_viewMenu, {cmd::ZoomIn, cmd::ZoomOut, cmd::ZoomActual, cmd::FitToWindow, {}, cmd::NextPage,
                        cmd::PreviousPage, {}, cmd::ViewMenubar,
                        cmd::ViewToolbar,
                        cmd::ViewStatusBar,
                        {},
                        cmd::ViewFavorites,
                        cmd::ViewClasses,
                        cmd::ViewFeatures,
                        cmd::ViewProperties,
                        cmd::ViewStatistics,
                        cmd::ViewDisplay,
                        cmd::ViewPlots,
                        {},
                        cmd::FavoritesFolder});

    QMenu* help = menuBar()->addMenu("&Help");
    r.fill(help, {cmd::AppAbout, {}, cmd::VisitShowroom, cmd::VisitShop});
}

void CMainFrame::buildToolBar() {
    m_planeBar = new PlaneBar(this);
    connect(m_planeBar, &PlaneBar::planeRequested, this, [this](int page, int channel) {
        // Asked from the bar's own signal: the bar is shown the outcome after it has returned.
        QTimer::singleShot(0, this, [this, page, channel] { openPlane(page, channel); });
    });
    connect(m_planeBar, &PlaneBar::compositeToggled, this, [this](bool on) { showComposite(on); });
    connect(m_planeBar, &PlaneBar::channelToggled, this, [this](int channel, bool shown) {
        m_imageView->composite().setShown(channel, shown);
        m_imageView->redrawPicture();
    });
    connect(m_planeBar, &PlaneBar::rangeRequested, this, &CMainFrame::askChannelRange);
    connect(m_planeBar, &PlaneBar::autoRangeRequested, this, [this](int channel) {
        if (channel == m_doc.GetPictureOrigin().channel)
            m_display->autoRange();
        else
            m_imageView->composite().autoRange(channel);
        m_imageView->redrawPicture();
    });
    m_toolBar = addToolBar("Toolbar");
    m_toolBar->setObjectName("Toolbar");
    m_toolBar->setAllowedAreas(Qt::TopToolBarArea);
    m_toolBar->setMovable(false);
    QStyle* s = style();
    m_registry->action(cmd::FileOpen)->setIcon(s->standardIcon(QStyle::SP_DialogOpenButton));
    m_registry->action(cmd::FileSave)->setIcon(s->standardIcon(QStyle::SP_DialogSaveButton));
    m_registry->action(cmd::AppAbout)->setIcon(s->standardIcon(QStyle::SP_MessageBoxQuestion));
    m_toolBar->addAction(m_registry->action(cmd::FileOpen));
    m_toolBar->addAction(m_registry->action(cmd::FileSave));
    m_toolBar->addSeparator();
    m_toolBar->addAction(m_registry->action(cmd::AutomaticThreshold));
    m_toolBar->addAction(m_registry->action(cmd::FillHoles));
    m_toolBar->addAction(m_registry->action(cmd::GaussianFilter));
    m_toolBar->addAction(m_registry->action(cmd::FitToWindow));
    m_toolBar->addSeparator();
    m_toolBar->addAction(m_registry->action(cmd::AppAbout));
    addToolBarBreak(Qt::TopToolBarArea);
    addToolBar(Qt::TopToolBarArea, m_planeBar);
}

QMenu* CMainFrame::createPopupMenu() {
    // The bars' own menu offers the View toggles, so a hidden menu bar can be brought back.
    auto* menu = new QMenu(this);
    m_registry->fill(menu, {cmd::ViewMenubar,
                            cmd::ViewToolbar,
                            cmd::ViewStatusBar,
                            {},
                            cmd::ViewFavorites,
                            cmd::ViewClasses,
                            cmd::ViewFeatures,
                            cmd::ViewProperties,
                            cmd::ViewStatistics,
                            cmd::ViewDisplay,
                            cmd::ViewPlots});
    return menu;
}

void CMainFrame::runCommand(const QString& text, const std::function<void()>& command) {
    // One command at a time: while a step runs in the background, the window only shows and answers.
    if (m_background && m_background->busy()) return;
    spdlog::info("command: {}", text.toStdString());
    // Each command speaks for itself: what an earlier one left in the status bar goes.
    dropNotes();
    statusBar()->showMessage(text + "...");
    statusBar()->repaint();
    // A dialog of the command may wait for the user: the document is in use until it has run.
    const QString outer = std::exchange(m_runningCommand, text);
    command();
    m_runningCommand = outer;
    // A command that wrote its own note has already shown it.
    if (statusBar()->currentMessage() == text + "..." || statusBar()->currentMessage().isEmpty())
        finishStatus();
    else
        dropNotes();
    recordStep(text);
    refresh();
}

void CMainFrame::recordStep(const QString& name) {
    m_pendingStep.clear();
    if (m_background && m_background->busy()) return;
    if (m_undo.record(m_doc, name.toStdString())) refresh();
}

bool CMainFrame::runInBackground(const QString& name, const std::function<void(CQuadrelDoc&)>& work, bool cancellable) {
    const bool installed = m_background->run(name, work, cancellable);
    if (!installed) statusBar()->showMessage(name + ": cancelled; nothing was changed.");
    return installed;
}

void CMainFrame::dropNotes() {
    if (m_ownUi) m_ownUi->takeNotes();
}

void CMainFrame::finishStatus(const QString& note) {
    QStringList parts;
    if (m_ownUi) {
        const QString notes = m_ownUi->takeNotes();
        if (!notes.isEmpty()) parts << notes;
    }
    if (!note.isEmpty()) parts << note;
    statusBar()->showMessage(parts.isEmpty() ? QStringLiteral("Ready") : parts.join("  "));
}

QString CMainFrame::automaticThresholdNote() {
    // The level comes from the histogram of the pixels inside the region of interest when there is one;
    // saying so lets the user reproduce it (the region loaded before or after thresholding matters).
    // The level is the one the threshold used: grey levels, or sample units on a deep picture.
    const std::optional<double> level = m_doc.LastAutomaticLevel();
    if (!level || !m_doc.hasImage(kSlotLabels)) return {};
    const bool region = m_doc.GetROIRegion() && m_doc.GetROIRegion()->region;
    // The method and the polarity the threshold used: with "Auto" the picture chose the polarity.
    const std::optional<CQuadrelDoc::AutomaticChoice> choice = m_doc.LastAutomaticChoice();
    const QString method = choice ? QString(thresholdMethodName(choice->method)) : QString("intermeans");
    const QString objects = QString(m_doc.BrightObjects() ? "bright" : "dark") +
                            (m_doc.settings().objectType == 2 ? " objects, chosen from the picture" : " objects");
    QString note = QString("Automatic threshold: level %1 (%2, %3), from the histogram of %4.")
                       .arg(*level, 0, 'g', 7)
                       .arg(method, objects)
                       .arg(region ? "the pixels inside the region of interest" : "the whole image");
    // A result that looks wrong says so where the user looks, with the setting that likely mends it.
    for (const std::string& doubt :
         m_doc.AnalysisDoubts("Set \"Thresholded type\" to Bright in the Properties.",
                              "Set \"Thresholded type\" to Dark in the Properties."))
        note += " Warning: " + QString::fromStdString(doubt);
    return note;
}

void CMainFrame::connectCommands() {
    ActionRegistry& r = *m_registry;
    auto onDoc = [&](const char* name, auto f) {
        QAction* a = r.action(name);
        connect(a, &QAction::triggered, this,
                [this, a, f] { runCommand(ActionRegistry::plainText(a), [this, f] { f(m_doc); }); });
    };
    connect(r.action(cmd::FileOpen), &QAction::triggered, this, &CMainFrame::onFileOpen);
    // Long steps run on a copy of the document in the background and are installed when complete.
    onDoc(cmd::FileSave, [this](CQuadrelDoc& d) {
        const std::string old = d.GetPathName();
        auto saved = std::make_shared<bool>(false);
        if (runInBackground("Saving", [saved](CQuadrelDoc& w) { *saved = w.OnFileSave(); }, false) && *saved)
            afterSave(old);
    });
    onDoc(cmd::FileSaveAs, [this](CQuadrelDoc& d) {
        const std::string old = d.GetPathName();
        auto saved = std::make_shared<bool>(false);
        if (runInBackground("Saving", [saved](CQuadrelDoc& w) { *saved = w.OnFileSaveAs(); }, false) && *saved)
            afterSave(old);
    });
    // The file chooser is asked on the UI thread; reading and applying the template run on the copy.
    onDoc(cmd::LoadROI, [this](CQuadrelDoc&) { runInBackground("Load ROI", [](CQuadrelDoc& w) { w.OnLoadROI(); }); });
    onDoc(cmd::AutomaticThreshold, [this](CQuadrelDoc&) {
        if (runInBackground("Automatic Threshold", [](CQuadrelDoc& w) { w.OnAutomaticThreshold(); }))
            finishStatus(automaticThresholdNote());
    });
    // The dialog runs on the UI thread against the document (its preview shows in the view); labelling
    // and measuring the accepted mask run in the background.
    onDoc(cmd::ManualThreshold, [this](CQuadrelDoc& d) {
        if (!d.hasImage(kSlotSource)) return;
        BitmapPtr mask = d.ui().chooseThresholdMask(d);
        if (!mask) return;
        runInBackground("Manual Threshold", [mask](CQuadrelDoc& w) {
            if (!w.InstallThresholdMask(mask))
                w.ui().showMessage(
                    UiServices::MessageKind::Warning,
                    "The thresholded image holds more objects than labels can number; nothing was changed.");
        });
    });
    onDoc(cmd::FillHoles, [this](CQuadrelDoc&) { runInBackground("Fill Hole Object", [](CQuadrelDoc& w) { w.OnFillHoles(); }); });
    onDoc(cmd::RemoveBorder, [this](CQuadrelDoc& d) {
        // The command is the property's: it ticks "Remove border" (the panel shows it) and measures again.
        {
            AnalysisSettings settings = d.settings();
            settings.cleaning.removeBorder = true;
            d.setSettings(settings);
        }
        m_propertyView->refreshItems();
        const size_t before = d.GetCells()->size();
        if (!runInBackground("Remove Border Object", [](CQuadrelDoc& w) { w.OnRemoveBorderObject(); })) return;
        finishStatus(QString("Removed the cells within %1 pixel(s) of the border: %2 of %3 cells are left.")
                         .arg(d.settings().cleaning.borderSize)
                         .arg(d.GetCells()->size())
                         .arg(before));
    });
    onDoc(cmd::RemoveSmall, [this](CQuadrelDoc& d) {
        const size_t before = d.GetCells()->size();
        if (!runInBackground("Remove Small Object", [](CQuadrelDoc& w) { w.OnRemoveSmallObject(); })) return;
        finishStatus(QString("Removed the cells smaller than %1 pixels (the minimum size): %2 of %3 cells are left.")
                         .arg(formatNumber(d.settings().cleaning.minimumSize))
                         .arg(d.GetCells()->size())
                         .arg(before));
    });
    onDoc(cmd::GetObjectFeatures, [this](CQuadrelDoc&) {
        runInBackground("Get Object Features", [](CQuadrelDoc& w) { w.OnGetObjectFeatures(); });
    });
    onDoc(cmd::GaussianFilter, [this](CQuadrelDoc& d) {
        // The tables describe the picture on screen: the cells of the label image are measured again on the
        // filtered picture, as F5 would, so that the tables, the exports and a saved document agree.
        const bool measured = d.hasImage(kSlotLabels);
        const bool done = runInBackground("Gaussian Filter", [measured](CQuadrelDoc& w) {
            {
                ProgressStage filtering(0.0, measured ? 0.6 : 1.0);
                w.OnGaussianFilter();
            }
            if (!measured) return;
            ProgressStage measuring(0.6, 1.0);
            w.RecomputeCells();
        });
        if (!done) return;
        finishStatus(measured ? QString("Filtered the picture (size %1) and measured the cells again on it; "
                                        "\"Automatic Threshold\" finds the cells of the filtered picture.")
                                    .arg(d.settings().gaussianSize)
                              : QString("Filtered the picture (size %1).").arg(d.settings().gaussianSize));
    });
    onDoc(cmd::SubtractBackground, [this](CQuadrelDoc& d) {
        if (d.settings().backgroundRadius <= 0) {
            finishStatus("Set \"Background Radius\" in the Properties panel first (0 subtracts nothing).");
            return;
        }
        // The cells follow the picture, as after the Gaussian filter: the level of the new picture is taken.
        const bool done = runInBackground("Subtract Background", [](CQuadrelDoc& w) {
            {
                ProgressStage subtracting(0.0, 0.6);
                w.OnSubtractBackground();
            }
            if (!w.TakeReports().empty()) return;
            ProgressStage thresholding(0.6, 1.0);
            w.OnAutomaticThreshold();
        });
        if (!done) return;
        finishStatus(QString("Subtracted the background (radius %1) and thresholded the picture again: %2 cells.")
                         .arg(formatNumber(d.settings().backgroundRadius))
                         .arg(d.GetCells()->size()));
    });
    onDoc(cmd::LocalThreshold, [this](CQuadrelDoc& d) {
        if (d.settings().localThreshold == 0) {
            finishStatus("Choose a \"Local Threshold\" rule in the Properties panel first.");
            return;
        }
        if (!runInBackground("Local Threshold", [](CQuadrelDoc& w) { w.OnLocalThreshold(); })) return;
        finishStatus(QString("Thresholded every pixel against its window of %1 pixels: %2 cells.")
                         .arg(formatNumber(d.settings().localWindow))
                         .arg(d.GetCells()->size()));
    });
    onDoc(cmd::DeleteCells, [this](CQuadrelDoc& d) {
        auto deleted = std::make_shared<size_t>(0);
        if (!runInBackground("Delete Cells", [deleted](CQuadrelDoc& w) { *deleted = w.OnDeleteCells(); })) return;
        finishStatus(QString("Deleted %1 cell(s); %2 cells are left.").arg(*deleted).arg(d.GetCells()->size()));
    });
    onDoc(cmd::ResetSettings, [this](CQuadrelDoc& d) {
        const bool typeChanged = d.settings().objectType != defaultSettingsKeepingUnit(d.settings()).objectType;
        d.setSettings(defaultSettingsKeepingUnit(d.settings()));
        m_propertyView->refreshItems();
        // The cells follow the settings at once: the size and border rules are applied when they are measured.
        if (d.hasImage(kSlotLabels) &&
            !runInBackground("Reset to Defaults", [](CQuadrelDoc& w) { w.RecomputeCells(); }))
            return;
        QString note = d.hasImage(kSlotLabels) ? QString("The analysis settings are the defaults again; the cells "
                                                         "were measured again with them (%1 cells).")
                                                     .arg(d.GetCells()->size())
                                               : QString("The analysis settings are the defaults again.");
        // The labels stay those of the last threshold: the object type tells only the next one.
        if (typeChanged)
            note += QString(" The next threshold looks for %1 objects.")
                        .arg(d.settings().objectType == 2 ? "bright or dark (as the picture shows)"
                                                          : (d.settings().brightObjects() ? "bright" : "dark"));
        finishStatus(note);
    });
    onDoc(cmd::FitToWindow, [this](CQuadrelDoc& d) {
        m_imageView->holdZoom();
        d.OnFitToWindow();
    });
    onDoc(cmd::NewClass, [](CQuadrelDoc& d) { d.OnNewClass(); });
    onDoc(cmd::SplitCell,
          [this](CQuadrelDoc&) { runInBackground("Split Cell", [](CQuadrelDoc& w) { w.OnSplitCell(); }); });
    onDoc(cmd::MergeCell,
          [this](CQuadrelDoc&) { runInBackground("Merge Cell", [](CQuadrelDoc& w) { w.OnMergeCell(); }); });
    onDoc(cmd::SplitTouchingCells, [this](CQuadrelDoc&) {
        runInBackground("Split Touching Cells", [](CQuadrelDoc& w) { w.OnSplitTouchingCells(); });
    });
    onDoc(cmd::FeaturesSetup, [](CQuadrelDoc& d) { d.OnFeaturesSetup(); });
    // The rule is chosen on the UI thread and evaluated over the cells in the background.
    onDoc(cmd::NewRuleClass, [this](CQuadrelDoc& d) {
        const std::shared_ptr<TQueryQueue> rule = d.ui().chooseClassRule(d);
        if (!rule) return;
        runInBackground("New Rule Class", [rule](CQuadrelDoc& w) { w.AddRuleClasses(*rule); });
    });
    connect(r.action(cmd::AppExit), &QAction::triggered, this, &QWidget::close);

    // The bar toggles: the action shows and hides the bar, the bar keeps the check mark in step.
    auto toggle = [&](const char* name, QWidget* bar) {
        QAction* a = r.action(name);
        connect(a, &QAction::triggered, bar, &QWidget::setVisible);
        a->setChecked(true);
    };
    toggle(cmd::ViewMenubar, menuBar());
    toggle(cmd::ViewToolbar, m_toolBar);
    toggle(cmd::ViewStatusBar, statusBar());
    for (auto& [name, d] : m_docks) {
        QAction* a = r.action(name);
        connect(a, &QAction::triggered, d, &QWidget::setVisible);
        connect(d, &QDockWidget::visibilityChanged, a, [a, dk = d] { a->setChecked(!dk->isHidden()); });
    }
    connect(m_toolBar, &QToolBar::visibilityChanged, r.action(cmd::ViewToolbar), &QAction::setChecked);

    connect(r.action(cmd::FavoritesFolder), &QAction::triggered, this, &CMainFrame::openFavoritesFolder);
    connect(r.action(cmd::AppAbout), &QAction::triggered, this, [this] {
        AboutDialog about(this);
        about.exec();
    });
    connect(r.action(cmd::VisitShowroom), &QAction::triggered, this, [this] { openWebPage(kShowroomUrl); });
    connect(r.action(cmd::VisitShop), &QAction::triggered, this, [this] { openWebPage(kShopUrl); });
}

void CMainFrame::refresh() {
    CommandStateInput in;
    in.doc = &m_doc;
    in.featureGrid = m_featureGrid->selectionState();
    in.classGrid = m_classGrid->selectionState();
    in.statisticGrid = m_statisticGrid->selectionState();
    in.undo = &m_undo;
    in.busy = m_background && m_background->busy();
    updateCommandStates(*m_registry, in);
    m_registry->action(cmd::ViewMenubar)->setChecked(!menuBar()->isHidden());
    m_registry->action(cmd::ViewStatusBar)->setChecked(!statusBar()->isHidden());
    for (auto& [name, d] : m_docks)
        m_registry->action(name)->setChecked(!d->isHidden());
    updateTitle();
    updateSettingsLine();
    updateComposite();
    if (m_imageView) m_imageView->viewport()->update();
}

bool CMainFrame::showComposite(bool on) {
    m_imageView->composite().setEnabled(on);
    updateComposite();
    m_imageView->redrawPicture();
    return m_imageView->composite().enabled();
}

void CMainFrame::updateComposite() {
    if (!m_imageView || !m_planeBar) return;
    ChannelComposite& c = m_imageView->composite();
    const CQuadrelDoc::PictureOrigin& o = m_doc.GetPictureOrigin();
    const std::string path = m_doc.GetPathName();
    // A document holds one channel; so does the document of a picture whose colours are not channels.
    const bool offered = m_doc.hasImage(kSlotSource) && m_doc.GetNativePlane() && !path.empty() &&
                         !isDdmDocument(path) && o.channel >= 0 && o.channels > 1;
    if (!offered) {
        c.clear();
    } else if (c.enabled() && !c.matches(m_doc) && !m_readingChannels && !(m_background && m_background->busy())) {
        // Read off the UI thread: a large page's channels take a while.
        auto planes = std::make_shared<ChannelComposite::Planes>();
        auto error = std::make_shared<std::string>();
        auto read = std::make_shared<bool>(false);
        const int page = o.page;
        // The end of the task refreshes the window, which comes back here before the task has returned.
        m_readingChannels = true;
        const bool ran = m_background->runTask("Reading the channels", [path, page, planes, error, read] {
            *read = ChannelComposite::readPlanes(path, page, *planes, *error);
        });
        m_readingChannels = false;
        // The document may have changed meanwhile (the window served events): what was read is kept only
        // for the picture it was read for.
        if (ran && *read && m_doc.GetPathName() == planes->path && m_doc.GetPictureOrigin().page == page) {
            c.install(std::move(*planes));
            m_imageView->redrawPicture();
        } else if (ran && !*read) {
            c.setEnabled(false);
            statusBar()->showMessage("The channels could not be shown in colour: " +
                                     shownText(QString::fromStdString(*error)));
        }
    }
    std::array<bool, 4> shown{true, true, true, true};
    for (int i = 0; i < c.count(); ++i)
        shown[static_cast<size_t>(i)] = c.shown(i);
    m_planeBar->showComposite(offered, c.enabled(), std::min(o.channels, ChannelComposite::kMostChannels), shown);
}

void CMainFrame::askChannelRange(int channel) {
    ChannelComposite& c = m_imageView->composite();
    const NativePlane* plane = c.plane(channel);
    if (!plane) return;
    const bool analysed = channel == m_doc.GetPictureOrigin().channel;
    const DisplayRange now = analysed ? m_doc.GetDisplayRange() : c.range(channel);
    QDialog dialog(this);
    dialog.setWindowTitle(QString("Display Range of Channel %1").arg(channel + 1));
    auto* form = new QFormLayout(&dialog);
    auto* low = new QDoubleSpinBox(&dialog);
    auto* high = new QDoubleSpinBox(&dialog);
    for (QDoubleSpinBox* b : {low, high}) {
        b->setDecimals(isFloat(plane->type()) ? 4 : 0);
        b->setRange(std::min(plane->minimum(), now.low) - 1e6, std::max(plane->maximum(), now.high) + 1e6);
    }
    low->setValue(now.low);
    high->setValue(now.high);
    form->addRow("Shown black at", low);
    form->addRow("Shown in full colour at", high);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);
    if (dialog.exec() != QDialog::Accepted || !(high->value() > low->value())) return;
    // The analysed channel's range is the document's, which the Display panel shows.
    if (analysed)
        m_display->setRange(low->value(), high->value());
    else
        c.setRange(channel, DisplayRange{low->value(), high->value()});
    m_imageView->redrawPicture();
}

void CMainFrame::updateSettingsLine() {
    if (!m_settingsLine) return;
    const QString away = settingsAwayFromDefaults(m_doc.settings());
    m_settingsLine->setText(away.isEmpty() ? QStringLiteral("Analysis settings: the defaults.")
                                           : "Analysis settings not the defaults: " + away + ".");
    m_registry->action(cmd::ResetSettings)->setEnabled(!away.isEmpty() && !(m_background && m_background->busy()));
    // The button is there when there is something to reset.
    m_resetButton->setVisible(!away.isEmpty());
}

QString CMainFrame::settingsNote() const {
    const QString away = settingsAwayFromDefaults(m_doc.settings());
    if (away.isEmpty()) return {};
    return "Settings in force, not the defaults: " + away + " (Properties, \"Reset to Defaults\").";
}

bool CMainFrame::isModified() const {
    return !m_clean.sameAs(DocumentSnapshot::of(m_doc));
}

void CMainFrame::markClean() {
    m_clean = DocumentSnapshot::of(m_doc);
    updateTitle();
}

bool CMainFrame::maybeSave() {
    if (!m_doc.hasImage(kSlotSource) || !isModified()) return true;
    const std::string& path = m_doc.GetPathName();
    const QString name = path.empty() ? QStringLiteral("Untitled") : QFileInfo(QString::fromStdString(path)).fileName();
    switch (m_doc.ui().ask(QString("Save the changes to %1?").arg(name).toStdString(), true)) {
    case UiServices::Answer::No:
        return true;
    case UiServices::Answer::Cancel:
        return false;
    case UiServices::Answer::Yes:
        break;
    }
    // A picture is saved as a new document; so is an analysis without a label image to keep.
    if (!m_doc.hasImage(kSlotLabels)) {
        m_doc.ui().showMessage(UiServices::MessageKind::Error,
                               "There is no label image to save: threshold the image first, or discard the changes.");
        return false;
    }
    const std::string old = m_doc.GetPathName();
    if (!m_doc.OnFileSave()) return false;
    afterSave(old);
    return true;
}

QString CMainFrame::busyWith() const {
    const QString step = m_background ? m_background->currentStep() : QString();
    return step.isEmpty() ? m_runningCommand : step;
}

bool CMainFrame::openFile(const QString& given) {
    // A relative path (the command line's) is taken from the current folder once: the title, the recent
    // files and the folder proposed for saving then name the file wherever the program goes on.
    const QString path = given.isEmpty() ? given : QFileInfo(given).absoluteFilePath();
    m_openFailed = false;
    {
        // The question about unsaved changes waits for the user.
        const QString outer = std::exchange(m_runningCommand, QStringLiteral("Open"));
        const bool go = maybeSave();
        m_runningCommand = outer;
        if (!go) return false;
    }
    const QString shown = elidePath(QDir::toNativeSeparators(path));
    spdlog::info("opening {}", shown.toStdString());
    // A new file starts afresh: nothing said about the last one carries over.
    dropNotes();
    statusBar()->showMessage("Opening " + shown + "...");
    statusBar()->repaint();
    // A document file may restore its own active classes; otherwise the region's cells are the work.
    const auto activeBefore = m_doc.GetActiveClasses();
    // Decoding, thresholding and measuring run in the background; a cancelled open changes nothing.
    auto result = std::make_shared<std::pair<bool, std::string>>(false, std::string());
    const std::string file = path.toStdString();
    if (!m_background->run("Opening " + elidePath(QFileInfo(path).fileName(), 60),
                           [result, file, activeBefore](CQuadrelDoc& w) {
                               result->first = w.OnOpenDocument(file, result->second);
                               // A document file may restore its own active classes; otherwise the region's cells are
                               // the work, measured here rather than on the UI thread.
                               if (result->first && w.GetActiveClasses() == activeBefore) {
                                   const bool region = w.GetROIRegion() && w.GetROIRegion()->region;
                                   w.SetActiveClasses({region && w.ClassExists(kInsideROI) ? kInsideROI : kAllCells});
                               }
                           })) {
        statusBar()->showMessage("Opening " + shown + ": cancelled; nothing was changed.");
        refresh();
        return false;
    }
    const bool ok = result->first;
    const std::string error = result->second;
    if (!ok && error == kOpenCancelled) {
        statusBar()->showMessage("Ready");
        return false;
    }
    if (!ok) {
        m_openFailed = true;
        statusBar()->showMessage("Ready");
        const QString text =
            QString("The file %1 could not be opened: %2").arg(shown, shownText(QString::fromStdString(error)));
        m_doc.ui().showMessage(UiServices::MessageKind::Error, text.toStdString());
        refresh();
        return false;
    }
    m_recent.add(path);
    updateRecentMenu();
    // The zoom of the last picture means nothing for this one: it is shown whole.
    m_imageView->showWholePicture();
    // A new document: the panel takes the members afresh, as at every opening.
    m_propertyView->initialUpdate();
    markClean();
    // The history starts with the opened file.
    m_undo.reset(m_doc);
    // A document brings its own label image; only a picture was thresholded on opening. Settings that are not
    // the defaults made these cells: they are named where the user looks.
    m_display->pictureOpened();
    QStringList notes{settingsNote()};
    if (!isDdmDocument(path.toStdString())) notes << automaticThresholdNote();
    notes.removeAll(QString());
    finishStatus(notes.join("  "));
    refresh();
    return true;
}

void CMainFrame::onFileOpen() {
    CProfile paths("Path");
    std::string dir = paths.getString("InitialDir", "");
    if (dir.empty() || !QFileInfo(QString::fromStdString(dir)).isDir()) dir = QDir::homePath().toStdString();
    const std::optional<std::string> chosen = m_doc.ui().chooseOpenFile("Open", openFileFilter().toStdString(), dir);
    if (!chosen) return;
    paths.writeString("InitialDir", QFileInfo(QString::fromStdString(*chosen)).absolutePath().toStdString());
    openFile(QString::fromStdString(*chosen));
}

void CMainFrame::afterSave(const std::string& oldPath) {
    if (m_doc.GetPathName() != oldPath && !m_doc.GetPathName().empty()) {
        m_recent.add(QString::fromStdString(m_doc.GetPathName()));
        updateRecentMenu();
    }
    markClean();
}

void CMainFrame::updateRecentMenu() {
    const QStringList& files = m_recent.files();
    for (int i = 0; i < static_cast<int>(m_recentActions.size()); ++i) {
        QAction* a = m_recentActions[static_cast<size_t>(i)];
        if (i < files.size()) {
            a->setText(QString("&%1 %2").arg(i + 1).arg(elidePath(QDir::toNativeSeparators(files[i]))));
            a->setVisible(true);
        } else {
            a->setVisible(false);
        }
    }
    m_recentSeparator->setVisible(!files.isEmpty());
}

void CMainFrame::updateTitle() {
    const std::string& path = m_doc.GetPathName();
    QString name =
        path.empty() ? QString("Untitled") : elidePath(QFileInfo(QString::fromStdString(path)).fileName(), 80);
    const CQuadrelDoc::PictureOrigin& o = m_doc.GetPictureOrigin();
    const QString plane = planeText(o.page, o.pages, o.channel, o.channels);
    if (!plane.isEmpty()) name += " [" + plane + "]";
    if (m_planeLabel) m_planeLabel->setText(plane);
    syncPlaneBar();
    // "[*]" shows the modified mark where the window system puts it.
    setWindowTitle(name + "[*] - Quadrel");
    setWindowModified(m_doc.hasImage(kSlotSource) && isModified());
}

void CMainFrame::saveLayout() {
    CProfile profile(profileName().toStdString());
    profile.writeString("BarState", saveState().toBase64().toStdString());
    profile.writeString("WindowPlacement", saveGeometry().toBase64().toStdString());
    profile.writeInt("MenuBar", menuBar()->isHidden() ? 0 : 1);
    profile.writeInt("StatusBar", statusBar()->isHidden() ? 0 : 1);
}

bool CMainFrame::restoreLayout() {
    CProfile profile(profileName().toStdString());
    const std::string state = profile.getString("BarState", "");
    if (state.empty()) return false;
    // Every dock must be in a dock area before restoreState places it.
    defaultLayout();
    restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(profile.getString("WindowPlacement", ""))));
    if (!restoreState(QByteArray::fromBase64(QByteArray::fromStdString(state)))) return false;
    menuBar()->setVisible(profile.getInt("MenuBar", 1) != 0);
    statusBar()->setVisible(profile.getInt("StatusBar", 1) != 0);
    return true;
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    if (m_background->busy()) {
        // The running step is abandoned (a save is waited for); the window closes once its wait has returned.
        m_background->cancel();
        event->ignore();
        QTimer::singleShot(100, this, &QWidget::close);
        return;
    }
    if (!maybeSave()) {
        event->ignore();
        return;
    }
    saveLayout();
    m_doc.WriteProperties();
    spdlog::info("main window closed");
    event->accept();
}

void CMainFrame::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void CMainFrame::dropEvent(QDropEvent* event) {
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile()) {
            event->acceptProposedAction();
            openFile(url.toLocalFile());
            return;
        }
}

void CMainFrame::openFavoritesFolder() {
    const QString folder = favoritesFolder();
    if (!QFileInfo(folder).isDir()) {
        QMessageBox::warning(this, folder, "The folder does not exist.");
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        QMessageBox::warning(this, folder, "No application could open the folder.");
}

void CMainFrame::openWebPage(const char* url) {
    if (!QDesktopServices::openUrl(QUrl(url))) spdlog::warn("no browser opened {}", url);
}

} // namespace quadrel
