// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/analysis_settings.h"

#include "document/view_updates.h"

#include <QTreeWidget>
#include <memory>
#include <vector>

namespace quadrel {

class CQuadrelDoc;
class CReceiverPropertyValue;

// The analysis settings that differ from the defaults, in the panel's words ("Minimum Size 300, Remove
// border on"); empty when every one is the default. The measure unit is a choice of how lengths read, not
// of the analysis, and is left out.
QString settingsAwayFromDefaults(const AnalysisSettings& settings);
// The same settings with the measure unit kept: what "Reset to Defaults" installs.
AnalysisSettings defaultSettingsKeepingUnit(const AnalysisSettings& settings);

// The property panel: the document's analysis properties and calibrations by category, each edited in
// place. After an edit the document is told the item's change id; on hint 2 every item reloads.
class CPropertyGridView : public QTreeWidget, public CDocumentView {
    Q_OBJECT
public:
    explicit CPropertyGridView(CQuadrelDoc& doc, QWidget* parent = nullptr);
    ~CPropertyGridView() override;

    // Builds the categories and items anew from the document's members.
    void initialUpdate();
    void onUpdate(CQuadrelDoc& doc, int hint, CDocumentView* sender) override;
    void refreshItems();

    CReceiverPropertyValue* item(const QString& name) const;
    // The row of an item, for the tests of the layout.
    QTreeWidgetItem* rowOf(const QString& name) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

Q_SIGNALS:
    // The document was told of an edit.
    void propertyChanged(int changeId);

private:
    void insertPropertyItem(QTreeWidgetItem* category, std::unique_ptr<CReceiverPropertyValue> item, int changeId);
    // The names take what they need up to half the width; the editors get the rest.
    void fitColumns();

    CQuadrelDoc& m_doc;
    std::vector<std::unique_ptr<CReceiverPropertyValue>> m_items;
    // The settings the items edit; handed to the document whole when an edit completes.
    AnalysisSettings m_edited;
};

} // namespace quadrel
