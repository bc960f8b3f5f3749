// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/threshold.h"
#include "platform/native_plane.h"

#include <QDialog>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QDoubleSpinBox;
class QTimer;
class QComboBox;
class QListWidget;
class QPushButton;

namespace quadrel {

class CGradientCtrl;
class CHistogramCtrl;
class CQuadrelDoc;

// "Thresholding": the user picks the object levels by eye on the histogram of the channel, with an
// optional hysteresis pair, while the image view shows the result in the preview slot.
class CManualThresholdingDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr uint32_t kDefaultColour = 0xFFC000C0u;
    static constexpr int kLevels = 256;

    explicit CManualThresholdingDialog(CQuadrelDoc* doc, QWidget* parent = nullptr);

    // The first range as fractions, before the dialog is shown.
    void setRange(float lower, float upper);

    std::shared_ptr<CThresholdObject> currentThreshold() const { return m_current; }
    const CThresholdObjects& stack() const { return *m_stack; }
    CHistogramCtrl* histogram() const { return m_histogram; }
    CGradientCtrl* colourBar() const { return m_colourBar; }
    // Grey levels for 8-bit pictures, sample units (0 to 65535 for 16-bit, the data range for float) for
    // deep ones.
    QDoubleSpinBox* spin(int role) const { return m_spins[role]; }
    // Whether the dialog thresholds the native samples of a deep picture.
    bool onNativeSamples() const { return m_native != nullptr; }
    // The sample value or grey level a marker position stands for, and back.
    double valueOfPosition(float position) const;
    float positionOfValue(double value) const;
    QCheckBox* hysteresisBox() const { return m_hysteresis; }

    // Recomputes the threshold's tables from its markers, applies the stack to the preview and puts the
    // spins in step with the markers.
    void fullUpdate();
    // A spin stopped moving: the preview follows.
    void finishSpinScroll() { fullUpdate(); }

    // Beyond the single grey threshold: the channel of the current threshold, and further thresholds
    // combined with the ones before them by an operation. Without these choices the dialog keeps to its
    // one grey "SET" threshold.
    QComboBox* channelBox() const { return m_channelBox; }
    QComboBox* operationBox() const { return m_operationBox; }
    QListWidget* stackList() const { return m_stackList; }
    void setChannel(int channel);
    // Appends a threshold on the chosen channel with the chosen operation and makes it the current one.
    void addThreshold(int channel, int operation);
    // Makes a threshold of the stack the current one; the first one cannot be removed.
    void selectThreshold(int index);
    void removeThreshold(int index);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void onHysteresisChanged();
    void channelSetUp();
    void applyStackToPreview();
    void spinsFromRoles();
    void onSpinChanged(int role, double value);
    // Puts the plane and its range on a threshold of a deep picture.
    void prepareForPlane(CThresholdObject& t) const;
    void refreshStackList();
    int roleIndex(int role) const;

    CQuadrelDoc* m_doc;
    std::shared_ptr<CThresholdObjects> m_stack;
    std::shared_ptr<CThresholdObject> m_current;
    std::shared_ptr<class CGradient> m_gradient;
    CHistogramCtrl* m_histogram = nullptr;
    CGradientCtrl* m_colourBar = nullptr;
    QDoubleSpinBox* m_spins[4] = {};
    NativePlanePtr m_native; // the deep picture's samples, or null
    double m_low = 0, m_high = 255; // the sample values the markers span
    QCheckBox* m_hysteresis = nullptr;
    QTimer* m_scrollEnd = nullptr;
    QComboBox* m_channelBox = nullptr;
    QComboBox* m_operationBox = nullptr;
    QListWidget* m_stackList = nullptr;
    bool m_settingSpins = false;
    bool m_initialised = false;
};

// Where a dialog of `size` goes so that it does not cover `avoid` (the image view, in global coordinates):
// right of it, else left, below or above, within `screen`; when none fits, at the right edge of the screen.
QPoint placeBeside(const QRect& avoid, const QSize& size, const QRect& screen, const QRect& window);

// The document's "Manual Threshold..." command with the dialog: prepares the preview slot, runs the
// dialog (through `exec`, which tests replace) and, on OK, labels the preview as the new object mask.
// Returns whether the label image was replaced.
bool runManualThresholdCommand(CQuadrelDoc& doc, QWidget* parent,
                               const std::function<int(CManualThresholdingDialog&)>& exec = {});
// The dialog alone: the object mask the user accepted, not yet labelled nor installed (the desktop program
// does that off the UI thread); null when the user cancelled.
BitmapPtr chooseManualThresholdMask(CQuadrelDoc& doc, QWidget* parent,
                                    const std::function<int(CManualThresholdingDialog&)>& exec = {});

} // namespace quadrel
