// SPDX-License-Identifier: BSD-3-Clause
#include "dialogs/setup_dialogs.h"

#include "core/feature_catalog.h"
#include "document/query_rules.h"
#include "persistence/stream_file.h"
#include "document/quadrel_doc.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace quadrel {

namespace {

// Builds the chooser used when a dialog is given none: a save request shows a save-file dialog,
// anything else an open-file dialog, both starting in `dir` with `filter`. The dialog's own
// pointer is captured, so the file dialogs sit over it.
FileChooser defaultChooser(QWidget* parent) {
    return [parent](bool save, const QString& filter, const QString& dir) -> std::optional<std::string> {
        const QString path = save ? QFileDialog::getSaveFileName(parent, QString(), dir, filter)
                                  : QFileDialog::getOpenFileName(parent, QString(), dir, filter);
        // Qt gives an empty path when the user cancels; returning nullopt makes onLoad and
        // onSaveAs return without touching the model.
        if (path.isEmpty()) return std::nullopt;
        return path.toStdString();
    };
}

// The button gets `parent` as its Qt parent, which owns and deletes it; the text is read as UTF-8.
QPushButton* button(const char* text, QWidget* parent) { return new QPushButton(QString::fromUtf8(text), parent); }

} // namespace

// Each combo item carries the choice's data next to its text, so a feature item's data is the
// feature id that showUnit and setMeasureUnit read back. The signal handlers keep the model's
// feature, operator and selected line in step with the widgets.
CClassSetupDialog::CClassSetupDialog(QWidget* parent, FileChooser chooser)
    : QDialog(parent), m_chooser(chooser ? std::move(chooser) : defaultChooser(this)) {
    setWindowTitle(QString::fromUtf8(ClassSetupModel::kCaption));
    m_feature = new QComboBox(this);
    for (const auto& c : m_model.featureChoices()) m_feature->addItem(QString::fromStdString(c.text), c.data);
    m_unit = new QLabel(this);
    m_unit->setObjectName(QStringLiteral("unit"));
    // Reserves the width of a wide unit text up front, so the value box does not change size when
    // the feature or measure unit changes.
    m_unit->setMinimumWidth(fontMetrics().horizontalAdvance(QStringLiteral("inch\u00B3 ")));
    // Must come after the feature box is filled and the unit label exists, because it rewrites
    // every feature item and fills the label; millimetre is the starting unit until the caller
    // sets the document's.
    setMeasureUnit(0);
    m_operator = new QComboBox(this);
    for (const auto& c : m_model.operatorChoices()) m_operator->addItem(QString::fromStdString(c.text), c.data);
    m_value = new QLineEdit(this);
    m_list = new QListWidget(this);
    // The model learns the new feature before the label asks for its unit.
    connect(m_feature, &QComboBox::currentIndexChanged, this, [this](int i) {
        m_model.setFeatureIndex(i);
        showUnit();
    });
    connect(m_operator, &QComboBox::currentIndexChanged, this, [this](int i) { m_model.setOperatorIndex(i); });
    connect(m_list, &QListWidget::currentRowChanged, this, [this](int row) { m_model.setSelectedLine(row); });

    auto* add = button("Add", this);
    auto* andB = button("AND", this);
    auto* orB = button("OR", this);
    auto* del = button("Delete", this);
    auto* load = button("Load...", this);
    auto* save = button("Save As...", this);
    auto* ok = button("OK", this);
    auto* cancel = button("Cancel", this);
    // The default button makes Enter accept the dialog.
    ok->setDefault(true);
    connect(add, &QPushButton::clicked, this, &CClassSetupDialog::onAdd);
    connect(andB, &QPushButton::clicked, this, &CClassSetupDialog::onAnd);
    connect(orB, &QPushButton::clicked, this, &CClassSetupDialog::onOr);
    connect(del, &QPushButton::clicked, this, &CClassSetupDialog::onDelete);
    connect(load, &QPushButton::clicked, this, &CClassSetupDialog::onLoad);
    connect(save, &QPushButton::clicked, this, &CClassSetupDialog::onSaveAs);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Rows: headings; feature, operator, value with unit and Add; the rule list over three columns
    // with AND, OR and Delete beside it; Load and Save As on the left, OK and Cancel on the right.
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("Feature"), this), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("Op"), this), 0, 1);
    grid->addWidget(m_feature, 1, 0);
    grid->addWidget(m_operator, 1, 1);
    auto* valueRow = new QHBoxLayout;
    valueRow->addWidget(m_value, 1);
    valueRow->addWidget(m_unit);
    grid->addLayout(valueRow, 1, 2);
    grid->addWidget(add, 1, 3);
    auto* side = new QVBoxLayout;
    for (QPushButton* b : {andB, orB, del}) side->addWidget(b);
    side->addStretch();
    grid->addWidget(m_list, 2, 0, 1, 3);
    grid->addLayout(side, 2, 3);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(load);
    bottom->addWidget(save);
    bottom->addStretch();
    bottom->addWidget(ok);
    bottom->addWidget(cancel);
    grid->addLayout(bottom, 3, 0, 1, 4);
}

