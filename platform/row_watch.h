// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/bitmap.h"

namespace quadrel {

// Decoders tell a watcher, on the decoding thread, how many leading rows of the picture they fill are
// final, so that work on those rows can begin before the decoding ends (a document's image item is
// compressed on the second core while the picture is still being read). Rows reported are never written
// again. Decoders that cannot say report nothing; a decoding that fails stops reporting.
class RowWatch {
public:
    virtual ~RowWatch() = default;
    // `picture` may be kept: a watcher that reads the rows later holds it so.
    virtual void rowsReady(const BitmapPtr& picture, int rows) = 0;
};

// Sends the reports of decoders running on this thread to `watch` for the scope's lifetime.
class RowWatchScope {
public:
    explicit RowWatchScope(RowWatch* watch);
    ~RowWatchScope();
    RowWatchScope(const RowWatchScope&) = delete;
    RowWatchScope& operator=(const RowWatchScope&) = delete;

private:
    RowWatch* m_previous;
};

// Called by decoders: rows 0 .. rows-1 of `picture` hold their final pixels. Nothing without a scope.
void reportRowsReady(const BitmapPtr& picture, int rows);

} // namespace quadrel
