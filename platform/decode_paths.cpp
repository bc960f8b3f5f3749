// SPDX-License-Identifier: BSD-3-Clause
#include "platform/decode_paths.h"

#include <atomic>

namespace quadrel {

namespace {
// One setting for the whole process, on by default.
std::atomic<bool> g_fast{true};
}

bool fastDecoding() { return g_fast.load(std::memory_order_relaxed); }

// Swaps in the new value and keeps the old one for the destructor to restore, so scoped overrides
// nest.
FastDecodingOverride::FastDecodingOverride(bool on) : m_previous(g_fast.exchange(on)) {}

FastDecodingOverride::~FastDecodingOverride() { g_fast.store(m_previous); }

} // namespace quadrel
