// SPDX-License-Identifier: BSD-3-Clause
#include "persistence/checksum.h"

#include <array>
#include <cstring>
#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace quadrel {

namespace {

// Eight tables, so that the loop takes eight bytes a step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

Tables makeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
        for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

#if defined(__x86_64__)
// The processor's own CRC-32C instruction, eight bytes a step: several gigabytes a second, where the
// tables give about one. The same reflected polynomial, so the same values.
__attribute__((target("sse4.2"))) uint32_t crc32cInstruction(const uint8_t* p, size_t n, uint32_t c) {
    uint64_t wide = c;
    while (n >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        wide = _mm_crc32_u64(wide, v);
        p += 8;
        n -= 8;
    }
    c = static_cast<uint32_t>(wide);
    while (n--) c = _mm_crc32_u8(c, *p++);
    return c;
}

bool hasCrcInstruction() {
    static const bool has = __builtin_cpu_supports("sse4.2");
    return has;
}
#endif

} // namespace

uint32_t crc32c(std::span<const uint8_t> bytes, uint32_t previous) {
#if defined(__x86_64__)
    if (hasCrcInstruction()) return ~crc32cInstruction(bytes.data(), bytes.size(), ~previous);
#endif
    static const Tables t = makeTables();
    uint32_t c = ~previous;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    while (n >= 8) {
        const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
            t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return ~c;
}

} // namespace quadrel
