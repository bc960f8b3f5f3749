// SPDX-License-Identifier: BSD-3-Clause
#include "core/guid.h"

#include <cstdio>
#include <random>

namespace quadrel {

// Draws 128 random bits, then sets the version and variant fields of a random (version 4) UUID.
TGUID TGUID::create() {
    // One generator per thread, seeded from the system's entropy source.
    thread_local std::mt19937_64 gen{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    std::array<uint8_t, 16> b{};
    // Two 64-bit draws fill the 16 bytes, each stored low byte first.
    for (size_t i = 0; i < 16; i += 8) {
        const uint64_t v = gen();
        for (size_t k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    TGUID g = fromBytes(b.data());
    // The top nibble of data3 becomes 4, which marks version 4.
    g.data3 = static_cast<uint16_t>((g.data3 & 0x0FFF) | 0x4000);
    // The top two bits of data4[0] become binary 10, which marks the variant.
    g.data4[0] = static_cast<uint8_t>((g.data4[0] & 0x3F) | 0x80);
    return g;
}

// A TGUID is null only when it equals a default-constructed one.
bool TGUID::isNull() const { return *this == TGUID{}; }

// data1, data2 and data3 are written low byte first and data4 as is; fromBytes reads this same
// layout back.
std::array<uint8_t, 16> TGUID::bytes() const {
    std::array<uint8_t, 16> b{};
    for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(data1 >> (8 * i));
    b[4] = static_cast<uint8_t>(data2);
    b[5] = static_cast<uint8_t>(data2 >> 8);
    b[6] = static_cast<uint8_t>(data3);
    b[7] = static_cast<uint8_t>(data3 >> 8);
    for (size_t i = 0; i < 8; ++i) b[8 + i] = data4[i];
    return b;
}

// Reads 16 bytes from b, so b must point at that many.
TGUID TGUID::fromBytes(const uint8_t* b) {
    TGUID g;
    g.data1 = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
              static_cast<uint32_t>(b[3]) << 24;
    g.data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
    g.data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
    for (size_t i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
    return g;
}

std::string TGUID::toString() const {
    char buf[40];
    // The text is braces around uppercase hex in 8-4-4-4-12 groups: 38 characters plus the
    // terminator, which fits in buf.
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3, data4[0],
                  data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return buf;
}

} // namespace quadrel
