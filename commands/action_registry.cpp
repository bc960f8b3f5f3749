// SPDX-License-Identifier: BSD-3-Clause
#include "commands/action_registry.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <cstdio>
#include <cstdlib>

namespace quadrel {

namespace {

// One row per command outside the grids; the constructor keys the action by name, and commandId()
// later reads back the stored number.
struct CommandRow {
    const char* name;
    int id;           // the original command number
    const char* text; // menu text; a tab separates the shortcut shown in the menu
    bool checkable = false;
};

// The commands of the main menu, the toolbar and the two context menus.
const CommandRow kCommands[] = {
    {cmd::FileOpen, 57601, "&Open...\tCtrl+O"},
    {cmd::FileSave, 57603, "&Save\tCtrl+S"},
    {cmd::FileSaveAs, 57604, "Save &As..."},
    {cmd::LoadROI, 32796, "Load ROI..."},
    {cmd::AppExit, 57665, "E&xit"},
    {cmd::AutomaticThreshold, 32797, "Automatic Threshold\tCtrl+T"},
    {cmd::ManualThreshold, 32798, "Manual Threshold...\tCtrl+Shift+T"},
    {cmd::FillHoles, 32800, "Fill Hole Object\tCtrl+H"},
    {cmd::RemoveBorder, 32799, "Remove Border Object"},
    {cmd::RemoveSmall, 32801, "Remove Small Object"},
    {cmd::GaussianFilter, 32802, "Gaussian Filter\tCtrl+G"},
    {cmd::GetObjectFeatures, 32803, "Get Object Features\tF5"},
    {cmd::FitToWindow, 32793, "Fit to window\tCtrl+0", true},
    {cmd::NewClass, 32771, "New Class"},
    {cmd::NewRuleClass, 32785, "New..."},
    {cmd::FeaturesSetup, 32786, "Features setup..."},
    {cmd::SplitCell, 32787, "Split Cell"},
    {cmd::MergeCell, 32788, "Merge Cell"},
    {cmd::SplitTouchingCells, 32807, "Split Touching Cells"}, // a number of our own, after the original ones
    {cmd::SubtractBackground, 32808, "Subtract Background"},
    {cmd::LocalThreshold, 32809, "Local Threshold"},
    {cmd::ViewMenubar, 23366, "&Menubar", true},
    {cmd::ViewToolbar, 59392, "&Toolbar", true},
    {cmd::ViewStatusBar, 59393, "&Status Bar", true},
    {cmd::ViewFavorites, 23367, "&Favorites", true},
    {cmd::ViewClasses, 23368, "&Class View", true},
    {cmd::ViewFeatures, 23369, "F&eatures View", true},
    {cmd::ViewProperties, 23370, "&Properties", true},
    {cmd::ViewStatistics, 23371, "St&atistics View", true},
    {cmd::FavoritesFolder, 32804, "Favorites folder..."},
    {cmd::AppAbout, 57664, "&About Quadrel..."},
    {cmd::VisitShowroom, 32805, "Visit our showroom..."},
    {cmd::VisitShop, 32806, "Visit our shop..."},
    // The viewer's commands; they have no number in the original program, so they get their own.
    {cmd::EditUndo, 57643, "&Undo\tCtrl+Z"},
    {cmd::EditRedo, 57644, "&Redo\tCtrl+Shift+Z"},
    {cmd::SelectAllCells, 32900, "Select &All Cells\tCtrl+A"},
    {cmd::ZoomIn, 32901, "Zoom &In\t+"},
    {cmd::ZoomOut, 32902, "Zoom &Out\t-"},
    {cmd::ZoomActual, 32903, "&Actual Pixels (1:1)\t1"},
    {cmd::ToolSelect, 32904, "&Select Cells\tS", true},
    {cmd::ToolRectangle, 32905, "Draw &Rectangle ROI\tR", true},
    {cmd::ToolEllipse, 32906, "Draw &Ellipse ROI\tE", true},
    {cmd::ToolPolygon, 32907, "Draw &Polygon ROI\tP", true},
    {cmd::SaveROI, 32908, "Save ROI..."},
    {cmd::ExportView, 32909, "Export View..."},
    {cmd::ExportPlot, 32910, "Export Plot..."},
    {cmd::ViewDisplay, 32911, "&Display", true},
    {cmd::ViewPlots, 32912, "P&lots", true},
    {cmd::DeleteCells, 32913, "Delete Cells"},
    {cmd::ResetSettings, 32914, "Reset to Defaults"},
    {cmd::NextPage, 32915, "Next Page\tPgDown"},
    {cmd::PreviousPage, 32916, "Previous Page\tPgUp"},
    {cmd::MeasureAllPages, 32917, "Measure All Pages..."},
};

// The three ids pair, in this order, with kFeatureGrid, kClassGrid and kStatisticGrid in the
// constructor's loop.
struct GridCommandRow {
    const char* command;
    int featureId, classId, statisticId;
    const char* text;
};

// Commands every grid offers; each grid gets its own action so that a command acts on the grid whose
// menu showed it. A 0 id means the grid does not serve the command.
const GridCommandRow kGridCommands[] = {
    {cmd::SelectAll, 32772, 32782, 32772, "Select All"},
    {cmd::ClearSelection, 32774, 32783, 32774, "Clear Selection"},
    {cmd::InverseSelection, 32773, 32784, 32773, "Inverse Selection"},
    {cmd::Print, 57607, 57607, 57607, "Print"},
    {cmd::PrintPreview, 57609, 57609, 57609, "Print Preview"},
    {cmd::PrintSetup, 57606, 57606, 57606, "Print Setup..."},
    {cmd::ExportExcel, 32794, 32794, 32794, "Export To Excel"},
    {cmd::ExportCsv, 32795, 32795, 32795, "Export As CSV..."},
    {cmd::Rename, 0, 32775, 0, "Rename"},
    {cmd::Delete, 0, 32776, 0, "Delete\tDel"},
    {cmd::Union, 0, 32777, 0, "Union"},
    {cmd::Intersect, 0, 32778, 0, "Intersect"},
    {cmd::Complement, 0, 32779, 0, "Complement"},
    {cmd::Difference, 0, 32780, 0, "Difference"},
    {cmd::Xor, 0, 32781, 0, "Xor"},
};

// Splits the menu text at its first tab: the left part becomes the visible text and the right part
// the shortcut. For example, "&Save\tCtrl+S" gives the text "&Save" and the shortcut Ctrl+S, while
// text without a tab gets no shortcut. The action is a Qt child of parent, so it is deleted with
// the registry.
QAction* makeAction(QObject* parent, const QString& name, int id, const QString& menuText, bool checkable) {
    const int tab = menuText.indexOf('\t');
    auto* a = new QAction(tab < 0 ? menuText : menuText.left(tab), parent);
    // PortableText parses "Ctrl+Shift+Z" the same way on every platform, so the table's shortcut
    // strings need no per-platform form.
    if (tab >= 0) a->setShortcut(QKeySequence(menuText.mid(tab + 1), QKeySequence::PortableText));
    a->setObjectName(name);
    // This number is what commandId() returns for the action; grid actions of one command can
    // share it.
    a->setData(id);
    a->setCheckable(checkable);
    return a;
}

} // namespace

// gridCommand(kClassGrid, cmd::Rename) gives "class.Rename". The constructor keys grid actions
// with this, so a caller must build the same string to find one.
QString gridCommand(const char* grid, const char* command) {
    return QString("%1.%2").arg(grid, command);
}

ActionRegistry::ActionRegistry(QObject* parent) : QObject(parent) {
    for (const CommandRow& row : kCommands)
        m_actions[row.name] = makeAction(this, row.name, row.id, row.text, row.checkable);
    // Each grid row makes up to three separate actions. "Print" makes feature.Print, class.Print
    // and statistic.Print, all with data 57607. "Rename" (0, 32775, 0) makes only class.Rename.
    for (const GridCommandRow& row : kGridCommands) {
        const std::pair<const char*, int> grids[] = {
            {kFeatureGrid, row.featureId}, {kClassGrid, row.classId}, {kStatisticGrid, row.statisticId}};
        for (const auto& [grid, id] : grids) {
            if (id == 0) continue;
            const QString name = gridCommand(grid, row.command);
            // Grid actions are never checkable, whatever the row says.
            m_actions[name] = makeAction(this, name, id, row.text, false);
        }
    }
    // The shortcuts belong to the main window, not to whichever panel has the focus.
    for (auto& [name, a] : m_actions)
        a->setShortcutContext(Qt::WindowShortcut);
}

// Rather than returning null, an unknown name prints to stderr and aborts, so callers never test
// the result; contains() is the way to ask first.
QAction* ActionRegistry::action(const QString& name) const {
    auto it = m_actions.find(name);
    if (it == m_actions.end()) {
        std::fprintf(stderr, "quadrel: no command named %s\n", qPrintable(name));
        std::abort();
    }
    return it->second;
}

// The names come back in the map's sorted QString order, not in the order of the tables.
std::vector<QString> ActionRegistry::names() const {
    std::vector<QString> out;
    for (const auto& [name, a] : m_actions)
        out.push_back(name);
    return out;
}

// Each name goes through action(), so a misspelled name aborts here. The same QAction object may
// be added to several menus and stays one action.
void ActionRegistry::fill(QMenu* menu, const std::vector<QString>& names) const {
    for (const QString& n : names) {
        if (n.isEmpty())
            menu->addSeparator();
        else
            menu->addAction(action(n));
    }
}

// Walks the text up to the first tab, drops a single "&" and keeps one "&" of "&&". It then trims
// and strips trailing dots and U+2026 ellipses. For example, "Save &As..." gives "Save As", and
// "&Actual Pixels (1:1)\t1" gives "Actual Pixels (1:1)". A null action gives an empty string.
QString ActionRegistry::plainText(const QAction* action) {
    if (!action) return {};
    const QString text = action->text();
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\t') break;
        // "&&" is a literal ampersand, a single "&" marks the mnemonic.
        if (text[i] == '&') {
            // Skipping the second "&" keeps it from being read again as a mnemonic mark.
            if (i + 1 < text.size() && text[i + 1] == '&') out += '&', ++i;
            continue;
        }
        out += text[i];
    }
    out = out.trimmed();
    // The loop removes every trailing dot or ellipsis, not just one. The final trim removes a
    // space left in front of them, as in "Foo ...".
    while (out.endsWith('.') || out.endsWith(QChar(0x2026)))
        out.chop(1);
    return out.trimmed();
}

// Returns the int stored by makeAction, or 0 for a null action. Because grid copies share numbers,
// the result does not single out one action.
int ActionRegistry::commandId(const QAction* action) {
    return action ? action->data().toInt() : 0;
}

} // namespace quadrel
