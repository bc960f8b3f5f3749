// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <functional>

#include "platform/thread_count.h"

namespace quadrel {

// Runs body(i) for every i in [0, count) on the shared worker pool, the calling thread taking part, and
// returns once every call has ended. Which thread runs which i is left open, so a body writes only what
// belongs to its i. The first exception a body throws is rethrown here after the others ended; the
// indices not yet started are skipped. Called from inside a body it runs on the calling thread alone.
void parallelFor(size_t count, const std::function<void(size_t)>& body);

// Like parallelFor, but in batches of a few items per thread, calling progressCheckpoint on the calling
// thread between batches with the share done. When that throws (a cancelled step), no body is running
// any more and the rest is skipped.
void parallelForWithProgress(size_t count, const std::function<void(size_t)>& body);

} // namespace quadrel
