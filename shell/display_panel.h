// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "document/view_updates.h"

#include <QWidget>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSlider;

namespace quadrel {

class CImageView;
class CQuadrelDoc;

// The "Display" panel: the contrast of the picture on screen (minimum, maximum, auto, reset) and how the
// cells are drawn (outlines, outlines or fills in the cells' own colours, numbers, opacity). Nothing here
// changes a measurement or what is saved: an ordinary picture is mapped in the view, a deep picture
// through the document's display range, which only makes the picture on screen again.
class DisplayPanel : public QWidget, public CDocumentView {
    Q_OBJECT
public:
    DisplayPanel(CQuadrelDoc& doc, CImageView& view, QWidget* parent = nullptr);
    ~DisplayPanel() override;

    void onUpdate(CQuadrelDoc& doc, int hint, CDocumentView* sender) override;
    // A file was opened: its own range is shown, even when it is the file that was open before.
    void pictureOpened();

    // Sets the range shown from black to white (sample units for deep pictures, 0 to 255 otherwise).
    void setRange(double low, double high);
    // The 0.1 and 99.9 percentiles of the samples inside the region of interest.
    void autoRange();
    // The whole range: 0 to 255, or the smallest to the largest sample of a deep picture.
    void resetRange();
    QDoubleSpinBox* minimumBox() const { return m_min; }
    QDoubleSpinBox* maximumBox() const { return m_max; }
    QComboBox* modeBox() const { return m_mode; }
    QComboBox* numbersBox() const { return m_numbers; }
    QSlider* opacitySlider() const { return m_opacity; }

private:
    void pictureChanged();
    void applyOverlay();
    void showRange(double low, double high);

    CQuadrelDoc& m_doc;
    CImageView& m_view;
    QDoubleSpinBox* m_min;
    QDoubleSpinBox* m_max;
    QPushButton* m_auto;
    QPushButton* m_reset;
    QComboBox* m_mode;
    QComboBox* m_numbers;
    QSlider* m_opacity;
    QLabel* m_opacityText;
    QString m_pictureKey; // the file, size and sample type the range belongs to
    bool m_quiet = false;
};

} // namespace quadrel
