// SPDX-License-Identifier: BSD-3-Clause
#include "persistence/content_table.h"

#include "persistence/byte_buffer.h"
#include "persistence/object_stream.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

namespace quadrel {

namespace {

// Thirty-two symbols, one for each 5-bit value: 0 to 25 map to the letters and 26 to 31 to the
// digits.
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
constexpr uint64_t kFileTimeEpochOffset = 116444736000000000ull; // 1601-01-01 to 1970-01-01 in 100 ns

// Least significant byte first: 0x11223344 is stored as 44 33 22 11.
void putLE32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void putLE64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Negative seconds are clamped to the 1970 epoch. Nanoseconds are truncated to 100 ns units:
// tv_sec 1 with tv_nsec 550 gives the offset plus 10000005.
uint64_t fileTime(const timespec& t) {
    if (t.tv_sec < 0) return kFileTimeEpochOffset;
    return kFileTimeEpochOffset + static_cast<uint64_t>(t.tv_sec) * 10000000ull + static_cast<uint64_t>(t.tv_nsec) / 100u;
}

// The layout is attributes at byte 0, then creation at 4, access at 12, write at 20, size high at
// 28 and size low at 32. A size of 0x100000002 stores 1 and 2.
std::array<uint8_t, 36> makeFindData(uint32_t attributes, uint64_t creation, uint64_t access, uint64_t write,
                                     uint64_t size) {
    std::array<uint8_t, 36> d{};
    putLE32(d.data(), attributes);
    putLE64(d.data() + 4, creation);
    putLE64(d.data() + 12, access);
    putLE64(d.data() + 20, write);
    putLE32(d.data() + 28, static_cast<uint32_t>(size >> 32));
    putLE32(d.data() + 32, static_cast<uint32_t>(size));
    return d;
}

// SOURCE_DATE_EPOCH, the reproducible-builds convention: when it holds a time, every time a table of contents
// records is that one, so the same input saved twice gives the same bytes.
std::optional<uint64_t> sourceDateEpoch() {
    // Unset values, and values that do not start with a digit (so no sign or space gets through
    // strtoull), are ignored. So are trailing characters, range errors, and any count of seconds
    // whose 100 ns form would overflow 64 bits. "10" gives the offset plus 100000000.
    const char* v = std::getenv("SOURCE_DATE_EPOCH");
    if (!v || *v < '0' || *v > '9') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long seconds = std::strtoull(v, &end, 10);
    if (*end != '\0' || errno != 0 || seconds > (UINT64_MAX - kFileTimeEpochOffset) / 10000000ull) return std::nullopt;
    return kFileTimeEpochOffset + seconds * 10000000ull;
}

bool hasForbiddenCharacter(const std::string& s) { return s.find_first_of("<>:\"/\\|") != std::string::npos; }

} // namespace

// Attributes and size are 0, and all three times are the same value.
std::array<uint8_t, 36> findDataNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const uint64_t t = sourceDateEpoch().value_or(fileTime(now));
    return makeFindData(0, t, t, t, 0);
}

std::array<uint8_t, 36> findDataOf(const std::string& path) {
    struct stat st {};
    // A path that cannot be examined gets the same record as a new item: no attributes, size 0,
    // the current time.
    if (::stat(path.c_str(), &st) != 0) return findDataNow();
    if (const std::optional<uint64_t> t = sourceDateEpoch())
        return makeFindData(0x80, *t, *t, *t, static_cast<uint64_t>(st.st_size));
    // Regular files carry the "normal" attribute; the platform has no birth time for every file system,
    // so the creation time is the status-change time.
    return makeFindData(0x80, fileTime(st.st_ctim), fileTime(st.st_atim), fileTime(st.st_mtim),
                        static_cast<uint64_t>(st.st_size));
}

