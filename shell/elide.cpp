// SPDX-License-Identifier: BSD-3-Clause
#include "shell/elide.h"

#include <algorithm>

namespace quadrel {

namespace {

const QChar kEllipsis(0x2026);

QString cutMiddle(const QString& text, int maxChars) {
    if (text.size() <= maxChars) return text;
    const int head = (maxChars - 1) / 2;
    const int tail = maxChars - 1 - head;
    return text.left(head) + kEllipsis + text.right(tail);
}

} // namespace

QString elidePath(const QString& path, int maxChars) {
    maxChars = std::max(maxChars, 8);
    if (path.size() <= maxChars) return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const QString name = slash < 0 ? path : path.mid(slash + 1);
    // Room for the start of the folders, the ellipsis and the separator before the name.
    const qsizetype room = maxChars - name.size() - 2;
    if (slash < 0 || room < 4) return cutMiddle(name, maxChars);
    return path.left(room) + kEllipsis + QLatin1Char('/') + name;
}

QString shownText(const QString& text, int maxWord, int maxChars) {
    QString out;
    out.reserve(std::min<qsizetype>(text.size(), static_cast<qsizetype>(maxChars) * 2));
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        qsizetype j = i;
        const bool blank = text.at(i).isSpace();
        while (j < n && text.at(j).isSpace() == blank)
            ++j;
        const QStringView run = QStringView(text).mid(i, j - i);
        out += blank || run.size() <= maxWord ? run.toString() : elidePath(run.toString(), maxWord);
        i = j;
        // Beyond twice the limit the rest can only be cut away: stop copying.
        if (out.size() > static_cast<qsizetype>(maxChars) * 2) {
            out += kEllipsis + text.right(maxChars / 2);
            break;
        }
    }
    return cutMiddle(out, maxChars);
}

} // namespace quadrel
