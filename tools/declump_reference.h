// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/declump.h"

namespace quadrel {

// declumpLabels by the first, plain implementation: every step over the whole box of a cell in doubles, the
// h-maxima by reconstruction, one cell after another. Not part of the library: the tests check the fast one
// against it label for label, and the benchmarks measure the two side by side.
DeclumpResult declumpLabelsReference(const Bitmap& labels, const DeclumpSettings& settings,
                                     const Bitmap* source = nullptr, const NativePlane* plane = nullptr);

} // namespace quadrel
