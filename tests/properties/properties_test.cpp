// SPDX-License-Identifier: BSD-3-Clause
// The property panel: its items, what they accept, the change ids they report and the reload on hint 2.
#include "document/quadrel_doc.h"
#include "properties/property_grid_view.h"
#include "properties/property_items.h"
#include "shell/qt_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QApplication>
#include <QLineEdit>
#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

using namespace quadrel;
using namespace quadrel::test;

namespace {

// Types into a line item as a user would and finishes the input.
void type(CReceiverPropertyValue* item, const QString& text) {
    // The casts assume the item is a line item whose editor is a QLineEdit; the two Qt calls after
    // setText make the change look like a finished user edit rather than a silent text change.
    auto* line = static_cast<CLinePropertyValue*>(item);
    auto* edit = static_cast<QLineEdit*>(line->editor());
    edit->setText(text);
    edit->setModified(true);
    Q_EMIT edit->editingFinished();
}

} // namespace

// QTest runs each private slot as one test, in declaration order. Each slot builds its own
// document and panel, so no test depends on the state another leaves behind.
class PropertiesTest : public QObject {
    Q_OBJECT
    Sandbox m_box;

private Q_SLOTS:
    void categoriesAndItems();
    void inchReloadsTheResolutions();
    void resolutionRefusesNegatives();
    void numbersKeepTheirValueOnBadInput();
    void filterSizeIsClamped();
    void checkAndChoiceWriteTheMembers();
    void namesAndEditorsFitThePanel();
};

// A panel built on a fresh document must show three categories, with their rows in a fixed order
// and the document's defaults as text.
void PropertiesTest::categoriesAndItems() {
    CQuadrelDoc doc;
    CPropertyGridView view(doc);
    QCOMPARE(view.topLevelItemCount(), 3);
    const char* categories[] = {"Calibration", "Object", "Miscellaneous"};
    const std::vector<std::vector<const char*>> items = {
        {"XResolution (pixel/unit)", "YResolution (pixel/unit)", "Measure Unit"},
        {"Minimum Size", "Remove border", "Border size", "Thresholded type", "Threshold method", "Declump Depth",
         "Declump by", "Background Radius", "Local Threshold", "Local Window", "Local k"},
        {"ROI Magnification", "Gaussian Filter Size"}};
    for (int c = 0; c < 3; ++c) {
        QTreeWidgetItem* cat = view.topLevelItem(c);
        QCOMPARE(cat->text(0), QString(categories[c]));
        QCOMPARE(cat->childCount(), static_cast<int>(items[c].size()));
        for (int i = 0; i < cat->childCount(); ++i)
            QCOMPARE(cat->child(i)->text(0), QString(items[c][i]));
    }
    // changeId is the number the item reports through propertyChanged: 16 for the unit and 15 for
    // the X resolution, as the inch test below also observes.
    QCOMPARE(view.item("XResolution (pixel/unit)")->changeId(), 15);
    QCOMPARE(view.item("Measure Unit")->changeId(), 16);
    QCOMPARE(view.item("ROI Magnification")->changeId(), 14);
    QCOMPARE(view.item("Minimum Size")->text(), QString("9"));
    QCOMPARE(view.item("Thresholded type")->text(), QString("Dark"));
    QCOMPARE(view.item("Gaussian Filter Size")->text(), QString("7"));
    QCOMPARE(view.item("Declump Depth")->text(), QString("2"));
    QCOMPARE(view.item("Declump by")->text(), QString("Both"));
    QCOMPARE(view.item("Threshold method")->text(), QString("Intermeans"));
}

