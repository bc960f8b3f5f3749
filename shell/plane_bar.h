// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QToolBar>
#include <array>

class QComboBox;
class QSlider;
class QSpinBox;
class QToolButton;

namespace quadrel {

// The bar that moves through the pages and channels of the open picture: a page slider with its number,
// and the channel. It asks for another plane and shows the one that is open; it is hidden for a picture of
// one page and one channel. Pages and channels are counted from 0 here, from 1 on screen.
class PlaneBar : public QToolBar {
    Q_OBJECT
public:
    explicit PlaneBar(QWidget* parent = nullptr);

    // Shows the open plane; -1 as channel for a picture whose colours are not channels. A plane that is not
    // `movable` (a document, which holds one page and one channel of its file) is shown but cannot be changed.
    void showPlane(int page, int pages, int channel, int channels, bool movable = true);
    bool movable() const { return m_movable; }
    // Whether the open picture has more than one page or channel to move through.
    bool hasPlanes() const { return m_pages > 1 || (m_channels > 1 && m_shownChannel >= 0); }
    QSlider* pageSlider() const { return m_slider; }
    QSpinBox* pageBox() const { return m_page; }
    QComboBox* channelBox() const { return m_channel; }

    // The channels in colour: offered for a picture file of several channels, with a button per channel
    // (up to 4) that shows or hides it and whose menu sets its display range.
    void showComposite(bool offered, bool on, int channels, const std::array<bool, 4>& shown);
    QAction* compositeAction() const { return m_composite; }
    QToolButton* channelButton(int channel) const { return m_channelButtons[static_cast<size_t>(channel)]; }

Q_SIGNALS:
    // The user chose another page or channel.
    void planeRequested(int page, int channel);
    // The user switched the composite, or a channel of it, on or off.
    void compositeToggled(bool on);
    void channelToggled(int channel, bool shown);
    // The user asked to set a channel's display range, or to set it to the channel's own percentiles.
    void rangeRequested(int channel);
    void autoRangeRequested(int channel);

private:
    void request();

    QSlider* m_slider;
    QSpinBox* m_page;
    QComboBox* m_channel;
    QAction* m_pageWidgets[3] = {};
    QAction* m_channelWidgets[2] = {};
    QAction* m_composite = nullptr;
    std::array<QToolButton*, 4> m_channelButtons{};
    std::array<QAction*, 4> m_channelButtonActions{};
    int m_pages = 1, m_channels = 1;
    int m_shownPage = 0, m_shownChannel = -1;
    bool m_quiet = false;
    bool m_movable = true;
};

} // namespace quadrel
