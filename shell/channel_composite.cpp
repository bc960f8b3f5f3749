// SPDX-License-Identifier: BSD-3-Clause
#include "shell/channel_composite.h"

#include "core/image.h"
#include "document/quadrel_doc.h"
#include "platform/image_source.h"

#include <algorithm>

namespace quadrel {

// Channel 0 is blue, 1 green, 2 red and 3 magenta; a channel number out of range is clamped into
// the table.
QColor ChannelComposite::colour(int channel) {
    static const QColor colours[kMostChannels] = {QColor(0, 0, 255), QColor(0, 255, 0), QColor(255, 0, 0),
                                                  QColor(255, 0, 255)};
    return colours[std::clamp(channel, 0, kMostChannels - 1)];
}

void ChannelComposite::setEnabled(bool on) {
    m_enabled = on;
}

void ChannelComposite::clear() {
    m_path.clear();
    m_page = -1;
    m_channels.clear();
    m_picture = QImage();
    m_madeOf.clear();
}

// Probes the file for its channel count, then decodes up to kMostChannels channels of the page one
// at a time. Each must match the first channel in size, and a page with fewer than two channels
// fails. `out` is reset first, so a failure leaves it empty.
bool ChannelComposite::readPlanes(const std::string& path, int page, Planes& out, std::string& error) {
    out = Planes{};
    ImageLayout layout;
    if (DecodeResult r = probeImageFile(path, layout); !r.ok()) {
        error = r.error;
        return false;
    }
    for (int c = 0; c < std::min(layout.channels, kMostChannels); ++c) {
        DecodedImage image;
        const DecodeResult r = readImageFile(path, ImageChoice{page, c}, image);
        if (!r.ok() || !image.plane) {
            // A read that succeeds but holds no samples gets its own message, with channels
            // counted from 1.
            error = r.ok() ? "channel " + std::to_string(c + 1) + " holds no samples" : r.error;
            return false;
        }
        if (!out.channels.empty() && (image.plane->width() != out.channels[0].plane->width() ||
                                      image.plane->height() != out.channels[0].plane->height())) {
            error = "the channels differ in size";
            return false;
        }
        Channel ch;
        ch.plane = image.plane;
        // Each channel starts at its default range with its grey picture already made, so the
        // first composite needs no rebuild.
        ch.range = defaultDisplayRange(*image.plane);
        ch.grey = displayPicture(*ch.plane, ch.range);
        ch.greyRange = ch.range;
        out.channels.push_back(std::move(ch));
    }
    if (out.channels.size() < 2) {
        error = "the page has fewer than two channels";
        return false;
    }
    out.path = path;
    out.page = page;
    return true;
}

void ChannelComposite::install(Planes&& planes) {
    std::vector<Channel> channels = std::move(planes.channels);
    // Reading the same file again with as many channels, for another page for instance, keeps
    // which channels are shown and any range the user set; every other range takes the new
    // default.
    if (planes.path == m_path && channels.size() == m_channels.size())
        for (size_t c = 0; c < channels.size(); ++c) {
            channels[c].shown = m_channels[c].shown;
            if (m_channels[c].userRange) {
                channels[c].range = m_channels[c].range;
                channels[c].userRange = true;
            }
        }
    // clear() empties m_channels, so the old settings must be copied above before it runs.
    clear();
    m_path = planes.path;
    m_page = planes.page;
    m_channels = std::move(channels);
}

bool ChannelComposite::load(const std::string& path, int page, std::string& error) {
    Planes planes;
    if (!readPlanes(path, page, planes, error)) {
        // A failed read also drops the previous composite, so no stale channels stay in use.
        clear();
        return false;
    }
    install(std::move(planes));
    return true;
}

bool ChannelComposite::matches(CQuadrelDoc& doc) const {
    // The composite belongs to the document only while the file, the page and the source image
    // size all agree; a document that was reloaded or moved to another page no longer matches.
    if (m_channels.empty() || doc.GetPathName() != m_path || doc.GetPictureOrigin().page != m_page) return false;
    const BitmapPtr source = doc.GetImage(kSlotSource);
    return source && source->width() == m_channels[0].plane->width() &&
           source->height() == m_channels[0].plane->height();
}

bool ChannelComposite::shown(int c) const {
    return c >= 0 && c < count() && m_channels[static_cast<size_t>(c)].shown;
}

void ChannelComposite::setShown(int c, bool on) {
    if (c >= 0 && c < count()) m_channels[static_cast<size_t>(c)].shown = on;
}

DisplayRange ChannelComposite::range(int c) const {
    return c >= 0 && c < count() ? m_channels[static_cast<size_t>(c)].range : DisplayRange{};
}

void ChannelComposite::setRange(int c, const DisplayRange& r) {
    if (c >= 0 && c < count()) {
        m_channels[static_cast<size_t>(c)].range = r;
        // Marking the range as the user's lets install keep it across a reload of the same file.
        m_channels[static_cast<size_t>(c)].userRange = true;
    }
}

void ChannelComposite::autoRange(int c) {
    if (c >= 0 && c < count()) {
        Channel& ch = m_channels[static_cast<size_t>(c)];
        ch.range = defaultDisplayRange(*ch.plane);
        // Going back to the computed default also means install no longer carries this range over.
        ch.userRange = false;
    }
}

const NativePlane* ChannelComposite::plane(int c) const {
    return c >= 0 && c < count() ? m_channels[static_cast<size_t>(c)].plane.get() : nullptr;
}

const QImage& ChannelComposite::picture(const CQuadrelDoc& doc) {
    return picture(doc.GetPictureOrigin().channel, doc.GetDisplayRange());
}

// The analysed channel is drawn with the document's range instead of its own. The shown flags and
// ranges form the cache key: when they equal those of the last build, the stored picture is
// returned. The four-iterator std::equal also counts a different channel count as a change.
const QImage& ChannelComposite::picture(int analysed, const DisplayRange& analysedRange) {
    if (m_channels.empty()) {
        m_picture = QImage();
        return m_picture;
    }
    std::vector<std::pair<bool, DisplayRange>> madeOf;
    for (int c = 0; c < count(); ++c) {
        const Channel& ch = m_channels[static_cast<size_t>(c)];
        madeOf.emplace_back(ch.shown, c == analysed ? analysedRange : ch.range);
    }
    const auto same = [](const std::pair<bool, DisplayRange>& a, const std::pair<bool, DisplayRange>& b) {
        return a.first == b.first && a.second.low == b.second.low && a.second.high == b.second.high;
    };
    if (!m_picture.isNull() && std::equal(madeOf.begin(), madeOf.end(), m_madeOf.begin(), m_madeOf.end(), same))
        return m_picture;
    const int w = m_channels[0].plane->width(), h = m_channels[0].plane->height();
    QImage out(w, h, QImage::Format_RGB32);
    if (out.isNull()) {
        // No memory for it: the view draws the document's channel.
        m_picture = QImage();
        m_madeOf.clear();
        return m_picture;
    }
    // Channels add up on black. Each shown channel adds its grey value times its colour over 255,
    // rounded and clamped at 255: grey 128 on green adds (128·255 + 127)/255 = 128 to green, and
    // blue 200 plus magenta 100 give blue 300, held at 255.
    out.fill(qRgb(0, 0, 0));
    for (int c = 0; c < count(); ++c) {
        Channel& ch = m_channels[static_cast<size_t>(c)];
        const DisplayRange r = madeOf[static_cast<size_t>(c)].second;
        if (!ch.shown) continue;
        // A channel's grey picture is rebuilt only when the range it is drawn with has changed.
        if (!ch.grey || ch.greyRange.low != r.low || ch.greyRange.high != r.high) {
            ch.grey = displayPicture(*ch.plane, r);
            ch.greyRange = r;
        }
        // A channel whose grey picture could not be made is left out.
        if (!ch.grey) continue;
        const QColor k = colour(c);
        const int kr = k.red(), kg = k.green(), kb = k.blue();
        for (int y = 0; y < h; ++y) {
            const uint8_t* g = ch.grey->row(y);
            QRgb* o = reinterpret_cast<QRgb*>(out.scanLine(y));
            for (int x = 0; x < w; ++x) {
                // A zero grey value adds nothing, so the pixel is left as it is.
                if (g[x] == 0) continue;
                const QRgb p = o[x];
                o[x] = qRgb(std::min(255, qRed(p) + (g[x] * kr + 127) / 255),
                            std::min(255, qGreen(p) + (g[x] * kg + 127) / 255),
                            std::min(255, qBlue(p) + (g[x] * kb + 127) / 255));
            }
        }
    }
    m_picture = std::move(out);
    m_madeOf = std::move(madeOf);
    return m_picture;
}

} // namespace quadrel