// 8 + 4 + 4 + 8×2 = 32 hex digits; the 33rd char is the terminator.
std::string guidToId(const TGUID& g) {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

std::optional<TGUID> idToGuid(const std::string& id) {
    // Length and digits are checked first, so std::stoull never sees bad text. Lower-case digits
    // are accepted too.
    if (id.size() != 32) return std::nullopt;
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    auto hex = [&](size_t pos, size_t n) { return std::stoull(id.substr(pos, n), nullptr, 16); };
    TGUID g;
    g.data1 = static_cast<uint32_t>(hex(0, 8));
    g.data2 = static_cast<uint16_t>(hex(8, 4));
    g.data3 = static_cast<uint16_t>(hex(12, 4));
    for (size_t i = 0; i < 8; ++i) g.data4[i] = static_cast<uint8_t>(hex(16 + 2 * i, 2));
    return g;
}

std::string base32Name(const TGUID& g) {
    // One zero byte of padding: 26 groups of 5 bits read up to bit 129. The last character
    // therefore holds bits 125 to 127 followed by two zero bits.
    std::array<uint8_t, 17> bytes{};
    const auto raw = g.bytes();
    std::copy(raw.begin(), raw.end(), bytes.begin());
    std::string out;
    for (int bit = 0; bit < 128; bit += 5) {
        unsigned v = 0;
        for (int k = 0; k < 5; ++k) {
            const int b = bit + k;
            v = (v << 1) | ((bytes[static_cast<size_t>(b / 8)] >> (7 - b % 8)) & 1u);
        }
        out += kBase32[v];
    }
    return out;
}

TGUID guidFromBase32(const std::string& name) {
    std::array<uint8_t, 16> bytes{};
    int bit = 0;
    for (char c : name) {
        if (bit >= 128) break;
        // Letters give 0 to 25; the digits '0' to '5' give 26 to 31 through the subtraction. Any
        // other character is masked to some 5-bit value rather than being rejected.
        const unsigned v = (c >= 'A' && c <= 'Z') ? static_cast<unsigned>(c - 'A')
                                                  : static_cast<unsigned>(static_cast<unsigned char>(c) - 22) & 31u;
        // Bits beyond 128 are dropped, so the 26th character adds only three bits. A shorter name
        // leaves the remaining bits zero.
        for (int k = 4; k >= 0 && bit < 128; --k, ++bit)
            if ((v >> k) & 1u) bytes[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
    return TGUID::fromBytes(bytes.data());
}

std::shared_ptr<TContentItem> TContentItem::create(const std::string& name, int32_t kind, bool compressed) {
    auto item = std::make_shared<TContentItem>();
    item->name = name;
    item->kind = kind;
    item->compressed = compressed;
    item->findData = findDataNow();
    // Marked stale, so the element name is worked out on the first storageName call.
    item->setStorageName(name, true);
    return item;
}

void TContentItem::setStorageName(std::string s, bool stale) {
    m_storageName = std::move(s);
    m_stale = stale;
}

const std::string& TContentItem::storageName() {
    if (!m_stale) return m_storageName;
    m_stale = false;
    // A short name with no id is returned unchanged, even if it contains a forbidden character,
    // and no GUID is made for it.
    if (m_storageName.size() <= 31 && id.empty()) return m_storageName;
    std::optional<TGUID> guid = id.empty() ? std::nullopt : idToGuid(id);
    // An id that is empty or not valid is replaced by a new GUID. So this getter can change id.
    if (!guid) {
        guid = TGUID::create();
        id = guidToId(*guid);
    }
    if (m_storageName.size() <= 31 && !hasForbiddenCharacter(m_storageName)) return m_storageName;
    m_storageName = base32Name(*guid);
    return m_storageName;
}

// The table is not const because storageName may assign ids and element names while the table is
// written.
std::vector<uint8_t> writeContentTable(ContentTable& table) {
    MemoryBuffer buf;
    {
        opstream os(&buf);
        // The table version is 1, and each record is written with record version 3: id, element,
        // name, description, kind, flag, size, find data, then the attribute block.
        os.put32(1);
        os.put32(static_cast<uint32_t>(table.size()));
        for (auto& [name, item] : table) {
            const std::string& element = item->storageName();
            os.put32(3);
            os.putText(item->id);
            os.putText(element);
            os.putText(item->name);
            os.putText(item->description);
            os.putInt32(item->kind);
            os.put32(item->compressed ? 1u : 0u);
            os.putInt32(item->storedSize);
            os.putRaw(item->findData.data(), item->findData.size());
            // The attribute block opens with a nonzero marker, and each attribute carries the
            // marker 1. The reader skips the block or an entry when its marker is 0.
            os.put32(1);
            os.put32(static_cast<uint32_t>(item->attributes.size()));
            for (const auto& [k, v] : item->attributes) {
                os.put32(1);
                os.putText(k);
                os.putText(v);
            }
        }
    }
    return buf.take();
}

namespace {

// Separators and colons become underscores: "a/b:c" becomes "a_b_c".
std::string cleanName(std::string name) {
    for (char& c : name)
        if (c == '/' || c == ':' || c == '\\') c = '_';
    return name;
}

} // namespace

bool readContentTable(std::span<const uint8_t> bytes, ContentTable& table, std::string& error) {
    SpanBuffer buf(bytes);
    ipstream is(&buf);
    // The table version is read and ignored; each record carries its own version.
    is.getWord(); // table version
    const uint32_t count = is.getWord();
    // A record needs at least its version, four string lengths, four numbers and the find data.
    if (!is.checkCount(count, 4 * 4 + 4 * 3 + 36)) {
        error = "the table of contents claims more items than it holds";
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        auto item = std::make_shared<TContentItem>();
        const uint32_t version = is.getWord();
        // Version 1 records have no id, versions 2 and up have one, and only versions 3 and up
        // have the attribute block.
        if (version > 1) item->id = is.getText();
        std::string element = is.getText();
        item->name = is.getText();
        item->description = is.getText();
        item->kind = is.getWordInt();
        item->compressed = is.get32() != 0;
        item->storedSize = is.getWordInt();
        is.getRaw(item->findData.data(), item->findData.size());
        if (version > 2 && is.getWord() != 0) {
            const uint32_t n = is.getWord();
            if (!is.checkCount(n, 4)) break;
            for (uint32_t k = 0; k < n && is.isGood(); ++k) {
                if (is.getWord() == 0) continue;
                std::string key = is.getText(), value = is.getText();
                // A key that repeats keeps its first value.
                bool seen = false;
                for (const auto& a : item->attributes) seen |= a.first == key;
                if (!seen && is.isGood()) item->attributes.emplace_back(std::move(key), std::move(value));
            }
        }
        // A damaged record is not added; items read before it stay in the table.
        if (!is.isGood()) break;
        // For a version-1 record with a long name, the id is rebuilt from the base-32 element
        // name. This uses the name's length before cleaning.
        if (version == 1 && item->name.size() >= 32) item->id = guidToId(guidFromBase32(element));
        item->setStorageName(std::move(element), false);
        item->name = cleanName(item->name);
        // std::map::emplace leaves an existing key alone, so a repeated name keeps its first item.
        table.emplace(item->name, item);
    }
    if (!is.isGood()) {
        error = "the table of contents is damaged";
        return false;
    }
    return true;
}

void TStorageElement::readFields(ipstream& is, uint32_t version) {
    name = is.getText();
    second = is.getText();
    third = is.getText();
    kind = is.getWordInt();
    // Version-1 elements hold only the three texts and the kind; the other fields keep their
    // defaults.
    if (version >= 2) {
        compressed = is.get32() != 0;
        storedSize = is.getInt32();
        is.getRaw(findData.data(), findData.size());
    }
}

// Always writes the version-2 layout, with every field.
void TStorageElement::writeFields(opstream& os) const {
    os.putText(name);
    os.putText(second);
    os.putText(third);
    os.putInt32(kind);
    os.put32(compressed ? 1u : 0u);
    os.putInt32(storedSize);
    os.putRaw(findData.data(), findData.size());
}

void TSetOfStorageElement::readFields(ipstream& is, uint32_t) {
    const uint32_t count = is.getWord();
    // Reading stops at the first element that fails; elements read before it are kept, and
    // repeated names keep the first one.
    if (!is.checkCount(count, is.minFramedObjectBytes())) return;
    for (uint32_t i = 0; i < count; ++i) {
        auto e = std::make_shared<TStorageElement>();
        is.getObject(*e);
        if (!is.isGood()) return;
        bool duplicate = false;
        for (const auto& other : elements) duplicate |= other->name == e->name;
        if (!duplicate) elements.push_back(e);
    }
}

void TSetOfStorageElement::writeFields(opstream& os) const {
    os.put32(static_cast<uint32_t>(elements.size()));
    for (const auto& e : elements) os.putObject(*e);
}

void registerStorageStreamClasses(StreamClassRegistry& registry) {
    registry.registerClass<TStorageElement>("TStorageElement");
    registry.registerClass<TSetOfStorageElement>("TSetOfStorageElement");
}

bool readLegacyContents(std::span<const uint8_t> bytes, ContentTable& table, std::string& error) {
    SpanBuffer buf(bytes);
    ipstream is(&buf);
    TSetOfStorageElement set;
    try {
        // Only TXBase exceptions are caught here; any other exception propagates to the caller.
        is.getObject(set);
    } catch (const TXBase& e) {
        error = e.what();
        return false;
    }
    for (const auto& e : set.elements) {
        const std::string name = cleanName(e->name);
        if (table.count(name)) continue;
        auto item = std::make_shared<TContentItem>();
        item->name = name;
        // The raw name becomes the element name, and the cleaned form becomes the key. The
        // element's second text is not used.
        item->setStorageName(e->name, false);
        item->kind = e->kind;
        item->compressed = e->compressed;
        item->description = e->third;
        item->storedSize = e->storedSize;
        item->findData = e->findData;
        table.emplace(name, item);
    }
    // Elements read before the damage have already been added to the table when this returns
    // false.
    if (!is.isGood()) {
        error = "the legacy table of contents is damaged";
        return false;
    }
    return true;
}

} // namespace quadrel
