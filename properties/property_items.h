// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace quadrel {

class TCalibration;

// An item of the property panel, bound to one document member. Its editor writes the member when the
// user completes an input, then the item reports the completion (with its change id) to the panel.
class CReceiverPropertyValue {
public:
    explicit CReceiverPropertyValue(QString name) : m_name(std::move(name)) {}
    virtual ~CReceiverPropertyValue();
    CReceiverPropertyValue(const CReceiverPropertyValue&) = delete;
    CReceiverPropertyValue& operator=(const CReceiverPropertyValue&) = delete;

    const QString& name() const { return m_name; }
    // The change id handed to the document after an edit; 0 when the item has none.
    int changeId() const { return m_changeId; }
    void setChangeId(int id) { m_changeId = id; }

    // The editor is created once and owned by the parent widget.
    virtual QWidget* createEditor(QWidget* parent) = 0;
    QWidget* editor() const { return m_editor; }
    // Reloads the editor from the bound member.
    virtual void RefreshValue() = 0;
    // The text the editor shows.
    virtual QString text() const = 0;

    std::function<void(CReceiverPropertyValue&)> onCompleted;

protected:
    void completed() {
        if (onCompleted) onCompleted(*this);
    }
    // The editor belongs to the panel's widgets and may outlive this item (the panel's widgets go after
    // its items): tracked, so that what it signals on the way out never reaches an item that is gone.
    QPointer<QWidget> m_editor;
    QMetaObject::Connection m_editorSignal; // the editor's signal this item listens to

private:
    QString m_name;
    int m_changeId = 0;
};

// Base of the items typed into a line: the input is taken when the user finishes it (Return or leaving
// the field) and only when it was changed.
class CLinePropertyValue : public CReceiverPropertyValue {
public:
    using CReceiverPropertyValue::CReceiverPropertyValue;
    QWidget* createEditor(QWidget* parent) override;
    QString text() const override;
    // Takes the editor's text as if the user had finished typing it.
    void commit();

protected:
    // Applies the typed text; returns whether the document is to be told.
    virtual bool apply(const QString& text) = 0;
    void show(const QString& text);
    QLineEdit* line() const;
};

// Pixels per measure unit of one calibration. Negative values are refused (the old value shows again).
class CCalibrationPropertyValue : public CLinePropertyValue {
public:
    CCalibrationPropertyValue(QString name, std::shared_ptr<TCalibration> calibration);
    void RefreshValue() override;

protected:
    bool apply(const QString& text) override;

private:
    std::shared_ptr<TCalibration> m_calibration;
};

// A number: invalid input keeps the previous value. Items are bound by address to a member that outlives
// them (a field of the settings the panel edits).
class COleVariantPropertyValue : public CLinePropertyValue {
public:
    using Member = std::variant<double*, int32_t*>;
    COleVariantPropertyValue(QString name, Member member);
    void RefreshValue() override;

protected:
    bool apply(const QString& text) override;

private:
    Member m_member;
};

// An integer with a range: input outside it is brought to the nearer bound and shown so.
class CRangedVariantPropValue : public CLinePropertyValue {
public:
    CRangedVariantPropValue(QString name, int32_t* member, int32_t minimum, int32_t maximum);
    void RefreshValue() override;

protected:
    bool apply(const QString& text) override;

private:
    int32_t* m_member;
    int32_t m_minimum, m_maximum;
};

class CBooleanPropValue : public CReceiverPropertyValue {
public:
    CBooleanPropValue(QString name, bool* member);
    QWidget* createEditor(QWidget* parent) override;
    void RefreshValue() override;
    QString text() const override;
    QCheckBox* checkBox() const;

private:
    bool* m_member;
};

// A choice from a fixed list, bound by its address to an integer or enumeration member.
class CItemVectorPropValue : public CReceiverPropertyValue {
public:
    using Choices = std::vector<std::pair<int32_t, QString>>;
    template <class T>
    CItemVectorPropValue(QString name, T* member, Choices choices)
        : CItemVectorPropValue(
              std::move(name), [member] { return static_cast<int32_t>(*member); },
              [member](int32_t v) { *member = static_cast<T>(v); }, std::move(choices)) {}
    CItemVectorPropValue(QString name, std::function<int32_t()> get, std::function<void(int32_t)> set,
                         Choices choices);
    QWidget* createEditor(QWidget* parent) override;
    void RefreshValue() override;
    QString text() const override;
    QComboBox* comboBox() const;

private:
    std::function<int32_t()> m_get;
    std::function<void(int32_t)> m_set;
    Choices m_choices;
};

// Reads a number the way a user may type it: in the user's locale or with a point.
bool parseNumber(const QString& text, double& value);

} // namespace quadrel
