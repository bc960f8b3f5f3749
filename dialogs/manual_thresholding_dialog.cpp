// SPDX-License-Identifier: BSD-3-Clause
#include "dialogs/manual_thresholding_dialog.h"

#include "core/labelling.h"
#include "dialogs/gradient.h"
#include "dialogs/gradient_ctrl.h"
#include "dialogs/histogram_ctrl.h"
#include "document/quadrel_doc.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScreen>
#include <QDoubleSpinBox>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quadrel {

namespace {

// The line colour of the histogram curve, and the start and end colours of the colour bar, for one
// channel.
struct ChannelLook {
    uint32_t line, start, end;
};

// channelSetUp uses the channel number, 0 to 6, as the index into this table.
constexpr ChannelLook kChannelLooks[7] = {
    {0xFFFF0000u, 0xFF000000u, 0xFFFF0000u}, {0xFF009300u, 0xFF000000u, 0xFF00FF00u},
    {0xFF0000FFu, 0xFF000000u, 0xFF0000FFu}, {0xFF000000u, 0xFF000000u, 0xFFFFFFFFu},
    {0xFF000000u, 0xFFFF0000u, 0xFFFF0000u}, {0xFF000000u, 0xFF000000u, 0xFFFFFFFFu},
    {0xFF000000u, 0xFF000000u, 0xFFFFFFFFu},
};

} // namespace

