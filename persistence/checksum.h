// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quadrel {

// CRC-32C (Castagnoli), as iSCSI, ext4 and most storage formats use it; crc32c("123456789") = 0xE3069283.
uint32_t crc32c(std::span<const uint8_t> bytes, uint32_t previous = 0);

} // namespace quadrel
