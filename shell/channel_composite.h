// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/native_plane.h"

#include <QColor>
#include <QImage>
#include <string>
#include <vector>

namespace quadrel {

class CQuadrelDoc;

// The channels of the open page drawn together, each in its colour through its own display range. It is a
// view of the picture file only: the document, its analysis and its tables stay on the channel it holds,
// whose display range here is the document's (the Display panel's).
class ChannelComposite {
public:
    // At most this many channels are drawn: the first ones of the file.
    static constexpr int kMostChannels = 4;
    // Channel 1 blue, 2 green, 3 red, 4 magenta (counted from 0 here).
    static QColor colour(int channel);

    // Whether the view draws the composite instead of the document's channel (when it matches the document).
    bool enabled() const { return m_enabled; }
    void setEnabled(bool on);

private:
    struct Channel {
        NativePlanePtr plane;
        DisplayRange range;
        bool shown = true;
        bool userRange = false; // set by the user, kept on the file's other pages
        BitmapPtr grey; // the plane through `greyRange`
        DisplayRange greyRange;
    };

public:
    // What is read of a page, each channel with its default display range and its picture through it.
    struct Planes {
        std::string path;
        int page = -1;
        std::vector<Channel> channels;
    };
    // Reads the first channels of `page` of the file; touches no composite, so it may run on any thread.
    // False with `error` when a channel could not be read.
    static bool readPlanes(const std::string& path, int page, Planes& out, std::string& error);
    // Takes what was read. Another page of the same file keeps which channels are shown and the ranges the
    // user set.
    void install(Planes&& planes);
    // readPlanes and install; on failure nothing is kept.
    bool load(const std::string& path, int page, std::string& error);
    void clear();
    // Whether what was read is the page the document holds, so that its cells lie over it.
    bool matches(CQuadrelDoc& doc) const;
    int count() const { return static_cast<int>(m_channels.size()); }

    bool shown(int channel) const;
    void setShown(int channel, bool on);
    // The display range of a channel the document does not hold.
    DisplayRange range(int channel) const;
    void setRange(int channel, const DisplayRange& range);
    // Its 0.1 and 99.9 percentiles.
    void autoRange(int channel);
    const NativePlane* plane(int channel) const;

    // The picture: every shown channel mapped through its range, times its colour, added and clipped; the
    // channel `analysed` through `analysedRange`. The same image (and cache key) while nothing changed.
    const QImage& picture(int analysed, const DisplayRange& analysedRange);
    // The same for the document's channel and range.
    const QImage& picture(const CQuadrelDoc& doc);

private:
    bool m_enabled = false;
    std::string m_path;
    int m_page = -1;
    std::vector<Channel> m_channels;
    QImage m_picture;
    // What m_picture was made of: the shown channels and their ranges.
    std::vector<std::pair<bool, DisplayRange>> m_madeOf;
};

} // namespace quadrel
