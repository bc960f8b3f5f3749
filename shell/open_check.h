// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>

namespace quadrel {

// Why a file handed to the program cannot be opened, found without reading more than its first bytes and
// without blocking (a pipe or a device is refused, never opened for reading). What fails later, while the
// file is decoded, is reported in the window.
struct OpenCheck {
    enum class Problem { None, Missing, NotRegular, Unreadable, NotAPicture };
    Problem problem = Problem::None;
    QString reason; // names the file, its path elided

    bool ok() const { return problem == Problem::None; }
};

OpenCheck checkOpenable(const QString& path);

} // namespace quadrel