namespace {

// The unit a rule on the feature compares in, in the document's measure unit.
std::string unitOf(int32_t featureId, int32_t unitType) {
    const FeatureEntry* f = findFeature(featureId);
    return f ? featureUnit(*f, measureUnitName(unitType)) : std::string();
}

} // namespace

void CClassSetupDialog::setMeasureUnit(int32_t unitType) {
    // Rules compare calibrated values: "Area > 100" means 100 mm² on a calibrated image. The feature box
    // and the unit beside the value say so.
    m_unitType = unitType;
    // Each item text is rebuilt from the model's plain text, so calling this again does not stack
    // suffixes: text "Area" with unit "u" shows as "Area (u)", and a feature without a unit keeps
    // its plain text.
    for (int i = 0; i < m_feature->count(); ++i) {
        // Index i of the combo matches index i of featureChoices because the constructor filled
        // the combo from that list in order.
        const auto& c = m_model.featureChoices()[static_cast<size_t>(i)];
        const std::string unit = unitOf(c.data, unitType);
        m_feature->setItemText(i, QString::fromStdString(unit.empty() ? c.text : c.text + " (" + unit + ")"));
    }
    showUnit();
}

void CClassSetupDialog::showUnit() {
    const int i = m_feature->currentIndex();
    // An empty feature box has current index -1; the label is then left as it is.
    if (i < 0) return;
    m_unit->setText(QString::fromStdString(unitOf(m_feature->itemData(i).toInt(), m_unitType)));
}

void CClassSetupDialog::refreshList() {
    // The list is rebuilt from the model's lines, so the visible order is always the model's
    // postfix order; the highlighted row is not restored.
    m_list->clear();
    for (const std::string& line : m_model.ruleLines()) m_list->addItem(QString::fromStdString(line));
}

void CClassSetupDialog::onAdd() {
    // The value text reaches the model only when Add is pressed, so edits in the box do not change
    // the model on their own.
    m_model.setValueText(m_value->text().toStdString());
    m_model.add();
    refreshList();
}

void CClassSetupDialog::onAnd() {
    // AND and OR append an operator to the postfix rule, acting on the lines already entered.
    m_model.addAnd();
    refreshList();
}

void CClassSetupDialog::onOr() {
    m_model.addOr();
    refreshList();
}

void CClassSetupDialog::onDelete() {
    // The row is read again at the moment of deleting, so the model removes the line that is
    // highlighted now.
    m_model.setSelectedLine(m_list->currentRow());
    m_model.deleteSelected();
    refreshList();
}

void CClassSetupDialog::onLoad() {
    // The chooser starts in the model's file folder; a cancelled choice leaves the rules
    // unchanged.
    const auto path = m_chooser(false, QStringLiteral("Class Files (*.slt)"), QString::fromStdString(m_model.fileFolder()));
    if (!path) return;
    const StreamReadResult r = m_model.load(*path);
    if (!r.ok())
        QMessageBox::warning(this, windowTitle(), QString::fromStdString(*path + ": " + streamReadMessage(r, "class rule file")));
    // The list is redrawn whether or not the load succeeded, so it shows whatever the model now
    // holds.
    refreshList();
}