CManualThresholdingDialog::CManualThresholdingDialog(CQuadrelDoc* doc, QWidget* parent)
    : QDialog(parent), m_doc(doc), m_stack(std::make_shared<CThresholdObjects>()),
      m_current(std::make_shared<CThresholdObject>(0.25f, 0.75f)) {
    setWindowTitle(QStringLiteral("Thresholding"));
    m_current->channel = kChannelRed;
    m_current->operation = kOpIntersection;

    m_histogram = new CHistogramCtrl(this);
    m_histogram->setMinimumSize(400, 140);
    m_colourBar = new CGradientCtrl(this);
    m_colourBar->setMinimumSize(400, 40);

    auto* threshold = new QGroupBox(QStringLiteral("Threshold"), this);
    auto* tGrid = new QGridLayout(threshold);
    auto* hyst = new QGroupBox(QStringLiteral("Hysteresis"), this);
    auto* hGrid = new QGridLayout(hyst);
    m_hysteresis = new QCheckBox(QStringLiteral("Check to enable Hysteresis"), hyst);
    hGrid->addWidget(m_hysteresis, 0, 0, 1, 4);
    const char* labels[4] = {"Lower:", "Upper:", "Lower :", "Upper:"};
    // With a native plane, the markers span its data range. m_high is forced above m_low so that
    // later divisions by the span never divide by zero.
    if (m_doc) m_native = m_doc->GetNativePlane();
    if (m_native) {
        // The markers span the data range; the boxes take any value of the sample type.
        m_low = m_native->minimum();
        m_high = m_native->maximum() > m_low ? m_native->maximum() : m_low + 1;
    }
    for (int role = 0; role < 4; ++role) {
        m_spins[role] = new QDoubleSpinBox(this);
        m_spins[role]->setDecimals(0);
        m_spins[role]->setRange(0, 255);
        if (m_native) {
            switch (m_native->type()) {
            case SampleType::UInt8: m_spins[role]->setRange(0, 255); break;
            case SampleType::Int8: m_spins[role]->setRange(-128, 127); break;
            case SampleType::UInt16: m_spins[role]->setRange(0, 65535); break;
            case SampleType::Int16: m_spins[role]->setRange(-32768, 32767); break;
            case SampleType::UInt32: m_spins[role]->setRange(0, 4294967295.0); break;
            case SampleType::Int32: m_spins[role]->setRange(-2147483648.0, 2147483647.0); break;
            case SampleType::Float32:
                m_spins[role]->setRange(m_low, m_high);
                // For float samples the decimals follow the span. A span of 1 gives 4 decimals, a
                // span of 1000 gives 1, and the result is clamped to 0..8. One arrow step is 1/256
                // of the span.
                m_spins[role]->setDecimals(std::clamp(4 - static_cast<int>(std::floor(std::log10(m_high - m_low))), 0, 8));
                m_spins[role]->setSingleStep((m_high - m_low) / 256);
                break;
            }
        }
        // Roles 0 and 1 are the threshold bounds, and roles 2 and 3 are the hysteresis bounds.
        m_spins[role]->setObjectName(QStringLiteral("spin%1").arg(903 + role));
        auto* label = new QLabel(QString::fromLatin1(labels[role]), this);
        if (role < 2) {
            tGrid->addWidget(label, role, 0);
            tGrid->addWidget(m_spins[role], role, 1);
        } else {
            hGrid->addWidget(label, 1, (role - 2) * 2);
            hGrid->addWidget(m_spins[role], 1, (role - 2) * 2 + 1);
        }
        // Range and decimal changes during construction can emit valueChanged. onSpinChanged
        // ignores them until m_initialised is set at the end.
        connect(m_spins[role], &QDoubleSpinBox::valueChanged, this, [this, role](double v) { onSpinChanged(role, v); });
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // The stack of thresholds: the channel of the current one, and more thresholds with an operation.
    auto* stackBox = new QGroupBox(QStringLiteral("Thresholds"), this);
    auto* sGrid = new QGridLayout(stackBox);
    m_channelBox = new QComboBox(stackBox);
    if (m_native) {
        // A deep picture has one channel to threshold: its samples. The colour channels of its display
        // would threshold the display mapping, not the measurements.
        m_channelBox->addItem(QStringLiteral("Samples (%1)").arg(QString::fromLatin1(sampleTypeName(m_native->type()))),
                              static_cast<int>(kChannelGrey));
    } else {
        for (int c = 0; c < 7; ++c) m_channelBox->addItem(QString::fromLatin1(channelName(c)), c);
    }
    m_operationBox = new QComboBox(stackBox);
    for (int op : {kOpIntersection, kOpUnion, kOpXor, kOpDifference, kOpComplement})
        m_operationBox->addItem(QString::fromLatin1(operationName(op)), op);
    m_stackList = new QListWidget(stackBox);
    m_stackList->setMaximumHeight(70);
    auto* addButton = new QPushButton(QStringLiteral("Add threshold"), stackBox);
    auto* removeButton = new QPushButton(QStringLiteral("Remove"), stackBox);
    sGrid->addWidget(new QLabel(QStringLiteral("Channel:"), stackBox), 0, 0);
    sGrid->addWidget(m_channelBox, 0, 1);
    sGrid->addWidget(m_operationBox, 0, 2);
    sGrid->addWidget(addButton, 0, 3);
    sGrid->addWidget(m_stackList, 1, 0, 1, 3);
    sGrid->addWidget(removeButton, 1, 3, Qt::AlignTop);
    // The channel and operation boxes describe the threshold "Add threshold" makes; the thresholds of the
    // stack keep their channels.
    m_channelBox->setToolTip(QStringLiteral("The channel of the threshold to add"));
    connect(addButton, &QPushButton::clicked, this, [this] {
        addThreshold(m_channelBox->currentData().toInt(), m_operationBox->currentData().toInt());
    });
    connect(removeButton, &QPushButton::clicked, this, [this] { removeThreshold(m_stackList->currentRow()); });
    connect(m_stackList, &QListWidget::currentRowChanged, this, [this](int row) { selectThreshold(row); });

    auto* lower = new QHBoxLayout;
    lower->addWidget(threshold, 1);
    lower->addWidget(hyst, 2);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_histogram, 1);
    layout->addWidget(m_colourBar);
    layout->addLayout(lower);
    layout->addWidget(stackBox);
    layout->addWidget(buttons);

    // A spin's arrows move the marker at once; the preview follows once the user stops.
    m_scrollEnd = new QTimer(this);
    m_scrollEnd->setSingleShot(true);
    // start() restarts a running single-shot timer, so the timeout fires 250 ms after the last
    // change of a spin.
    m_scrollEnd->setInterval(250);
    connect(m_scrollEnd, &QTimer::timeout, this, &CManualThresholdingDialog::finishSpinScroll);

    connect(m_histogram, &CHistogramCtrl::markerNotify, this, [this](int code, std::shared_ptr<CMarker>) {
        // During a drag only the spin boxes follow, which is cheap. The lookup tables and the
        // preview are rebuilt once the move is finished.
        if (code == CHistogramCtrl::kMoving) spinsFromRoles();
        else if (code == CHistogramCtrl::kMoved) fullUpdate();
    });
    connect(m_colourBar, &CGradientCtrl::pegNotify, this, [this](int code, CPeg, int) {
        if (code == CGradientCtrl::kPegMoved) fullUpdate();
    });
    connect(m_colourBar, &CGradientCtrl::newPegRequested, this, [this](float position, uint32_t colour) {
        // The colour bar only asks for a peg; the dialog adds it, clamping the position into 0..1.
        m_colourBar->gradient()->AddPeg(colour, std::clamp(position, 0.0f, 1.0f));
        m_colourBar->redraw();
        fullUpdate();
    });
    connect(m_hysteresis, &QCheckBox::toggled, this, [this] { onHysteresisChanged(); });

    // Initialisation: the colour bar, then the grey "SET" threshold pushed onto the stack.
    m_colourBar->setPegSides(true, false);
    m_gradient = m_colourBar->gradient();
    m_gradient->SetStartPegColour(0xFF000000u);
    m_gradient->SetEndPegColour(kDefaultColour);
    m_gradient->SetUseBackground(false);
    m_gradient->SetInterpolationMethod(kInterpolateLinear);
    m_current->channel = kChannelGrey;
    m_current->operation = kOpSet;
    m_current->setColour(kDefaultColour & 0x00FFFFFFu);
    prepareForPlane(*m_current);
    // The stack item gets its own marker vector holding copies of each marker. It then becomes
    // m_current, so later edits go to the object that is in the stack.
    auto copy = std::make_shared<CThresholdObject>(*m_current);
    copy->markers = std::make_shared<CMarkerVector>(*m_current->markers);
    for (auto& m : copy->markers->markers) m = std::make_shared<CMarker>(*m);
    m_stack->items.push_back(copy);
    copy->name = "Channel: " + std::to_string(m_stack->items.size());
    m_current = copy;
    // This runs channelSetUp and fullUpdate for the new current threshold. m_initialised is still
    // false, so the spin values set here do not move any marker.
    onHysteresisChanged();
    // findData returns −1 when the grey channel is not listed; that is mapped to the first item.
    m_channelBox->setCurrentIndex(std::max(0, m_channelBox->findData(static_cast<int>(kChannelGrey))));
    refreshStackList();
    m_initialised = true;
}

