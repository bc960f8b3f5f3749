// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QToolBar>

class QComboBox;
class QSlider;
class QSpinBox;

namespace quadrel {

// The bar that moves through the pages and channels of the open picture: a page slider with its number,
// and the channel. It asks for another plane and shows the one that is open; it is hidden for a picture of
// one page and one channel. Pages and channels are counted from 0 here, from 1 on screen.
class PlaneBar : public QToolBar {
    Q_OBJECT
public:
    explicit PlaneBar(QWidget* parent = nullptr);

    // Shows the open plane; -1 as channel for a picture whose colours are not channels.
    void showPlane(int page, int pages, int channel, int channels);
    // Whether the open picture has more than one page or channel to move through.
    bool hasPlanes() const { return m_pages > 1 || (m_channels > 1 && m_shownChannel >= 0); }
    QSlider* pageSlider() const { return m_slider; }
    QSpinBox* pageBox() const { return m_page; }
    QComboBox* channelBox() const { return m_channel; }

Q_SIGNALS:
    // The user chose another page or channel.
    void planeRequested(int page, int channel);

private:
    void request();

    QSlider* m_slider;
    QSpinBox* m_page;
    QComboBox* m_channel;
    QAction* m_pageWidgets[3] = {};
    QAction* m_channelWidgets[2] = {};
    int m_pages = 1, m_channels = 1;
    int m_shownPage = 0, m_shownChannel = -1;
    bool m_quiet = false;
};

} // namespace quadrel
