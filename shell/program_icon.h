// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QIcon>

namespace quadrel {

// The program's icon, drawn rather than shipped as a file: a slide with stained cells and one of them
// outlined, as the image view marks a selected cell. The window, the About box and the desktop entry use it.
QIcon programIcon();

} // namespace quadrel
