// SPDX-License-Identifier: BSD-3-Clause
#include "properties/property_items.h"

#include "document/quadrel_doc.h"
#include "grids/scientific_format.h"
#include "persistence/calibration.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QLocale>
#include <algorithm>
#include <cmath>

namespace quadrel {

// The text is trimmed and read in the current locale first, then in the C locale, so "1,5" in a
// locale with a decimal comma and "1.5" both give 1.5. Infinite and NaN results are refused, and
// on failure value is left unchanged.
bool parseNumber(const QString& text, double& value) {
    const QString t = text.trimmed();
    bool ok = false;
    double v = QLocale().toDouble(t, &ok);
    if (!ok) v = QLocale::c().toDouble(t, &ok);
    if (!ok || !std::isfinite(v)) return false;
    value = v;
    return true;
}

namespace {

QString numberText(double v) {
    // 15 significant digits, so a stored 0.1 shows back as "0.1" rather than with representation
    // noise.
    return QString::number(v, 'g', 15);
}

} // namespace

CReceiverPropertyValue::~CReceiverPropertyValue() {
    // A line editor losing its focus while the panel is taken down would otherwise commit into this item.
    QObject::disconnect(m_editorSignal);
}

// ---- line items ----

QWidget* CLinePropertyValue::createEditor(QWidget* parent) {
    // m_editor is set before RefreshValue because show() does nothing without an editor. The
    // connection uses the editor as its context, so it ends when the editor is destroyed.
    auto* edit = new QLineEdit(parent);
    edit->setFrame(false);
    edit->setObjectName(name());
    m_editor = edit;
    RefreshValue();
    m_editorSignal = QObject::connect(edit, &QLineEdit::editingFinished, edit, [this] {
        // show() and commit() clear the modified flag, so leaving a field the user did not change
        // commits nothing.
        if (line()->isModified()) commit();
    });
    return edit;
}

QLineEdit* CLinePropertyValue::line() const {
    // The cast holds because createEditor is the only place that sets m_editor for a line item,
    // always to a QLineEdit.
    return static_cast<QLineEdit*>(m_editor.data());
}

QString CLinePropertyValue::text() const {
    return m_editor ? line()->text() : QString();
}

void CLinePropertyValue::show(const QString& text) {
    if (!m_editor) return;
    line()->setText(text);
    // Text set by the program must not count as a user change, or the next editingFinished would
    // commit it.
    line()->setModified(false);
}

void CLinePropertyValue::commit() {
    if (!m_editor) return;
    const QString typed = line()->text();
    const bool tell = apply(typed);
    // apply() usually shows the stored value again, which changes the text; the flag is cleared
    // after it so that this does not look like a new edit.
    line()->setModified(false);
    if (tell) completed();
}

CCalibrationPropertyValue::CCalibrationPropertyValue(QString name, std::shared_ptr<TCalibration> calibration)
    : CLinePropertyValue(std::move(name)), m_calibration(std::move(calibration)) {}

void CCalibrationPropertyValue::RefreshValue() {
    show(formatScientific(m_calibration->pixelsPerUnit(1.0, 0.0), -1));
}

// Unreadable text restores the shown value and tells no one. Any readable number returns true, so
// the document is notified even when a value of 0 or less left the calibration unchanged. The
// typed value is divided by unitFactor, with 0 counting as 1: 200 with a unitFactor of 2 stores
// 100 per base unit.
bool CCalibrationPropertyValue::apply(const QString& text) {
    double v = 0;
    if (!parseNumber(text, v)) {
        RefreshValue();
        return false;
    }
    if (v > 0) {
        const double factor = m_calibration->unitFactor == 0 ? 1.0 : m_calibration->unitFactor;
        m_calibration->setPixelsPerBaseUnit(v / factor);
    }
    // A resolution of 0 or less is refused: the calibration stays and shows again. (0 would make every
    // length of this axis fall back to pixels while the other axis stays calibrated.)
    RefreshValue();
    return true;
}

COleVariantPropertyValue::COleVariantPropertyValue(QString name, Member member)
    : CLinePropertyValue(std::move(name)), m_member(std::move(member)) {}

void COleVariantPropertyValue::RefreshValue() {
    if (auto* d = std::get_if<double*>(&m_member))
        show(numberText(**d));
    else
        show(QString::number(*std::get<int32_t*>(m_member)));
}

// A double member takes any finite number. An integer member takes only whole numbers within
// int32, so "12" and "1.2e1" store 12 while "12.5" and "3e10" are refused. The field is always
// redrawn from the member, so " 7 " shows as "7".
bool COleVariantPropertyValue::apply(const QString& text) {
    double v = 0;
    bool ok = parseNumber(text, v);
    if (ok) {
        if (auto* d = std::get_if<double*>(&m_member)) {
            **d = v;
        } else {
            // Only whole numbers in range fit an integer member.
            ok = v == std::trunc(v) && v >= INT32_MIN && v <= INT32_MAX;
            if (ok) *std::get<int32_t*>(m_member) = static_cast<int32_t>(v);
        }
    }
    RefreshValue();
    return ok;
}

CRangedVariantPropValue::CRangedVariantPropValue(QString name, int32_t* member, int32_t minimum, int32_t maximum)
    : CLinePropertyValue(std::move(name)), m_member(member), m_minimum(minimum), m_maximum(maximum) {}

void CRangedVariantPropValue::RefreshValue() {
    *m_member = std::clamp(*m_member, m_minimum, m_maximum);
    show(QString::number(*m_member));
}

// Fractions are refused. Whole numbers are clamped in double before the cast, so a huge input such
// as 1e20 becomes m_maximum instead of overflowing int32.
bool CRangedVariantPropValue::apply(const QString& text) {
    double v = 0;
    if (!parseNumber(text, v) || v != std::trunc(v)) {
        RefreshValue();
        return false;
    }
    const double clamped = std::clamp(v, static_cast<double>(m_minimum), static_cast<double>(m_maximum));
    *m_member = static_cast<int32_t>(clamped);
    RefreshValue();
    return true;
}

// ---- check box ----

CBooleanPropValue::CBooleanPropValue(QString name, bool* member)
    : CReceiverPropertyValue(std::move(name)), m_member(member) {}

QWidget* CBooleanPropValue::createEditor(QWidget* parent) {
    auto* box = new QCheckBox(parent);
    box->setObjectName(name());
    m_editor = box;
    RefreshValue();
    // clicked fires on user clicks but not on setChecked from RefreshValue, so reloading never
    // reports a completion.
    m_editorSignal = QObject::connect(box, &QCheckBox::clicked, box, [this](bool checked) {
        *m_member = checked;
        completed();
    });
    return box;
}

QCheckBox* CBooleanPropValue::checkBox() const {
    return static_cast<QCheckBox*>(m_editor.data());
}

void CBooleanPropValue::RefreshValue() {
    if (m_editor) checkBox()->setChecked(*m_member);
}

QString CBooleanPropValue::text() const {
    // The text is taken from the member, not the box, so it is valid even before an editor exists.
    return *m_member ? "true" : "false";
}

// ---- drop-down list ----

CItemVectorPropValue::CItemVectorPropValue(QString name, std::function<int32_t()> get,
                                           std::function<void(int32_t)> set, Choices choices)
    : CReceiverPropertyValue(std::move(name)), m_get(std::move(get)), m_set(std::move(set)),
      m_choices(std::move(choices)) {}

QWidget* CItemVectorPropValue::createEditor(QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name());
    box->setEditable(false); // only the listed choices
    for (const auto& [value, text] : m_choices)
        box->addItem(text, value);
    m_editor = box;
    RefreshValue();
    // activated fires only on a user's choice, not on setCurrentIndex in RefreshValue, so
    // reloading does not notify the document.
    m_editorSignal = QObject::connect(box, &QComboBox::activated, box, [this](int index) {
        if (index < 0) return;
        m_set(comboBox()->itemData(index).toInt());
        completed();
    });
    return box;
}

QComboBox* CItemVectorPropValue::comboBox() const {
    return static_cast<QComboBox*>(m_editor.data());
}

void CItemVectorPropValue::RefreshValue() {
    if (!m_editor) return;
    // A value missing from the choices shows the first entry but leaves the member unchanged until
    // the user picks one.
    const int index = comboBox()->findData(m_get());
    comboBox()->setCurrentIndex(index < 0 ? 0 : index);
}

QString CItemVectorPropValue::text() const {
    return m_editor ? comboBox()->currentText() : QString();
}

} // namespace quadrel
