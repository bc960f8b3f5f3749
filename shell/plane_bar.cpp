// SPDX-License-Identifier: BSD-3-Clause
#include "shell/plane_bar.h"

#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>

namespace quadrel {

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
    m_page->setKeyboardTracking(false);
    m_channel = new QComboBox(this);
    m_channel->setObjectName(QStringLiteral("channelChoice"));
    m_pageWidgets[0] = addWidget(new QLabel(QStringLiteral(" Page "), this));
    m_pageWidgets[1] = addWidget(m_slider);
    m_pageWidgets[2] = addWidget(m_page);
    m_channelWidgets[0] = addWidget(new QLabel(QStringLiteral("  Channel "), this));
    m_channelWidgets[1] = addWidget(m_channel);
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
    showPlane(0, 1, -1, 1);
}

void PlaneBar::showPlane(int page, int pages, int channel, int channels) {
    m_quiet = true;
    m_pages = std::max(1, pages);
    m_channels = std::max(1, channels);
    m_shownPage = page;
    m_shownChannel = channel;
    m_slider->setRange(1, m_pages);
    m_slider->setValue(page + 1);
    m_page->setRange(1, m_pages);
    m_page->setSuffix(QStringLiteral(" of %1").arg(m_pages));
    m_page->setValue(page + 1);
    if (m_channel->count() != m_channels) {
        m_channel->clear();
        for (int c = 1; c <= m_channels; ++c) m_channel->addItem(QStringLiteral("%1 of %2").arg(c).arg(m_channels));
    }
    m_channel->setCurrentIndex(std::max(0, channel));
    for (QAction* a : m_pageWidgets) a->setVisible(m_pages > 1);
    for (QAction* a : m_channelWidgets) a->setVisible(m_channels > 1 && channel >= 0);
    m_quiet = false;
    setVisible(hasPlanes());
}

void PlaneBar::request() {
    const int page = m_page->value() - 1;
    const int channel = m_channels > 1 && m_shownChannel >= 0 ? m_channel->currentIndex() : m_shownChannel;
    if (page == m_shownPage && channel == m_shownChannel) return;
    Q_EMIT planeRequested(page, channel);
}

} // namespace quadrel