// Against a native plane, every threshold is forced to the grey channel and takes the plane and
// its value range.
void CManualThresholdingDialog::prepareForPlane(CThresholdObject& t) const {
    if (!m_native) return;
    t.plane = m_native;
    t.planeLow = m_low;
    t.planeHigh = m_high;
    t.channel = kChannelGrey;
}

double CManualThresholdingDialog::valueOfPosition(float position) const {
    // Without a native plane, positions and values are related by kLevels, and the value is
    // truncated to an integer. positionOfValue divides by the same constant.
    if (!m_native) return static_cast<int>(position * kLevels);
    return m_current->valueAt(position);
}

float CManualThresholdingDialog::positionOfValue(double value) const {
    if (!m_native) return static_cast<float>(value) / kLevels;
    // This is a linear map over the data range, clamped to 0..1. For example, with a range of
    // 100..300, the value 150 gives 0.25.
    return static_cast<float>(std::clamp((value - m_low) / (m_high - m_low), 0.0, 1.0));
}

void CManualThresholdingDialog::refreshStackList() {
    // Blocking signals stops the clear and the re-adding of rows from calling selectThreshold. The
    // current row ends at −1 when m_current is not in the stack.
    const QSignalBlocker block(m_stackList);
    m_stackList->clear();
    int currentRow = -1;
    for (size_t i = 0; i < m_stack->items.size(); ++i) {
        const auto& t = m_stack->items[i];
        m_stackList->addItem(QStringLiteral("%1  %2  %3")
                                 .arg(QString::fromStdString(t->name), (m_native ? QStringLiteral("Samples") : QString::fromLatin1(channelName(t->channel))),
                                      QString::fromLatin1(operationName(t->operation))));
        if (t == m_current) currentRow = static_cast<int>(i);
    }
    m_stackList->setCurrentRow(currentRow);
}

void CManualThresholdingDialog::setChannel(int channel) {
    // A channel out of range, or equal to the current one, changes nothing.
    if (channel < 0 || channel > 6 || channel == m_current->channel) return;
    m_current->channel = channel;
    channelSetUp();
    refreshStackList();
    fullUpdate();
}