// Worked numbers: 10 pixels per millimetre shows as 10 in the first unit. After choosing index 1
// it shows as 10 × 25.4 = 254. Typing 508 stores 508 / 25.4 = 20 per millimetre.
void PropertiesTest::inchReloadsTheResolutions() {
    CQuadrelDoc doc;
    doc.m_calibrationX->setPixelsPerBaseUnit(10);
    doc.m_calibrationY->setPixelsPerBaseUnit(10);
    CPropertyGridView view(doc);
    QCOMPARE(view.item("XResolution (pixel/unit)")->text(), QString("10"));
    QSignalSpy changes(&view, &CPropertyGridView::propertyChanged);
    auto* unit = static_cast<CItemVectorPropValue*>(view.item("Measure Unit"));
    // setCurrentIndex alone does not emit activated, which Qt sends only for user choices, so the
    // test emits it to reach the item's handler.
    unit->comboBox()->setCurrentIndex(1);
    Q_EMIT unit->comboBox()->activated(1);
    QCOMPARE(doc.settings().unitType, 1);
    QCOMPARE(changes.size(), 1);
    // changes[0][0] is the first argument of the first propertyChanged emission, the change id.
    QCOMPARE(changes[0][0].toInt(), 16);
    // The document switched the unit and sent hint 2: both items show pixels per inch.
    QCOMPARE(view.item("XResolution (pixel/unit)")->text(), QString("254"));
    QCOMPARE(view.item("YResolution (pixel/unit)")->text(), QString("254"));

    // Typing 508 pixels per inch stores 20 pixels per millimetre.
    type(view.item("XResolution (pixel/unit)"), "508");
    QCOMPARE(doc.m_calibrationX->pixelsPerBaseUnit(), 20.0);
    QCOMPARE(changes.last()[0].toInt(), 15);
}

// A refused number still reports a change and puts the stored value back in the text. Text that is
// not a number reports nothing, so the spy count goes 1, 2, 2.
void PropertiesTest::resolutionRefusesNegatives() {
    CQuadrelDoc doc;
    doc.m_calibrationX->setPixelsPerBaseUnit(4);
    CPropertyGridView view(doc);
    QSignalSpy changes(&view, &CPropertyGridView::propertyChanged);
    CReceiverPropertyValue* x = view.item("XResolution (pixel/unit)");
    type(x, "-5");
    QCOMPARE(doc.m_calibrationX->pixelsPerBaseUnit(), 4.0);
    QCOMPARE(x->text(), QString("4"));
    QCOMPARE(changes.size(), 1); // the document is still told
    // 0 is refused like a negative value.
    type(x, "0");
    QCOMPARE(doc.m_calibrationX->pixelsPerBaseUnit(), 4.0);
    QCOMPARE(x->text(), QString("4"));
    // The scale is the inverse of 4 pixels per unit, 0.25, which a double holds exactly, so exact
    // equality is sound.
    QVERIFY(doc.CalibrationScale().sx == 0.25);
    type(x, "ten");
    QCOMPARE(x->text(), QString("4"));
    QCOMPARE(changes.size(), 2); // text that is no number is not an edit
}

// Bad text leaves the member unchanged and restores the shown value. Border size takes whole
// numbers only, so 2.5 is refused while 3 is stored. 1e400 is beyond the range of a double, so the
// magnification stays at its 1.0.
void PropertiesTest::numbersKeepTheirValueOnBadInput() {
    CQuadrelDoc doc;
    CPropertyGridView view(doc);
    CReceiverPropertyValue* size = view.item("Minimum Size");
    type(size, "abc");
    QCOMPARE(doc.settings().cleaning.minimumSize, 9.0);
    QCOMPARE(size->text(), QString("9"));
    type(size, "12.5");
    QCOMPARE(doc.settings().cleaning.minimumSize, 12.5);
    CReceiverPropertyValue* border = view.item("Border size");
    type(border, "2.5");
    QCOMPARE(doc.settings().cleaning.borderSize, 1);
    QCOMPARE(border->text(), QString("1"));
    type(border, "3");
    QCOMPARE(doc.settings().cleaning.borderSize, 3);
    type(view.item("ROI Magnification"), "1e400");
    QCOMPARE(doc.settings().roiMagnification, 1.0);
}

void PropertiesTest::filterSizeIsClamped() {
    CQuadrelDoc doc;
    CPropertyGridView view(doc);
    CReceiverPropertyValue* g = view.item("Gaussian Filter Size");
    // The stored size is clamped to the range 3 to 19: 25 gives 19, 1 gives 3 and -4 gives 3. The
    // cases run in order, so "x" expects 11 only because the case before it stored 11.
    const std::pair<const char*, int> cases[] = {{"25", 19}, {"1", 3}, {"11", 11}, {"x", 11}, {"-4", 3}};
    for (const auto& [typed, stored] : cases) {
        type(g, typed);
        QCOMPARE(doc.settings().gaussianSize, stored);
        QCOMPARE(g->text(), QString::number(stored));
    }
}

