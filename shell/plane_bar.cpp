// SPDX-License-Identifier: BSD-3-Clause
#include "shell/plane_bar.h"

#include "shell/channel_composite.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>

namespace quadrel {

// The page label, slider and number, and the channel label and box, are kept as their toolbar
// actions so that each group can be shown or hidden together in showPlane.
PlaneBar::PlaneBar(QWidget* parent) : QToolBar(QStringLiteral("Pages and Channels"), parent) {
    setObjectName(QStringLiteral("PlaneBar"));
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setObjectName(QStringLiteral("pageSlider"));
    m_slider->setMinimumWidth(200);
    m_slider->setPageStep(1);
    // A drag asks for the page it ends on, not for every page it passes.
    m_slider->setTracking(false);
    m_page = new QSpinBox(this);
    m_page->setObjectName(QStringLiteral("pageNumber"));
    // With keyboard tracking off, typed digits change the value only on Enter or loss of focus, so
    // typing "12" asks for page 12 and not first for page 1.
    m_page->setKeyboardTracking(false);
    m_channel = new QComboBox(this);
    m_channel->setObjectName(QStringLiteral("channelChoice"));
    m_pageWidgets[0] = addWidget(new QLabel(QStringLiteral(" Page "), this));
    m_pageWidgets[1] = addWidget(m_slider);
    m_pageWidgets[2] = addWidget(m_page);
    m_channelWidgets[0] = addWidget(new QLabel(QStringLiteral("  Channel "), this));
    m_channelWidgets[1] = addWidget(m_channel);
    m_composite = addAction(QStringLiteral("Colours"));
    m_composite->setObjectName(QStringLiteral("compositeToggle"));
    m_composite->setCheckable(true);
    m_composite->setToolTip(QStringLiteral("Show the channels together, each in its colour (1 blue, 2 green, 3 red, "
                                           "4 magenta); the analysis stays on the chosen channel."));
    // m_quiet is true while showPlane or showComposite sets the widgets, so values set by the
    // program are not sent back out as user requests.
    connect(m_composite, &QAction::toggled, this, [this](bool on) {
        if (!m_quiet) Q_EMIT compositeToggled(on);
    });
    // Each button captures its zero-based index c by value, so its toggle and both menu entries
    // report their own channel.
    for (int c = 0; c < ChannelComposite::kMostChannels; ++c) {
        auto* b = new QToolButton(this);
        b->setObjectName(QStringLiteral("compositeChannel%1").arg(c + 1));
        b->setCheckable(true);
        b->setChecked(true);
        b->setText(QString::number(c + 1));
        QPixmap swatch(12, 12);
        swatch.fill(ChannelComposite::colour(c));
        b->setIcon(QIcon(swatch));
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setPopupMode(QToolButton::MenuButtonPopup);
        b->setToolTip(QStringLiteral("Channel %1: click to show or hide it; its menu sets its display range.").arg(c + 1));
        auto* menu = new QMenu(b);
        menu->addAction(QStringLiteral("Display Range..."), this, [this, c] { Q_EMIT rangeRequested(c); });
        menu->addAction(QStringLiteral("Auto Range"), this, [this, c] { Q_EMIT autoRangeRequested(c); });
        b->setMenu(menu);
        connect(b, &QToolButton::toggled, this, [this, c](bool on) {
            if (!m_quiet) Q_EMIT channelToggled(c, on);
        });
        m_channelButtons[static_cast<size_t>(c)] = b;
        m_channelButtonActions[static_cast<size_t>(c)] = addWidget(b);
    }
    // The composite toggle and all channel buttons start hidden until a caller offers the
    // composite.
    showComposite(false, false, 0, {});
    // The slider and the spin box mirror each other; the QSignalBlocker keeps the mirrored widget
    // from emitting in turn, so one user change leads to exactly one request().
    connect(m_slider, &QSlider::valueChanged, this, [this](int v) {
        if (m_quiet) return;
        const QSignalBlocker quiet(m_page);
        m_page->setValue(v);
        request();
    });
    connect(m_page, &QSpinBox::valueChanged, this, [this](int v) {
        if (m_quiet) return;
        const QSignalBlocker quiet(m_slider);
        m_slider->setValue(v);
        request();
    });
    connect(m_channel, &QComboBox::currentIndexChanged, this, [this] {
        if (!m_quiet) request();
    });
    // Starts as one page with channel -1, so hasPlanes() is false and the bar begins hidden.
    showPlane(0, 1, -1, 1);
}

// Counts are clamped to at least 1 so the ranges stay valid (0 pages gives a range of 1 to 1), and
// the zero-based page is shown as page + 1.
void PlaneBar::showPlane(int page, int pages, int channel, int channels, bool movable) {
    m_quiet = true;
    m_movable = movable;
    m_pages = std::max(1, pages);
    m_channels = std::max(1, channels);
    m_shownPage = page;
    m_shownChannel = channel;
    m_slider->setRange(1, m_pages);
    m_slider->setValue(page + 1);
    m_page->setRange(1, m_pages);
    m_page->setSuffix(QStringLiteral(" of %1").arg(m_pages));
    m_page->setValue(page + 1);
    // The channel box is refilled only when the number of channels changes, so moving between
    // pictures with the same count keeps its items.
    if (m_channel->count() != m_channels) {
        m_channel->clear();
        for (int c = 1; c <= m_channels; ++c) m_channel->addItem(QStringLiteral("%1 of %2").arg(c).arg(m_channels));
    }
    // A channel of -1 selects the first item, but the channel widgets are then hidden by the next
    // lines.
    m_channel->setCurrentIndex(std::max(0, channel));
    for (QAction* a : m_pageWidgets) a->setVisible(m_pages > 1);
    for (QAction* a : m_channelWidgets) a->setVisible(m_channels > 1 && channel >= 0);
    for (QWidget* w : {static_cast<QWidget*>(m_slider), static_cast<QWidget*>(m_page), static_cast<QWidget*>(m_channel)}) {
        w->setEnabled(movable);
        w->setToolTip(movable ? QString()
                              : QStringLiteral("The document keeps this page and channel of its picture file; open "
                                               "the picture file to move through the others."));
    }
    m_quiet = false;
    // Visibility is decided last, after m_pages, m_channels and m_shownChannel hold the new plane.
    setVisible(hasPlanes());
}

// A channel button is shown only while the composite is offered and on and its index is below
// `channels`; its checked state follows `shown` even while it is hidden.
void PlaneBar::showComposite(bool offered, bool on, int channels, const std::array<bool, 4>& shown) {
    m_quiet = true;
    m_composite->setVisible(offered);
    m_composite->setChecked(offered && on);
    for (int c = 0; c < ChannelComposite::kMostChannels; ++c) {
        const auto i = static_cast<size_t>(c);
        m_channelButtonActions[i]->setVisible(offered && on && c < channels);
        m_channelButtons[i]->setChecked(shown[i]);
    }
    m_quiet = false;
}

// Turns the widgets' one-based values back into zero-based ones; the channel box counts only while
// the channel widgets are in use, otherwise the shown channel (for example -1) is kept, and
// nothing is emitted when the result is the plane already shown, such as a drag that ends on the
// current page.
void PlaneBar::request() {
    const int page = m_page->value() - 1;
    const int channel = m_channels > 1 && m_shownChannel >= 0 ? m_channel->currentIndex() : m_shownChannel;
    if (page == m_shownPage && channel == m_shownChannel) return;
    Q_EMIT planeRequested(page, channel);
}

} // namespace quadrel