void CManualThresholdingDialog::addThreshold(int channel, int operation) {
    auto t = std::make_shared<CThresholdObject>(0.25f, 0.75f);
    t->channel = std::clamp(channel, 0, 6);
    t->operation = operation;
    t->setColour(kDefaultColour & 0x00FFFFFFu);
    prepareForPlane(*t);
    m_stack->items.push_back(t);
    // The name is numbered by the stack size after the push; for example, the third item is
    // "Channel: 3".
    t->name = "Channel: " + std::to_string(m_stack->items.size());
    m_current = t;
    {
        // The checkbox is set without a signal, so onHysteresisChanged does not run. The
        // hysteresis spins are disabled by hand instead.
        const QSignalBlocker block(m_hysteresis);
        m_hysteresis->setChecked(false);
    }
    m_spins[2]->setEnabled(false);
    m_spins[3]->setEnabled(false);
    channelSetUp();
    refreshStackList();
    fullUpdate();
}

void CManualThresholdingDialog::selectThreshold(int index) {
    // Rows outside the stack, including −1 for no row, are ignored, and so is selecting the
    // current threshold again.
    if (index < 0 || index >= static_cast<int>(m_stack->items.size())) return;
    const auto& t = m_stack->items[static_cast<size_t>(index)];
    if (t == m_current) return;
    m_current = t;
    {
        const QSignalBlocker block(m_hysteresis);
        m_hysteresis->setChecked(t->withHysteresis());
    }
    m_spins[2]->setEnabled(t->withHysteresis());
    m_spins[3]->setEnabled(t->withHysteresis());
    channelSetUp();
    fullUpdate();
}

void CManualThresholdingDialog::removeThreshold(int index) {
    // Index 0 is rejected, so the first threshold of the stack is never removed. The previous item
    // therefore always exists when the current one is removed.
    if (index <= 0 || index >= static_cast<int>(m_stack->items.size())) return;
    const bool wasCurrent = m_stack->items[static_cast<size_t>(index)] == m_current;
    m_stack->items.erase(m_stack->items.begin() + index);
    if (wasCurrent) {
        m_current = m_stack->items[static_cast<size_t>(index - 1)];
        channelSetUp();
    }
    refreshStackList();
    fullUpdate();
}

void CManualThresholdingDialog::setRange(float lower, float upper) {
    m_current->setRange(lower, upper);
    fullUpdate();
}

void CManualThresholdingDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The live preview is the point of the dialog: keep the image in sight.
    if (QWidget* w = parentWidget() ? parentWidget()->window() : nullptr) {
        QRect avoid = w->geometry();
        if (auto* view = w->findChild<QWidget*>(QStringLiteral("ImageView")); view && view->isVisible())
            avoid = QRect(view->mapToGlobal(QPoint(0, 0)), view->size());
        const QScreen* screen = w->screen();
        const QRect available = screen ? screen->availableGeometry() : QRect();
        move(placeBeside(avoid, frameGeometry().size(), available, w->frameGeometry()));
    }
    fullUpdate();
}

QPoint placeBeside(const QRect& avoid, const QSize& size, const QRect& screen, const QRect& window) {
    // Without a known screen, the dialog goes just right of the area it should avoid.
    if (screen.isEmpty()) return avoid.topRight() + QPoint(1, 0);
    auto fits = [&](const QPoint& at) { return screen.contains(QRect(at, size)); };
    // top and left are clamped so the dialog stays fully on screen along the other axis. The max
    // keeps the clamp valid when the dialog is larger than the screen.
    const int top = std::clamp(avoid.top(), screen.top(), std::max(screen.top(), screen.bottom() - size.height() + 1));
    const int left = std::clamp(avoid.left(), screen.left(), std::max(screen.left(), screen.right() - size.width() + 1));
    // Right of the image, left of it, below it, above it; else at the screen's right edge, over the panels
    // rather than over the image.
    const QPoint tries[] = {{avoid.right() + 1, top},
                            {avoid.left() - size.width(), top},
                            {left, avoid.bottom() + 1},
                            {left, avoid.top() - size.height()}};
    // The first candidate that lies wholly inside the screen wins.
    for (const QPoint& p : tries)
        if (fits(p)) return p;
    // Fallback: the dialog goes just right of the window, pulled back to fit. For example, with
    // the screen's right at 1919, a width of 500 and the window's right at 1800, x is min(1801,
    // 1420) = 1420.
    const int x = std::max(screen.left(), std::min(window.right() + 1, screen.right() - size.width() + 1));
    return {x, top};
}

int CManualThresholdingDialog::roleIndex(int role) const {
    const CMarkerVector& mv = *m_current->markers;
    switch (role) {
    case 0: return mv.minimumIndex();
    case 1: return mv.maximumIndex();
    case 2: return mv.hysteresisMinimumIndex();
    // Any role other than 0 to 2 maps to the upper hysteresis bound.
    default: return mv.hysteresisMaximumIndex();
    }
}

