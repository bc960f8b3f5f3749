// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>

namespace quadrel {

// A path short enough to show: the middle of its folders goes, the file name stays (itself shortened in the
// middle only when it alone is too long). Laying out a path of megabytes would freeze the window.
QString elidePath(const QString& path, int maxChars = 160);

// A message with every overlong run of non-blank characters (a path, most likely) elided as a path, and the
// whole cut in the middle beyond `maxChars`. Linear in the text's length.
QString shownText(const QString& text, int maxWord = 160, int maxChars = 2000);

} // namespace quadrel
