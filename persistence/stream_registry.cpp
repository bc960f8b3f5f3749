// SPDX-License-Identifier: BSD-3-Clause
#include "persistence/stream_registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <mutex>
#include <set>

namespace quadrel {

namespace {

// Byte-wise, case-sensitive order of unsigned characters, then module id; an id of 0 matches any.
int compareEntry(const std::string& aName, int aModule, const std::string& bName, int bModule) {
    // strcmp stops at the first NUL of each c_str, and its result is folded to -1 or 1 so callers
    // can compare it against 0 directly.
    const int c = std::strcmp(aName.c_str(), bName.c_str());
    if (c != 0) return c < 0 ? -1 : 1;
    // A module id of 0 on either side makes entries with the same name equal. find passes 0, so
    // its search lands on the first entry of that name, whatever its module.
    if (aModule == 0 || bModule == 0 || aModule == bModule) return 0;
    return aModule < bModule ? -1 : 1;
}

[[noreturn]] void throwUnregistered(const std::string& name) {
    throw TXBase("Attempt to stream unregistered type '" + name + "'");
}

// The class name as the program spells it: without namespaces.
std::string plainClassName(const std::type_info& type) {
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, which is why it is freed, and status 0 on success;
    // when demangling fails, the raw type name is used as it is.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    // Only the text after the last "::" is kept, so "quadrel::FeatureList" becomes "FeatureList".
    if (const size_t colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

} // namespace

StreamClassRegistry& StreamClassRegistry::global() {
    // Filled once, on first use, so that no stream ever sees a half-built registry and no translation unit of
    // the static library can be left out by the linker.
    struct Filled {
        StreamClassRegistry registry;
        Filled() {
            registerCellStreamClasses(registry);
            registerStorageStreamClasses(registry);
            registerFeatureStreamClasses(registry);
            // The layers above add theirs through ensureStreamClassFamily.
        }
    };
    // A function-local static is constructed once, and thread-safely, by the language, so the
    // three family registrations run exactly once, before the first caller gets the registry.
    static Filled instance;
    return instance.registry;
}

void ensureStreamClassFamily(void (*family)(StreamClassRegistry&)) {
    static std::mutex lock;
    static std::set<void (*)(StreamClassRegistry&)> registered;
    std::lock_guard guard(lock);
    // insert's second is false when the family pointer is already in the set, so each family
    // function runs only once. The mutex is held while it runs, so a family function must not call
    // ensureStreamClassFamily itself, since std::mutex is not recursive.
    if (registered.insert(family).second) family(StreamClassRegistry::global());
}

void StreamClassRegistry::registerClass(StreamClassEntry entry) {
    // The entry is moved to the heap before the lock is taken, which keeps the allocation out of
    // the locked section.
    auto owned = std::make_unique<StreamClassEntry>(std::move(entry));
    std::unique_lock lock(m_lock);
    // Insertion keeps the order; an entry equal to existing ones goes after them.
    size_t hole = m_entries.size();
    // An empty slot is appended first, and larger entries are shifted right into it, one step of
    // insertion sort. With A and C present, inserting B moves C into slot 2 and places B at slot
    // 1.
    m_entries.emplace_back();
    while (hole > 0) {
        const StreamClassEntry& before = *m_entries[hole - 1];
        const int c = std::strcmp(owned->name.c_str(), before.name.c_str());
        const bool sortsBefore =
            c < 0 || (c == 0 && owned->moduleId != 0 && before.moduleId != 0 && owned->moduleId < before.moduleId);
        if (!sortsBefore) break;
        m_entries[hole] = std::move(m_entries[hole - 1]);
        --hole;
    }
    m_entries[hole] = std::move(owned);
}

bool StreamClassRegistry::unregisterClass(const std::string& name, int moduleId) {
    std::unique_lock lock(m_lock);
    // This is a linear scan that removes the first match in sorted order; with moduleId 0 that is
    // the first entry of the name in any module.
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const std::unique_ptr<StreamClassEntry>& e) {
        return compareEntry(e->name, e->moduleId, name, moduleId) == 0;
    });
    if (it == m_entries.end()) return false;
    m_entries.erase(it);
    return true;
}

// The caller must hold m_lock. The loop is a lower-bound binary search that relies on the sorted
// order; the exact name test afterwards rejects the neighbouring entry it stops at.
const StreamClassEntry* StreamClassRegistry::find(const std::string& name) const {
    size_t lo = 0, hi = m_entries.size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const int c = compareEntry(m_entries[mid]->name, m_entries[mid]->moduleId, name, 0);
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo < m_entries.size() && m_entries[lo]->name == name) return m_entries[lo].get();
    return nullptr;
}

const StreamClassEntry& StreamClassRegistry::lookup(const std::string& name) const {
    std::shared_lock lock(m_lock);
    if (const StreamClassEntry* e = find(name)) return *e;
    throwUnregistered(name);
}

const StreamClassEntry& StreamClassRegistry::lookupObject(const TStreamableBase& object) const {
    const std::type_info& type = typeid(object);
    {
        std::shared_lock lock(m_lock);
        // The match is by exact dynamic type, so an object of an unregistered derived class is not
        // matched by its base's entry.
        for (const auto& e : m_entries)
            if (*e->type == type) return *e;
    }
    // The exception is thrown only after the shared lock has been released at the end of the block
    // above.
    throwUnregistered(plainClassName(type));
}

bool StreamClassRegistry::contains(const std::string& name) const {
    std::shared_lock lock(m_lock);
    return find(name) != nullptr;
}

size_t StreamClassRegistry::size() const {
    std::shared_lock lock(m_lock);
    return m_entries.size();
}

} // namespace quadrel
