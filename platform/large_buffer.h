// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <cstring>
#include <new>
#include <utility>

namespace quadrel {

// Zeroed memory for whole images. Large blocks are mapped afresh, on huge pages where the system gives
// them: touching tens of megabytes of fresh memory one small page at a time costs more than the image step
// itself on virtual machines. Fresh mappings are zero already, so nothing is cleared here: each page is
// made when it is first written, by the thread that writes it (the strips of a parallel step share the
// work), and pages never written cost no memory.
namespace detail {
constexpr size_t kHugePage = size_t{2} << 20;

inline size_t mappedSize(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
} // namespace detail

inline void* allocateLarge(size_t bytes) {
    if (bytes == 0) return nullptr;
    if (bytes < detail::kHugePage) {
        void* p = std::calloc(1, bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    const size_t rounded = detail::mappedSize(bytes);
    if (rounded < bytes || rounded + detail::kHugePage < rounded) throw std::bad_alloc();
    // One huge page more than needed, so that the block can start on a huge-page boundary; the rest is
    // given back at once.
    const size_t span = rounded + detail::kHugePage;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto first = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t start = (first + detail::kHugePage - 1) & ~(uintptr_t{detail::kHugePage} - 1);
    if (start > first) munmap(raw, start - first);
    const uintptr_t end = first + span;
    if (end > start + rounded) munmap(reinterpret_cast<void*>(start + rounded), end - (start + rounded));
    void* p = reinterpret_cast<void*>(start);
    madvise(p, rounded, MADV_HUGEPAGE); // only advice: without huge pages the memory works the same
    return p;
}

inline void releaseLarge(void* p, size_t bytes) {
    if (!p) return;
    if (bytes < detail::kHugePage) {
        std::free(p);
        return;
    }
    munmap(p, detail::mappedSize(bytes));
}

template <typename T>
class LargeBuffer {
public:
    LargeBuffer() = default;
    explicit LargeBuffer(size_t count) : m_count(count) {
        if (count > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        m_data = static_cast<T*>(allocateLarge(count * sizeof(T)));
    }
    LargeBuffer(const LargeBuffer& o) : LargeBuffer(o.m_count) {
        if (m_count) std::memcpy(m_data, o.m_data, m_count * sizeof(T));
    }
    LargeBuffer(LargeBuffer&& o) noexcept
        : m_data(std::exchange(o.m_data, nullptr)), m_count(std::exchange(o.m_count, 0)) {}
    LargeBuffer& operator=(LargeBuffer o) noexcept {
        std::swap(m_data, o.m_data);
        std::swap(m_count, o.m_count);
        return *this;
    }
    ~LargeBuffer() { releaseLarge(m_data, m_count * sizeof(T)); }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    size_t size() const { return m_count; }
    T& operator[](size_t i) { return m_data[i]; }
    const T& operator[](size_t i) const { return m_data[i]; }

private:
    T* m_data = nullptr;
    size_t m_count = 0;
};

} // namespace quadrel
