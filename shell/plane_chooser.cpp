// SPDX-License-Identifier: BSD-3-Clause
#include "shell/plane_chooser.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>

namespace quadrel {

// The spin box ranges are at least 1 even when the layout reports 0 pages or channels, while the
// suffix still shows the layout's own count.
CPlaneChooser::CPlaneChooser(const QString& fileName, const ImageLayout& layout, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Open Page and Channel"));
    auto* form = new QFormLayout(this);
    const QString what = QStringLiteral("%1: %2 x %3 pixels, %4 samples of %5 bits")
                             .arg(fileName)
                             .arg(layout.width)
                             .arg(layout.height)
                             .arg(QString::fromLatin1(sampleTypeName(layout.sampleType)))
                             .arg(layout.bitsPerSample);
    auto* info = new QLabel(what, this);
    info->setWordWrap(true);
    form->addRow(info);
    m_page = new QSpinBox(this);
    m_page->setObjectName(QStringLiteral("page"));
    m_page->setRange(1, std::max(1, layout.pages));
    m_page->setSuffix(QStringLiteral(" of %1").arg(layout.pages));
    // A single page disables the box, so choice() then always gives page 0.
    m_page->setEnabled(layout.pages > 1);
    form->addRow(QStringLiteral("Page:"), m_page);
    m_channel = new QSpinBox(this);
    m_channel->setObjectName(QStringLiteral("channel"));
    m_channel->setRange(1, std::max(1, layout.channels));
    m_channel->setSuffix(QStringLiteral(" of %1").arg(layout.channels));
    // The colours of an ordinary picture need no choice; asking for one gives that colour's samples.
    m_channel->setEnabled(layout.channels > 1);
    form->addRow(QStringLiteral("Channel:"), m_channel);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
    // Kept for choice(): even with several channels, an ordinary picture gets no channel set.
    m_ordinary = layout.ordinaryPicture;
}

// The page comes back zero-based; the channel is set only for an enabled box on a picture that is
// not ordinary, otherwise it keeps ImageChoice's default.
ImageChoice CPlaneChooser::choice() const {
    ImageChoice c;
    c.page = m_page->value() - 1;
    if (m_channel->isEnabled() && !m_ordinary) c.channel = m_channel->value() - 1;
    return c;
}

// The `exec` hook, when given, runs the dialog in place of the modal exec(); any result other than
// Accepted, including a cancel, gives nullopt.
std::optional<ImageChoice> choosePlane(const QString& fileName, const ImageLayout& layout, QWidget* parent,
                                       const std::function<int(CPlaneChooser&)>& exec) {
    CPlaneChooser chooser(fileName, layout, parent);
    const int result = exec ? exec(chooser) : chooser.exec();
    if (result != QDialog::Accepted) return std::nullopt;
    return chooser.choice();
}

// Page 1 of 5 and channel 0 of 3 give "page 2/5, channel 1/3"; a single page with channel -1 gives
// an empty string.
QString planeText(int page, int pages, int channel, int channels) {
    QStringList parts;
    if (pages > 1) parts << QStringLiteral("page %1/%2").arg(page + 1).arg(pages);
    if (channels > 1 && channel >= 0) parts << QStringLiteral("channel %1/%2").arg(channel + 1).arg(channels);
    return parts.join(QStringLiteral(", "));
}

} // namespace quadrel