void CClassSetupDialog::onSaveAs() {
    const auto path = m_chooser(true, QStringLiteral("Class Files (*.slt)"), QString::fromStdString(m_model.fileFolder()));
    if (!path) return;
    std::string error;
    // Saving does not change the rules, so the list is not redrawn; the model supplies the error
    // text.
    if (!m_model.saveAs(*path, &error)) QMessageBox::warning(this, windowTitle(), QString::fromStdString(error));
}

CFeatureSetupDialog::CFeatureSetupDialog(std::vector<int32_t> chosen, QWidget* parent, FileChooser chooser)
    : QDialog(parent), m_model(std::move(chosen)), m_chooser(chooser ? std::move(chooser) : defaultChooser(this)) {
    setWindowTitle(QString::fromUtf8(FeaturesSetupModel::kCaption));
    m_available = new QListWidget(this);
    m_chosen = new QListWidget(this);
    // Extended selection lets the user pick several rows with Shift or Ctrl; takeSelections passes
    // all of them to the model.
    for (QListWidget* l : {m_available, m_chosen}) l->setSelectionMode(QAbstractItemView::ExtendedSelection);
    auto* addAll = button("->>", this);
    auto* addSel = button("-->", this);
    auto* remSel = button("<--", this);
    auto* remAll = button("<<-", this);
    auto* up = button("&Up", this);
    auto* down = button("&Down", this);
    auto* ok = button("OK", this);
    auto* cancel = button("Cancel", this);
    auto* load = button("&Load...", this);
    auto* save = button("&Save As...", this);
    ok->setDefault(true);
    connect(addAll, &QPushButton::clicked, this, &CFeatureSetupDialog::onAddAll);
    connect(addSel, &QPushButton::clicked, this, &CFeatureSetupDialog::onAddSelected);
    connect(remSel, &QPushButton::clicked, this, &CFeatureSetupDialog::onRemoveSelected);
    connect(remAll, &QPushButton::clicked, this, &CFeatureSetupDialog::onRemoveAll);
    connect(up, &QPushButton::clicked, this, &CFeatureSetupDialog::onUp);
    connect(down, &QPushButton::clicked, this, &CFeatureSetupDialog::onDown);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(load, &QPushButton::clicked, this, &CFeatureSetupDialog::onLoad);
    connect(save, &QPushButton::clicked, this, &CFeatureSetupDialog::onSaveAs);

    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel(QStringLiteral("Available fields"), this), 0, 0);
    grid->addWidget(new QLabel(QStringLiteral("Selected fields"), this), 0, 2);
    grid->addWidget(m_available, 1, 0, 2, 1);
    auto* middle = new QVBoxLayout;
    for (QPushButton* b : {addAll, addSel, remSel, remAll}) middle->addWidget(b);
    middle->addStretch();
    grid->addLayout(middle, 1, 1);
    grid->addWidget(m_chosen, 1, 2);
    auto* order = new QHBoxLayout;
    order->addWidget(up);
    order->addWidget(down);
    grid->addLayout(order, 2, 2);
    auto* right = new QVBoxLayout;
    for (QPushButton* b : {ok, cancel}) right->addWidget(b);
    right->addStretch();
    for (QPushButton* b : {load, save}) right->addWidget(b);
    grid->addLayout(right, 1, 3, 2, 1);
    // Fills both lists from the model at the end of construction.
    refreshLists();
}

void CFeatureSetupDialog::takeSelections() {
    // Collects the selected row indices of both lists in ascending order; every action that works
    // on a selection calls this first, while Add All and Remove All do not need it.
    std::vector<int> a, c;
    for (int i = 0; i < m_available->count(); ++i)
        if (m_available->item(i)->isSelected()) a.push_back(i);
    for (int i = 0; i < m_chosen->count(); ++i)
        if (m_chosen->item(i)->isSelected()) c.push_back(i);
    m_model.setAvailableSelection(a);
    m_model.setChosenSelection(c);
}

