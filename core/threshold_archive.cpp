// SPDX-License-Identifier: BSD-3-Clause
#include "core/threshold_archive.h"

#include <bit>
#include <cstring>

namespace quadrel {

namespace {
// The smallest number of bytes one more element of each list can take: a class tag and its fields.
constexpr size_t kMinElementBytes = 2;
} // namespace

// Bytes go out low byte first, so 0x1234 is written as 0x34 then 0x12; readU16 puts them back
// together in the same order.
void CArchive::writeU16(uint16_t v) {
    m_bytes.push_back(static_cast<uint8_t>(v));
    m_bytes.push_back(static_cast<uint8_t>(v >> 8));
}

void CArchive::writeU32(uint32_t v) {
    for (int i = 0; i < 4; ++i) m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void CArchive::writeDouble(double v) {
    const auto bits = std::bit_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) m_bytes.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void CArchive::writeString(const std::string& s) {
    const size_t n = s.size();
    // A length of 255 cannot use the one-byte form, because 0xFF marks a longer prefix. So 300 is
    // written as 0xFF 0x2C 0x01. A length of exactly 0xFFFF takes the four-byte form, since that
    // value marks the 32-bit prefix.
    if (n < 0xFF) {
        m_bytes.push_back(static_cast<uint8_t>(n));
    } else if (n < 0xFFFF) {
        m_bytes.push_back(0xFF);
        writeU16(static_cast<uint16_t>(n));
    } else {
        m_bytes.push_back(0xFF);
        writeU16(0xFFFF);
        writeU32(static_cast<uint32_t>(n));
    }
    m_bytes.insert(m_bytes.end(), s.begin(), s.end());
}

void CArchive::writeClass(const std::string& className, uint16_t schema) {
    // The search starts at 1 because slot 0 is a placeholder. A class already written costs only
    // two bytes: the second CThreshold in a list writes 0x8001.
    for (size_t i = 1; i < m_classes.size(); ++i)
        if (m_classes[i] == className) {
            writeU16(static_cast<uint16_t>(0x8000u | i));
            return;
        }
    // The placeholder makes the first real class index 1. This matches readClass, which fills
    // m_classes the same way, so both sides give a class the same index.
    if (m_classes.empty()) m_classes.emplace_back();
    m_classes.push_back(className);
    writeU16(0xFFFF);
    writeU16(schema);
    // The class name has a fixed two-byte length, unlike writeString's variable prefix.
    writeU16(static_cast<uint16_t>(className.size()));
    m_bytes.insert(m_bytes.end(), className.begin(), className.end());
}

// m_pos never passes the end of m_bytes, so the subtraction cannot wrap. Any request longer than
// what remains throws instead of reading past the end.
void CArchive::need(size_t n) const {
    if (!m_loading) throw CArchiveException("archive is not loading");
    if (n > m_bytes.size() - m_pos) throw CArchiveException("unexpected end of archive");
}

uint16_t CArchive::readU16() {
    need(2);
    const uint16_t v = static_cast<uint16_t>(m_bytes[m_pos] | m_bytes[m_pos + 1] << 8);
    m_pos += 2;
    return v;
}

uint32_t CArchive::readU32() {
    need(4);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(m_bytes[m_pos + static_cast<size_t>(i)]) << (8 * i);
    m_pos += 4;
    return v;
}

double CArchive::readDouble() {
    need(8);
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(m_bytes[m_pos + static_cast<size_t>(i)]) << (8 * i);
    m_pos += 8;
    return std::bit_cast<double>(bits);
}

std::string CArchive::readString() {
    need(1);
    // This is the reverse of writeString's prefix: 0xFF escapes to a 16-bit length, and 0xFFFF
    // escapes again to a 32-bit one.
    size_t n = m_bytes[m_pos++];
    if (n == 0xFF) {
        n = readU16();
        if (n == 0xFFFF) n = readU32();
    }
    need(n);
    std::string s(reinterpret_cast<const char*>(m_bytes.data() + m_pos), n);
    m_pos += n;
    return s;
}

void CArchive::readClass(const std::string& expected) {
    const uint16_t tag = readU16();
    std::string name;
    if (tag == 0xFFFF) {
        // The schema is read only to move past it; no schema value is checked.
        readU16(); // schema
        const uint16_t len = readU16();
        need(len);
        name.assign(reinterpret_cast<const char*>(m_bytes.data() + m_pos), len);
        m_pos += len;
        if (m_classes.empty()) m_classes.emplace_back();
        // A new name is recorded even if it differs from `expected`, so later back-references keep
        // the writer's numbering. The mismatch still throws below.
        m_classes.push_back(name);
    } else if ((tag & 0x8000u) != 0 && (tag & 0x7FFFu) != 0 && (tag & 0x7FFFu) < m_classes.size()) {
        name = m_classes[tag & 0x7FFFu];
    } else {
        throw CArchiveException("bad class tag in archive");
    }
    if (name != expected) throw CArchiveException("archive holds a '" + name + "' where a '" + expected + "' belongs");
}

// The field order must match loadThreshold exactly. Channel and operation are narrowed to 16 bits.
// The colour, source, hysteresis flag and images are not written.
void storeThreshold(CArchive& ar, const CThreshold& t) {
    ar.writeString(t.name);
    ar.writeU16(static_cast<uint16_t>(t.channel));
    ar.writeU16(static_cast<uint16_t>(t.operation));
    ar.writeI32(t.minimum);
    ar.writeI32(t.maximum);
    ar.writeI32(t.hysteresisMinimum);
    ar.writeI32(t.hysteresisMaximum);
}

void storeThresholdObject(CArchive& ar, const CThresholdObject& t) {
    ar.writeString(t.name);
    ar.writeU16(static_cast<uint16_t>(t.channel));
    ar.writeU16(static_cast<uint16_t>(t.operation));
    ar.writeDouble(t.minimum);
    ar.writeDouble(t.maximum);
}

// The layout is the list word, the element count, then each element with its class tag before its
// fields.
void storeThresholds(CArchive& ar, const CThresholds& list) {
    ar.writeU32(list.word);
    ar.writeU32(static_cast<uint32_t>(list.items.size()));
    for (const auto& t : list.items) {
        ar.writeClass("CThreshold");
        storeThreshold(ar, *t);
    }
}

void storeThresholdObjects(CArchive& ar, const CThresholdObjects& list) {
    ar.writeU32(list.word);
    ar.writeU32(static_cast<uint32_t>(list.items.size()));
    for (const auto& t : list.items) {
        ar.writeClass("CThresholdObject");
        storeThresholdObject(ar, *t);
    }
}

std::shared_ptr<CThreshold> loadThreshold(CArchive& ar) {
    auto t = std::make_shared<CThreshold>();
    t->name = ar.readString();
    t->channel = ar.readU16();
    t->operation = ar.readU16();
    t->minimum = ar.readI32();
    t->maximum = ar.readI32();
    t->hysteresisMinimum = ar.readI32();
    t->hysteresisMaximum = ar.readI32();
    // The table is built after every field is read, so it follows the loaded range and channel.
    t->buildLookupTable();
    return t;
}

std::shared_ptr<CThresholdObject> loadThresholdObject(CArchive& ar) {
    auto t = std::make_shared<CThresholdObject>(0.25f, 0.75f);
    t->name = ar.readString();
    t->channel = ar.readU16();
    t->operation = ar.readU16();
    t->minimum = ar.readDouble();
    t->maximum = ar.readDouble();
    t->buildLookupTable();
    return t;
}

namespace {
// Every element needs at least kMinElementBytes, so a count larger than the remaining bytes can
// support is rejected before any element is allocated. With 10 bytes left, at most 5 elements are
// allowed.
uint32_t readCount(CArchive& ar) {
    const uint32_t n = ar.readU32();
    if (n > ar.remaining() / kMinElementBytes) throw CArchiveException("archive claims more elements than it holds");
    return n;
}
} // namespace

CThresholds loadThresholds(CArchive& ar) {
    CThresholds list;
    list.word = ar.readU32();
    const uint32_t n = readCount(ar);
    for (uint32_t i = 0; i < n; ++i) {
        // Each element must carry the CThreshold tag. On any throw, the partly built list is
        // dropped along with the exception.
        ar.readClass("CThreshold");
        list.items.push_back(loadThreshold(ar));
    }
    return list;
}

CThresholdObjects loadThresholdObjects(CArchive& ar) {
    CThresholdObjects list;
    list.word = ar.readU32();
    const uint32_t n = readCount(ar);
    for (uint32_t i = 0; i < n; ++i) {
        ar.readClass("CThresholdObject");
        list.items.push_back(loadThresholdObject(ar));
    }
    return list;
}

} // namespace quadrel
