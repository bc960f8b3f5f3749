// SPDX-License-Identifier: BSD-3-Clause
#include "platform/row_watch.h"

namespace quadrel {

namespace {
// The watch of this thread's innermost scope, or null. Each scope saves the one it replaces and
// restores it when it ends.
thread_local RowWatch* t_watch = nullptr;
}

RowWatchScope::RowWatchScope(RowWatch* watch) : m_previous(t_watch) { t_watch = watch; }

RowWatchScope::~RowWatchScope() { t_watch = m_previous; }

void reportRowsReady(const BitmapPtr& picture, int rows) {
    if (t_watch) t_watch->rowsReady(picture, rows);
}

} // namespace quadrel