// A combo's stored value need not equal its index: "Bright" at index 0 stores objectType 1, while
// "Auto" at index 2 stores 2.
void PropertiesTest::checkAndChoiceWriteTheMembers() {
    CQuadrelDoc doc;
    CPropertyGridView view(doc);
    auto* border = static_cast<CBooleanPropValue*>(view.item("Remove border"));
    border->checkBox()->click();
    QVERIFY(doc.settings().cleaning.removeBorder);
    auto* type = static_cast<CItemVectorPropValue*>(view.item("Thresholded type"));
    QCOMPARE(type->comboBox()->itemText(0), QString("Bright"));
    type->comboBox()->setCurrentIndex(0);
    Q_EMIT type->comboBox()->activated(0);
    QCOMPARE(doc.settings().objectType, 1);
    // A rebuilt panel shows the members as they are now.
    view.initialUpdate();
    QVERIFY(static_cast<CBooleanPropValue*>(view.item("Remove border"))->checkBox()->isChecked());
    QCOMPARE(view.item("Thresholded type")->text(), QString("Bright"));
    // Auto polarity and the rule of the automatic level are settings like the others.
    type = static_cast<CItemVectorPropValue*>(view.item("Thresholded type"));
    QCOMPARE(type->comboBox()->itemText(2), QString("Auto"));
    type->comboBox()->setCurrentIndex(2);
    Q_EMIT type->comboBox()->activated(2);
    QCOMPARE(doc.settings().objectType, 2);
    auto* method = static_cast<CItemVectorPropValue*>(view.item("Threshold method"));
    QCOMPARE(method->comboBox()->itemText(1), QString("Otsu"));
    method->comboBox()->setCurrentIndex(1);
    Q_EMIT method->comboBox()->activated(1);
    QCOMPARE(doc.settings().thresholdMethod, 1);
}

// The view is shown and exposed so that its layout, scroll bars and editor geometry are real. A
// horizontal scroll bar maximum of 0 means the content fits the viewport width.
void PropertiesTest::namesAndEditorsFitThePanel() {
    CQuadrelDoc doc;
    CPropertyGridView view(doc);
    view.resize(240, 420);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* unit = static_cast<CItemVectorPropValue*>(view.item("Measure Unit"));
    // Using a combo box must not widen the panel's content: no sideways scrolling, every editor inside.
    unit->comboBox()->setCurrentIndex(1);
    Q_EMIT unit->comboBox()->activated(1);
    unit->comboBox()->setCurrentIndex(0);
    Q_EMIT unit->comboBox()->activated(0);
    QApplication::processEvents();
    QCOMPARE(view.horizontalScrollBar()->maximum(), 0);
    const int width = view.viewport()->width();
    for (const char* name : {"Measure Unit", "Thresholded type", "XResolution (pixel/unit)", "Gaussian Filter Size"}) {
        QWidget* editor = view.item(name)->editor();
        // The editor's top-left corner is mapped into viewport coordinates, so the check is
        // relative to the visible area, 0 to width - 1.
        const QRect r(editor->mapTo(view.viewport(), QPoint(0, 0)), editor->size());
        // The failure message is the item name, telling which editor overflowed.
        QVERIFY2(r.left() >= 0 && r.right() < width, name);
        // Each row's tooltip carries the full name, so a name cut short by a narrow column can
        // still be read.
        QCOMPARE(view.rowOf(name)->toolTip(0), QString(name));
    }
    // The choices show whole: "Millimeter", not "Millimet".
    QVERIFY(unit->comboBox()->width() >= unit->comboBox()->minimumSizeHint().width());
    auto* type = static_cast<CItemVectorPropValue*>(view.item("Thresholded type"));
    QVERIFY(type->comboBox()->width() >= type->comboBox()->minimumSizeHint().width());
    // Wider panels give the names their room.
    view.resize(600, 420);
    QApplication::processEvents();
    // At 600 pixels the name column must be at least as wide as the longest name's rendered
    // advance.
    QVERIFY(view.columnWidth(0) >= view.fontMetrics().horizontalAdvance("XResolution (pixel/unit)"));
}

// QTEST_MAIN creates the QApplication the widgets need and runs every slot. The .moc include
// supplies the meta-object code for a Q_OBJECT class declared in a .cpp file.
QTEST_MAIN(PropertiesTest)
#include "properties_test.moc"
