// SPDX-License-Identifier: BSD-3-Clause
#include "properties/property_grid_view.h"

#include "document/quadrel_doc.h"
#include "properties/property_items.h"

#include <QComboBox>
#include <QHeaderView>
#include <QStyle>

#include <algorithm>

namespace quadrel {

// Each reported field is compared with a default AnalysisSettings that shares s's unit, so a unit
// change alone yields an empty string. Fields not tested here, such as the threshold method or the
// background radius, never appear. For example, if only minimumSize differs and holds 300, the
// result is "Minimum Size 300".
QString settingsAwayFromDefaults(const AnalysisSettings& s) {
    const AnalysisSettings d = defaultSettingsKeepingUnit(s);
    // Up to 10 significant digits without trailing zeros, so 300 prints "300" and 0.25 prints
    // "0.25".
    auto number = [](double v) { return QString::number(v, 'g', 10); };
    QStringList parts;
    if (s.cleaning.minimumSize != d.cleaning.minimumSize) parts << "Minimum Size " + number(s.cleaning.minimumSize);
    if (s.cleaning.removeBorder != d.cleaning.removeBorder)
        parts << QString("Remove border %1").arg(s.cleaning.removeBorder ? "on" : "off");
    if (s.cleaning.borderSize != d.cleaning.borderSize) parts << "Border size " + number(s.cleaning.borderSize);
    // The words come from brightObjects() rather than from the stored value, so the entry always
    // reads "Bright" or "Dark", whatever objectType holds.
    if (s.objectType != d.objectType) parts << QString("Thresholded type %1").arg(s.brightObjects() ? "Bright" : "Dark");
    if (s.declump.depth != d.declump.depth) parts << "Declump Depth " + number(s.declump.depth);
    // Any DeclumpBy value other than Intensity or Both reads "Shape".
    if (s.declump.by != d.declump.by)
        parts << QString("Declump by %1")
                     .arg(s.declump.by == DeclumpBy::Intensity ? "Intensity"
                          : s.declump.by == DeclumpBy::Both    ? "Shape and intensity"
                                                               : "Shape");
    if (s.declump.relativeDepth != d.declump.relativeDepth)
        parts << "Declump relative depth " + number(s.declump.relativeDepth);
    if (s.roiMagnification != d.roiMagnification) parts << "ROI Magnification " + number(s.roiMagnification);
    if (s.gaussianSize != d.gaussianSize) parts << "Gaussian Filter Size " + number(s.gaussianSize);
    return parts.join(", ");
}

// Only unitType is copied; every other field keeps the value a default-constructed
// AnalysisSettings gives it.
AnalysisSettings defaultSettingsKeepingUnit(const AnalysisSettings& settings) {
    AnalysisSettings d;
    d.unitType = settings.unitType;
    return d;
}

CPropertyGridView::CPropertyGridView(CQuadrelDoc& doc, QWidget* parent) : QTreeWidget(parent), m_doc(doc) {
    setObjectName("GENERAL");
    setColumnCount(2);
    setHeaderHidden(true);
    setRootIsDecorated(true);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    // Everything fits the panel's width: no sideways scrolling, names elided (with a tool tip) when the
    // panel is narrow, editors filling what is left.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setTextElideMode(Qt::ElideRight);
    // Column 0 is interactive so that fitColumns can set its width, and column 1 stretches into
    // whatever is left; last-section stretching is turned off so that it does not compete with the
    // Stretch mode.
    header()->setStretchLastSection(false);
    header()->setSectionResizeMode(0, QHeaderView::Interactive);
    header()->setSectionResizeMode(1, QHeaderView::Stretch);
    // From here on the document calls onUpdate on this view; the destructor undoes the
    // registration before anything else.
    m_doc.addView(this);
    initialUpdate();
}

CPropertyGridView::~CPropertyGridView() {
    // Unregistering first keeps the document from calling onUpdate on a half-destroyed view.
    // clear() then deletes the rows and their editors while m_items still exists.
    m_doc.removeView(this);
    clear();
}

// The change ids used are 15 for the calibrations, 16 for the unit, 14 for the ROI magnification
// and 0 for the rest. Items bound to m_edited have already written their field when onCompleted
// runs, so the copy handed to the document carries the edit.
void CPropertyGridView::insertPropertyItem(QTreeWidgetItem* category, std::unique_ptr<CReceiverPropertyValue> item,
                                           int changeId) {
    item->setChangeId(changeId);
    // Capturing this is sound here because the item, and with it this callback, is owned by
    // m_items and goes no later than the view.
    item->onCompleted = [this](CReceiverPropertyValue& edited) {
        // The edited copy goes back whole; the document then applies what the change concerns.
        m_doc.setSettings(m_edited);
        m_doc.OnPropertyChanged(edited.changeId());
        Q_EMIT propertyChanged(edited.changeId());
    };
    auto* row = new QTreeWidgetItem(category, QStringList{item->name()});
    row->setToolTip(0, item->name());
    // The editor is parented to this view, and setItemWidget puts it in the tree, so clear()
    // deletes it together with its row.
    QWidget* editor = item->createEditor(this);
    // An editor never asks for more width than the column gives it.
    editor->setMinimumWidth(0);
    // An Ignored horizontal policy lets the column shrink the editor below its size hint. The
    // vertical policy is kept as the editor had it.
    editor->setSizePolicy(QSizePolicy::Ignored, editor->sizePolicy().verticalPolicy());
    setItemWidget(row, 1, editor);
    // m_items keeps insertion order, so item() returns the first item of a given name.
    m_items.push_back(std::move(item));
}

void CPropertyGridView::initialUpdate() {
    // The rows and editors go before m_items is cleared, so every item's destructor still finds
    // its connection to drop.
    clear(); // deletes the editors with their rows
    m_items.clear();
    // The items bind by address to fields of this member copy, not to the document's settings. The
    // member is only ever assigned, never replaced, so those addresses stay valid until the next
    // rebuild.
    m_edited = m_doc.settings();
    AnalysisSettings& s = m_edited;
    // A category row is bold and spans both columns, so its name is not squeezed into the name
    // column.
    auto category = [this](const QString& name) {
        auto* c = new QTreeWidgetItem(this, QStringList{name});
        QFont f = font();
        f.setBold(true);
        c->setFont(0, f);
        c->setFirstColumnSpanned(true);
        return c;
    };
    QTreeWidgetItem* calibration = category("Calibration");
    // The calibration items are given the document's m_calibrationX and m_calibrationY rather than
    // fields of m_edited, so their edits reach those calibration objects directly.
    insertPropertyItem(
        calibration, std::make_unique<CCalibrationPropertyValue>("XResolution (pixel/unit)", m_doc.m_calibrationX), 15);
    insertPropertyItem(
        calibration, std::make_unique<CCalibrationPropertyValue>("YResolution (pixel/unit)", m_doc.m_calibrationY), 15);
    insertPropertyItem(
        calibration,
        std::make_unique<CItemVectorPropValue>(
            "Measure Unit", &s.unitType,
            CItemVectorPropValue::Choices{{0, "Millimeter"}, {1, "Inch"}, {2, "Micrometre"}, {3, "Pixel"}}),
        16);

    QTreeWidgetItem* object = category("Object");
    insertPropertyItem(object, std::make_unique<COleVariantPropertyValue>("Minimum Size", &s.cleaning.minimumSize), 0);
    insertPropertyItem(object, std::make_unique<CBooleanPropValue>("Remove border", &s.cleaning.removeBorder), 0);
    insertPropertyItem(object, std::make_unique<COleVariantPropertyValue>("Border size", &s.cleaning.borderSize), 0);
    // The list order differs from the values (1, 0, 2); RefreshValue looks a value up by its data,
    // not by its position, so the order is free.
    insertPropertyItem(
        object,
        std::make_unique<CItemVectorPropValue>("Thresholded type", &s.objectType,
                                               CItemVectorPropValue::Choices{{1, "Bright"}, {0, "Dark"}, {2, "Auto"}}),
        0);
    insertPropertyItem(object,
                       std::make_unique<CItemVectorPropValue>(
                           "Threshold method", &s.thresholdMethod,
                           CItemVectorPropValue::Choices{{0, "Intermeans"}, {1, "Otsu"}, {2, "Li"}, {3, "Triangle"},
                                                         {4, "Yen"}, {5, "Huang"}, {6, "Moments"}}),
                       0);
    insertPropertyItem(object, std::make_unique<COleVariantPropertyValue>("Declump Depth", &s.declump.depth), 0);
    insertPropertyItem(
        object,
        std::make_unique<CItemVectorPropValue>("Declump by", &s.declump.by,
                                               CItemVectorPropValue::Choices{{2, "Both"}, {0, "Shape"}, {1, "Intensity"}}),
        0);

    insertPropertyItem(object, std::make_unique<COleVariantPropertyValue>("Background Radius", &s.backgroundRadius), 0);
    insertPropertyItem(object,
                       std::make_unique<CItemVectorPropValue>(
                           "Local Threshold", &s.localThreshold,
                           CItemVectorPropValue::Choices{{0, "None"}, {1, "Niblack"}, {2, "Sauvola"}}),
                       0);
    insertPropertyItem(object, std::make_unique<COleVariantPropertyValue>("Local Window", &s.localWindow), 0);
    insertPropertyItem(object, std::make_unique<COleVariantPropertyValue>("Local k", &s.localK), 0);

    QTreeWidgetItem* misc = category("Miscellaneous");
    insertPropertyItem(misc, std::make_unique<COleVariantPropertyValue>("ROI Magnification", &s.roiMagnification), 14);
    // RefreshValue clamps s.gaussianSize into [kGaussianSizeMin, kGaussianSizeMax], so an
    // out-of-range value in the document is corrected in m_edited when the panel is built.
    insertPropertyItem(misc,
                       std::make_unique<CRangedVariantPropValue>("Gaussian Filter Size", &s.gaussianSize,
                                                                 kGaussianSizeMin, kGaussianSizeMax),
                       0);
    // Every row is expanded and exists before fitColumns measures the names.
    expandAll();
    fitColumns();
}

void CPropertyGridView::resizeEvent(QResizeEvent* event) {
    QTreeWidget::resizeEvent(event);
    fitColumns();
}

// The names are measured as the widest item name plus the indentation, two focus margins and 8
// pixels. The name column then gets at least a third of the width and never more than the width
// minus 40. With available 600, names 150 and the widest combo at 200, min(150, 400) is 150, and
// the max with 200 gives 200.
void CPropertyGridView::fitColumns() {
    const int available = viewport()->width();
    // Before the view is shown its viewport can be 0 wide; the columns are then left as they are.
    if (available <= 0) return;
    int names = 0;
    // Only the children of the categories are measured; the category names span both columns and
    // do not count.
    for (int c = 0; c < topLevelItemCount(); ++c) {
        QTreeWidgetItem* cat = topLevelItem(c);
        for (int i = 0; i < cat->childCount(); ++i)
            names = std::max(names, fontMetrics().horizontalAdvance(cat->child(i)->text(0)));
    }
    names += indentation() + 2 * style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 8;
    // The choices ("Millimeter", "Bright") need their width more than the names need theirs.
    int editors = 0;
    // Only drop-down editors reserve width; line editors and check boxes accept whatever is left.
    for (const auto& item : m_items)
        if (auto* combo = qobject_cast<QComboBox*>(item->editor()))
            editors = std::max(editors, combo->minimumSizeHint().width());
    const int nameWidth = std::max(available / 3, std::min(names, available - editors));
    setColumnWidth(0, std::min(nameWidth, available - 40));
}

// The first row in any category whose column 0 text equals name is returned, or nullptr when none
// matches.
QTreeWidgetItem* CPropertyGridView::rowOf(const QString& name) const {
    for (int c = 0; c < topLevelItemCount(); ++c) {
        QTreeWidgetItem* cat = topLevelItem(c);
        for (int i = 0; i < cat->childCount(); ++i)
            if (cat->child(i)->text(0) == name) return cat->child(i);
    }
    return nullptr;
}

void CPropertyGridView::onUpdate(CQuadrelDoc&, int hint, CDocumentView* sender) {
    // The settings may have come back from the undo history, a background step or an opened document.
    if (sender == this) return;
    // A unit change always reloads. A general hint reloads only when the document's settings
    // differ from m_edited, which leaves editors alone when nothing changed.
    if (hint == kHintUnitChanged || (hint == kHintGeneral && !(m_edited == m_doc.settings()))) refreshItems();
}

void CPropertyGridView::refreshItems() {
    // Assigning into the same m_edited object keeps every item's bound address valid before the
    // items read them again.
    m_edited = m_doc.settings();
    for (const auto& item : m_items)
        item->RefreshValue();
}

CReceiverPropertyValue* CPropertyGridView::item(const QString& name) const {
    // Linear search in insertion order; nullptr when no item has this name.
    for (const auto& i : m_items)
        if (i->name() == name) return i.get();
    return nullptr;
}

} // namespace quadrel