void CFeatureSetupDialog::refreshLists() {
    m_available->clear();
    for (const std::string& name : m_model.available()) m_available->addItem(QString::fromStdString(name));
    m_chosen->clear();
    for (const auto& e : m_model.chosen()) m_chosen->addItem(QString::fromStdString(e.text));
    // Only the chosen list's selection is restored, with indices outside the list skipped, so the
    // moved rows stay highlighted and pressing Up or Down again moves the same features.
    for (int i : m_model.chosenSelection())
        if (i >= 0 && i < m_chosen->count()) m_chosen->item(i)->setSelected(true);
}

void CFeatureSetupDialog::onAddAll() {
    m_model.addAll();
    refreshLists();
}
void CFeatureSetupDialog::onAddSelected() {
    takeSelections();
    m_model.addSelected();
    refreshLists();
}
void CFeatureSetupDialog::onRemoveSelected() {
    takeSelections();
    m_model.removeSelected();
    refreshLists();
}
void CFeatureSetupDialog::onRemoveAll() {
    m_model.removeAll();
    refreshLists();
}
void CFeatureSetupDialog::onUp() {
    // The selection is handed over first so the model moves the rows the user marked.
    takeSelections();
    m_model.moveUp();
    refreshLists();
}
void CFeatureSetupDialog::onDown() {
    takeSelections();
    m_model.moveDown();
    refreshLists();
}

void CFeatureSetupDialog::onLoad() {
    // Same steps as the class dialog's load: a cancelled choice changes nothing, a failure is
    // reported with its path, and the lists are redrawn either way.
    const auto path = m_chooser(false, QStringLiteral("Feature lists (*.fts)"), QString::fromStdString(m_model.fileFolder()));
    if (!path) return;
    const StreamReadResult r = m_model.load(*path);
    if (!r.ok())
        QMessageBox::warning(this, windowTitle(), QString::fromStdString(*path + ": " + streamReadMessage(r, "feature-list file")));
    refreshLists();
}

void CFeatureSetupDialog::onSaveAs() {
    const auto path = m_chooser(true, QStringLiteral("Feature lists (*.fts)"), QString::fromStdString(m_model.fileFolder()));
    if (!path) return;
    std::string error;
    if (!m_model.saveAs(*path, &error)) QMessageBox::warning(this, windowTitle(), QString::fromStdString(error));
}

bool runClassSetupCommand(CQuadrelDoc& doc, QWidget* parent, const std::function<int(CClassSetupDialog&)>& exec) {
    // The document takes the rule here, on the calling thread; a cancelled dialog gives null and
    // leaves the document unchanged.
    const std::shared_ptr<TQueryQueue> rule = chooseClassRule(doc, parent, exec);
    if (!rule) return false;
    doc.AddRuleClasses(*rule);
    return true;
}

std::shared_ptr<TQueryQueue> chooseClassRule(CQuadrelDoc& doc, QWidget* parent,
                                             const std::function<int(CClassSetupDialog&)>& exec) {
    CClassSetupDialog dialog(parent);
    // Set before the dialog runs, so feature texts and the value's unit show the document's
    // reported unit.
    dialog.setMeasureUnit(doc.ReportedUnitType());
    // A supplied `exec` drives the dialog in place of the modal loop.
    const int result = exec ? exec(dialog) : dialog.exec();
    if (result != QDialog::Accepted) return nullptr;
    // The rule is copied out of the model before the dialog is destroyed at the end of the
    // function.
    return std::make_shared<TQueryQueue>(dialog.model().rule());
}

bool runFeaturesSetupCommand(CQuadrelDoc& doc, QWidget* parent, const std::function<int(CFeatureSetupDialog&)>& exec) {
    std::vector<int32_t> ids;
    // The dialog starts from the document's current features in list order.
    for (const auto& [pos, f] : *doc.GetFeatures()) ids.push_back(f.id());
    CFeatureSetupDialog dialog(ids, parent);
    const int result = exec ? exec(dialog) : dialog.exec();
    if (result != QDialog::Accepted) return false;
    FeatureList list;
    int32_t pos = 0;
    // Positions are renumbered from 0 in the chosen order: chosen ids 7 then 3 give {0: feature 7,
    // 1: feature 3}.
    for (int32_t id : dialog.model().chosenIdentifiers()) list[pos++] = TFeature(id);
    doc.SetFeatures(list);
    return true;
}

} // namespace quadrel