void CManualThresholdingDialog::onHysteresisChanged() {
    const bool on = m_hysteresis->isChecked();
    m_spins[2]->setEnabled(on);
    m_spins[3]->setEnabled(on);
    m_current->setHysteresis(on);
    // channelSetUp hands the current marker vector to the histogram again after the hysteresis
    // setting has changed.
    channelSetUp();
    fullUpdate();
}

void CManualThresholdingDialog::channelSetUp() {
    m_histogram->setMarkers(m_current->markers);
    const int channel = std::clamp(m_current->channel, 0, 6);
    const ChannelLook& look = kChannelLooks[channel];
    // The gradient is rebuilt from scratch for each channel, which drops any pegs the user added.
    m_gradient->RemoveAllPegs();
    m_gradient->SetInterpolationMethod(kInterpolateLinear);
    m_gradient->SetStartPegColour(look.start);
    m_gradient->SetEndPegColour(look.end);
    // The hue channel interpolates in hue and gets one extra peg at 0.33.
    if (channel == kChannelHue) {
        m_gradient->SetInterpolationMethod(kInterpolateHue);
        m_gradient->AddPeg(0xFF00FF00u, 0.33f);
    }
    m_histogram->setLineColour(look.line);
    if (m_doc && m_native) {
        // The native counts gathered into display bins over the range the markers span.
        constexpr size_t kBins = 512;
        std::vector<double> bins(kBins, 0.0);
        if (auto hist = m_doc->GetNativeHistogram()) {
            const double span = m_high - m_low;
            for (size_t i = 0; i < hist->size(); ++i) {
                const double c = hist->counts()[i];
                if (c == 0) continue;
                // A count is placed at its bin's centre unless the histogram is exact. For
                // example, with a range of 0..1000, v = 250 gives f = 0.25 and display bin 128. f
                // = 1 would give 512, which min pulls back to 511.
                const double v = hist->valueOf(i) + (hist->exact() ? 0.0 : hist->binWidth() / 2);
                const double f = std::clamp((v - m_low) / span, 0.0, 1.0);
                bins[std::min(kBins - 1, static_cast<size_t>(f * kBins))] += c;
            }
        }
        m_histogram->setValues(bins);
        prepareForPlane(*m_current);
    } else if (m_doc) {
        // Channels 0 to 6 map to histogram and image slots 1 to 7.
        if (auto hist = m_doc->GetHistogram(channel + 1))
            m_histogram->setValues(std::vector<double>(hist->begin(), hist->end()));
        else
            m_histogram->setValues({});
        m_current->source = m_doc->GetImage(channel + 1);
    }
    m_colourBar->redraw();
}

void CManualThresholdingDialog::fullUpdate() {
    // The marker form of the lookup table follows every change of the markers, so the preview (and the
    // mask kept on OK) is always what the markers show.
    for (const auto& t : m_stack->items) t->buildLookupTable();
    m_current->buildLookupTable();
    applyStackToPreview();
    spinsFromRoles();
    m_histogram->redraw();
}

void CManualThresholdingDialog::applyStackToPreview() {
    // The preview is drawn only when the document holds an image in the preview slot.
    // chooseManualThresholdMask places it there before it constructs the dialog.
    if (!m_doc || m_stack->items.empty()) return;
    BitmapPtr preview = m_doc->GetImage(kSlotThresholdPreview);
    if (!preview) return;
    m_stack->apply(*preview);
    // Dropping the display cache makes the views redraw from the new preview pixels.
    m_doc->releaseDisplayCache();
    m_doc->UpdateAllViews(nullptr, kHintGeneral);
}

void CManualThresholdingDialog::spinsFromRoles() {
    // The flag makes onSpinChanged ignore the valueChanged signals caused by these setValue calls,
    // so the spins never write back into the markers.
    m_settingSpins = true;
    const CMarkerVector& mv = *m_current->markers;
    for (int role = 0; role < 4; ++role) {
        const int index = roleIndex(role);
        m_spins[role]->setValue(valueOfPosition(mv.position(static_cast<size_t>(index))));
    }
    m_settingSpins = false;
}

