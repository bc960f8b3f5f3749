// SPDX-License-Identifier: BSD-3-Clause
#include "shell/display_panel.h"

#include "core/image.h"
#include "document/quadrel_doc.h"
#include "shell/image_view.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>
#include <cmath>

namespace quadrel {

// Builds the two group boxes and wires them up. addView here is paired with removeView in the
// destructor, and the closing pictureChanged fills the boxes for whatever picture the document
// already holds.
DisplayPanel::DisplayPanel(CQuadrelDoc& doc, CImageView& view, QWidget* parent)
    : QWidget(parent), m_doc(doc), m_view(view) {
    setObjectName("DisplayPanel");
    auto* contrast = new QGroupBox("Contrast (screen only)", this);
    auto* form = new QFormLayout(contrast);
    m_min = new QDoubleSpinBox(contrast);
    m_min->setObjectName("DisplayMinimum");
    m_max = new QDoubleSpinBox(contrast);
    m_max->setObjectName("DisplayMaximum");
    // With keyboard tracking off, valueChanged fires only on Enter or when focus leaves, so typing
    // "4095" does not apply 4, 40 and 409 on the way. Decimals start at 0; pictureChanged raises
    // them to 4 for float samples.
    for (QDoubleSpinBox* b : {m_min, m_max}) {
        b->setKeyboardTracking(false);
        b->setDecimals(0);
    }
    form->addRow("Minimum", m_min);
    form->addRow("Maximum", m_max);
    auto* buttons = new QHBoxLayout;
    m_auto = new QPushButton("Auto", contrast);
    m_auto->setToolTip("Black and white at the 0.1 and 99.9 percentiles of the samples");
    m_reset = new QPushButton("Reset", contrast);
    m_reset->setToolTip("The whole range of the samples");
    buttons->addWidget(m_auto);
    buttons->addWidget(m_reset);
    form->addRow(buttons);

    auto* overlay = new QGroupBox("Cells", this);
    auto* oform = new QFormLayout(overlay);
    m_mode = new QComboBox(overlay);
    m_mode->setObjectName("OverlayMode");
    m_mode->addItems({"Outlines", "Outlines in cell colours", "Filled in cell colours"});
    m_numbers = new QComboBox(overlay);
    m_numbers->setObjectName("CellNumbers");
    m_numbers->addItems({"None", "Index 1..N (Features View rows)", "Label number (Id - 4278190080)"});
    m_opacity = new QSlider(Qt::Horizontal, overlay);
    m_opacity->setObjectName("OverlayOpacity");
    // The slider works in whole percent, and applyOverlay divides by 100: a value of 35 gives an
    // opacity of 0.35.
    m_opacity->setRange(0, 100);
    m_opacity->setValue(100);
    m_opacityText = new QLabel("100 %", overlay);
    auto* op = new QHBoxLayout;
    op->addWidget(m_opacity);
    op->addWidget(m_opacityText);
    oform->addRow("Draw", m_mode);
    oform->addRow("Numbers", m_numbers);
    oform->addRow("Opacity", op);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(contrast);
    layout->addWidget(overlay);
    layout->addStretch(1);

    // Both boxes share one handler that applies the pair. m_quiet blocks it while the code itself
    // writes the boxes (showRange, pictureChanged), so filling the boxes never feeds back into
    // setRange.
    auto changed = [this] {
        if (!m_quiet) setRange(m_min->value(), m_max->value());
    };
    connect(m_min, &QDoubleSpinBox::valueChanged, this, changed);
    connect(m_max, &QDoubleSpinBox::valueChanged, this, changed);
    connect(m_auto, &QPushButton::clicked, this, &DisplayPanel::autoRange);
    connect(m_reset, &QPushButton::clicked, this, &DisplayPanel::resetRange);
    connect(m_mode, &QComboBox::currentIndexChanged, this, &DisplayPanel::applyOverlay);
    connect(m_numbers, &QComboBox::currentIndexChanged, this, &DisplayPanel::applyOverlay);
    connect(m_opacity, &QSlider::valueChanged, this, &DisplayPanel::applyOverlay);
    m_doc.addView(this);
    pictureChanged();
}

DisplayPanel::~DisplayPanel() {
    m_doc.removeView(this);
}

void DisplayPanel::onUpdate(CQuadrelDoc&, int hint, CDocumentView*) {
    // Only the general hint can mean a new or changed picture. Other hints leave the contrast
    // boxes alone.
    if (hint == kHintGeneral) pictureChanged();
}

void DisplayPanel::pictureOpened() {
    // Clearing the key makes pictureChanged see a new picture even when path, size and sample type
    // are unchanged, so a reopened file gets its own range.
    m_pictureKey.clear();
    pictureChanged();
}

void DisplayPanel::pictureChanged() {
    // A new file starts from its own range; a filter, an undo or a new contrast keeps the one set.
    const NativePlanePtr plane = m_doc.GetNativePlane();
    const BitmapPtr source = m_doc.GetImage(kSlotSource);
    // Without a source image the contrast controls are disabled and the key is empty.
    const bool has = source != nullptr;
    for (QWidget* w : std::initializer_list<QWidget*>{m_min, m_max, m_auto, m_reset})
        w->setEnabled(has);
    // The key joins path, width x height and the sample type name ("8-bit" without a native
    // plane). An unchanged key returns early, which is how a filter or undo keeps the range the
    // user set.
    const QString key = has ? QString("%1|%2x%3|%4")
                                  .arg(QString::fromStdString(m_doc.GetPathName()))
                                  .arg(source->width())
                                  .arg(source->height())
                                  .arg(plane ? sampleTypeName(plane->type()) : "8-bit")
                            : QString();
    if (key == m_pictureKey) return;
    m_pictureKey = key;
    m_quiet = true;
    if (plane) {
        const bool fl = isFloat(plane->type());
        // The integer boxes must admit both the plane's extremes and the current display range.
        // For samples 10..4000 with a display range of 0..4095, the boxes span 0..4095 after
        // floor/ceil. Float boxes only get a wide ±1e30 limit.
        const double lo = std::min(plane->minimum(), m_doc.GetDisplayRange().low);
        const double hi = std::max(plane->maximum(), m_doc.GetDisplayRange().high);
        for (QDoubleSpinBox* b : {m_min, m_max}) {
            b->setDecimals(fl ? 4 : 0);
            b->setRange(fl ? -1e30 : std::floor(lo), fl ? 1e30 : std::ceil(hi));
        }
        showRange(m_doc.GetDisplayRange().low, m_doc.GetDisplayRange().high);
    } else {
        for (QDoubleSpinBox* b : {m_min, m_max}) {
            b->setDecimals(0);
            b->setRange(0, 255);
        }
        // An ordinary picture opens as it is.
        ViewSettings s = m_view.settings();
        s.low = 0;
        s.high = 255;
        m_view.setSettings(s);
        showRange(0, 255);
    }
    m_quiet = false;
}

void DisplayPanel::showRange(double low, double high) {
    // Saves and restores m_quiet instead of clearing it. This way showRange works inside
    // pictureChanged, which is already quiet, and after setRange, which is not.
    const bool quiet = m_quiet;
    m_quiet = true;
    m_min->setValue(low);
    m_max->setValue(high);
    m_quiet = quiet;
}

void DisplayPanel::setRange(double low, double high) {
    // An empty or reversed range is widened to the smallest step. With low 100 and high 100, high
    // becomes 101 (100.000001 for float samples). A NaN high also fails the test.
    if (!(high > low)) high = low + (m_doc.GetNativePlane() && isFloat(m_doc.GetNativePlane()->type()) ? 1e-6 : 1);
    if (m_doc.GetNativePlane()) {
        m_doc.SetDisplayRange(DisplayRange{low, high});
    } else {
        ViewSettings s = m_view.settings();
        // 8-bit ranges are rounded and kept at least one level apart within 0..255. A low of 300
        // becomes 254, and high is then pushed to 255. The clamped values are written back so the
        // boxes show what was applied.
        s.low = std::clamp(static_cast<int>(std::lround(low)), 0, 254);
        s.high = std::clamp(static_cast<int>(std::lround(high)), s.low + 1, 255);
        m_view.setSettings(s);
        low = s.low;
        high = s.high;
    }
    showRange(low, high);
}

void DisplayPanel::autoRange() {
    if (const NativePlanePtr plane = m_doc.GetNativePlane()) {
        const auto hist = m_doc.GetNativeHistogram();
        // Does nothing when the native histogram is missing or counts no samples.
        if (hist && hist->total() > 0) setRange(hist->percentile(0.001), hist->percentile(0.999));
        return;
    }
    const auto hist = m_doc.GetHistogram(kSlotGrey);
    if (!hist) return;
    double total = 0;
    // Adds up the 256 bins of the grey histogram, and returns when there are no pixels.
    for (int v = 0; v < 256; ++v)
        total += (*hist)[static_cast<size_t>(v)];
    if (total <= 0) return;
    // The grey levels below which 0.1 % and 99.9 % of the pixels lie.
    auto level = [&](double fraction) {
        double seen = 0;
        for (int v = 0; v < 256; ++v) {
            seen += (*hist)[static_cast<size_t>(v)];
            if (seen >= fraction * total) return v;
        }
        return 255;
    };
    setRange(level(0.001), level(0.999));
}

void DisplayPanel::resetRange() {
    if (const NativePlanePtr plane = m_doc.GetNativePlane()) {
        // Reset spans the plane's smallest to largest sample, or the full 0..255 of an 8-bit
        // picture.
        setRange(plane->minimum(), plane->maximum());
        return;
    }
    setRange(0, 255);
}

void DisplayPanel::applyOverlay() {
    ViewSettings s = m_view.settings();
    // A combo box with no current item reports -1, which is clamped to 0. The enums are taken to
    // follow the order of the items added in the constructor.
    s.mode = static_cast<OverlayMode>(std::max(0, m_mode->currentIndex()));
    s.numbers = static_cast<CellNumbers>(std::max(0, m_numbers->currentIndex()));
    s.opacity = m_opacity->value() / 100.0;
    m_opacityText->setText(QString("%1 %").arg(m_opacity->value()));
    m_view.setSettings(s);
}

} // namespace quadrel
