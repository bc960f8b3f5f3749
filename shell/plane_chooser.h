// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/image_source.h"

#include <QDialog>
#include <functional>
#include <optional>

class QSpinBox;

namespace quadrel {

// "Open Page and Channel": which page of a stack and which channel of a picture of several to open.
class CPlaneChooser : public QDialog {
    Q_OBJECT
public:
    CPlaneChooser(const QString& fileName, const ImageLayout& layout, QWidget* parent = nullptr);
    ImageChoice choice() const;
    QSpinBox* pageBox() const { return m_page; }
    QSpinBox* channelBox() const { return m_channel; }

private:
    QSpinBox* m_page = nullptr;
    QSpinBox* m_channel = nullptr;
    bool m_ordinary = false;
};

// Asks through the chooser; `exec` replaces the modal run in tests. Nullopt when the user cancels.
std::optional<ImageChoice> choosePlane(const QString& fileName, const ImageLayout& layout, QWidget* parent,
                                       const std::function<int(CPlaneChooser&)>& exec = {});

// The title's and status bar's words for the page and channel of an open picture ("page 2/5, channel 1/3"),
// empty when the file has one of each.
QString planeText(int page, int pages, int channel, int channels);

} // namespace quadrel