void CManualThresholdingDialog::onSpinChanged(int role, double value) {
    if (m_settingSpins || !m_initialised) return;
    CMarkerVector& mv = *m_current->markers;
    const auto index = static_cast<size_t>(roleIndex(role));
    // A role whose index is outside the vector, for example a hysteresis bound with too few
    // markers, is ignored.
    if (index >= mv.markers.size()) return;
    // A bound typed past its neighbour stops at it: the markers keep their order, so the hysteresis pair
    // stays outside the threshold pair and no two boxes swap their values.
    float position = positionOfValue(value);
    // For example, with markers at 0.2, 0.4, 0.6 and 0.8, a value typed for index 1 that maps to
    // 0.7 stops at 0.6.
    if (index > 0) position = std::max(position, mv.markers[index - 1]->position);
    if (index + 1 < mv.markers.size()) position = std::min(position, mv.markers[index + 1]->position);
    mv.markers[index]->position = position;
    const double shown = valueOfPosition(position);
    // Values beyond the data range stay typed: no sample lies there, so the result is the same.
    if (shown != value && (!m_native || (value >= m_low && value <= m_high))) {
        m_settingSpins = true;
        m_spins[role]->setValue(shown);
        m_settingSpins = false;
    }
    m_histogram->redraw();
    // Only the histogram follows at once. The preview waits for the timer.
    m_scrollEnd->start();
}

bool runManualThresholdCommand(CQuadrelDoc& doc, QWidget* parent,
                               const std::function<int(CManualThresholdingDialog&)>& exec) {
    BitmapPtr mask = chooseManualThresholdMask(doc, parent, exec);
    // False when no mask was chosen, otherwise whatever InstallThresholdMask returns.
    if (!mask) return false;
    return doc.InstallThresholdMask(mask);
}

BitmapPtr chooseManualThresholdMask(CQuadrelDoc& doc, QWidget* parent,
                                    const std::function<int(CManualThresholdingDialog&)>& exec) {
    BitmapPtr source = doc.GetImage(kSlotSource);
    if (!source) return nullptr;
    Status st = Status::Ok;
    // The preview matches the source image's size. It must be in its slot before the dialog
    // exists, because the dialog's updates write the thresholded result into it.
    BitmapPtr preview = Bitmap::create(source->width(), source->height(), PixelFormat::Argb32, &st);
    if (!preview) return nullptr;
    doc.SetImage(kSlotThresholdPreview, preview);
    int result = QDialog::Rejected;
    {
        CManualThresholdingDialog dialog(&doc, parent);
        // The first bounds are those of the automatic threshold: its rule, and the polarity it used.
        const int32_t m = doc.settings().thresholdMethod;
        const ThresholdMethod method =
            m >= 0 && m < kThresholdMethodCount ? static_cast<ThresholdMethod>(m) : ThresholdMethod::Intermeans;
        const bool bright = doc.BrightObjects();
        if (auto native = doc.GetNativeHistogram()) {
            const size_t level = thresholdLevelBins(native->counts(), method, native->endBinsAreTypeLimits(),
                                                    native->lowerEdge(), native->binWidth());
            // For bright objects, the bounds run from the first bright bin to the top; otherwise
            // they run from the bottom to the threshold level.
            const size_t from = std::min(brightFromBin(method, level), native->size() - 1);
            const float t = dialog.positionOfValue(native->valueOf(bright ? from : level));
            if (bright)
                dialog.setRange(t, 1.0f);
            else
                dialog.setRange(0.0f, t);
        } else if (auto hist = doc.GetHistogram(kSlotGrey)) {
            const int level = automaticLevel(*hist, method);
            const int from = std::min(static_cast<int>(brightFromBin(method, static_cast<size_t>(level))), 255);
            // Without a native histogram, grey bins map to positions by /256. For example, level
            // 128 gives 0.5.
            const float t = static_cast<float>(bright ? from : level) / 256.0f;
            if (bright)
                dialog.setRange(t, 1.0f);
            else
                dialog.setRange(0.0f, t);
        }
        // A supplied exec runs in place of the dialog's own modal loop.
        result = exec ? exec(dialog) : dialog.exec();
    }
    // The dialog has been destroyed by now, so the preview slot can be emptied. The local preview
    // pointer still holds the image.
    doc.EraseImage(kSlotThresholdPreview);
    // The mask is kept only when the dialog was accepted and the preview reports no error status.
    const bool accepted = result == QDialog::Accepted && preview->takeLastStatus() == Status::Ok;
    // The preview is drawn no more.
    doc.releaseDisplayCache();
    doc.UpdateAllViews(nullptr, kHintGeneral);
    // The preview image itself, with the stack applied, becomes the mask.
    return accepted ? preview : nullptr;
}

} // namespace quadrel
