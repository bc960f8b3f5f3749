// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <QString>

namespace quadrel {

// The filter of the "Open" file chooser: "All supported (...)" first, then one entry per kind (documents,
// then each picture format with every extension its codec reads), patterns separated by blanks as Qt's
// file dialogs expect, in lower and upper case.
QString openFileFilter();

} // namespace quadrel
