// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "core/cells.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quadrel {

// The document item that keeps the user's classes and the active class names: an object stream holding a
// TSetOfCellIdList, then the number of active names and each name as text. Readers that do not know the
// item ignore it; documents without it open as before.
inline constexpr const char* kItemClasses = "__CLASSES__";

std::vector<uint8_t> writeClassItem(const TSetOfCellIdList& classes, const std::vector<std::string>& active);

// False with the reason when the item is damaged; `classes` and `active` are then left empty.
bool readClassItem(const std::vector<uint8_t>& bytes, TSetOfCellIdList& classes, std::vector<std::string>& active,
                   std::string& error);

} // namespace quadrel
