// SPDX-License-Identifier: BSD-3-Clause
// Persisted forms of the cell lists and outlines.
#include "core/cells.h"
#include "persistence/object_stream.h"

#include <algorithm>

namespace quadrel {

namespace {

// Reads `count` framed objects of class T by value into `out`, stopping at the first failure so that a
// damaged stream never leaves empty elements behind.
template <class T, class Set> void readObjectsByValue(ipstream& is, Set& out) {
    // The count is checked against the bytes left, at the smallest size of a framed object, before
    // reserving. A huge count in a short stream therefore returns without allocating anything or
    // adding any element.
    const uint32_t count = is.getWord();
    if (!is.checkCount(count, is.minFramedObjectBytes())) return;
    out.reserve(out.size() + count);
    for (uint32_t i = 0; i < count; ++i) {
        T item;
        // Each element is read into a fresh default object and appended only when the stream is
        // still good.
        is.getObject(item);
        if (!is.isGood()) return;
        out.push_back(std::move(item));
    }
}

template <class Set> void writeObjectsByValue(opstream& os, const Set& set) {
    // The count comes first and then each element as a framed object, which is the layout
    // readObjectsByValue expects.
    os.put32(static_cast<uint32_t>(set.size()));
    for (const auto& item : set)
        os.putObject(item);
}

} // namespace

class TCellIdList::Streamer : public TNewStreamer {
public:
    using TNewStreamer::TNewStreamer;
    const char* StreamableName() const override { return "TCellIdList"; }
    uint32_t ClassVersion() const override { return 1; }

    // Name, time and colour are set before the count is checked, so a count that fails the check
    // leaves them changed but the ids as they were.
    void Read(ipstream& is, uint32_t) override {
        TCellIdList& list = object();
        list.m_name = is.getText();
        list.m_time = is.get32();
        list.m_colour = is.get32();
        const uint32_t count = is.getWord();
        // The check assumes two words per entry, 4 bytes together in a stream without header and 8
        // otherwise.
        const uint64_t bytesEach = is.version() == 0 ? 4 : 8;
        if (!is.checkCount(count, bytesEach)) return;
        std::vector<TCellId> ids;
        ids.reserve(count);
        // The loop stops at the first failure, and a label whose second word failed is not kept.
        for (uint32_t i = 0; i < count && is.isGood(); ++i) {
            const uint32_t label = is.getWord();
            is.getWord(); // the second word is always rebuilt as 0
            if (is.isGood()) ids.emplace_back(label);
        }
        // Duplicates keep their first place. Sorting once keeps reading linear-logarithmic where adding one
        // by one could be quadratic for a list stored in falling label order.
        std::vector<uint32_t> sorted;
        sorted.reserve(ids.size());
        for (const TCellId& id : ids)
            sorted.push_back(id.label);
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        list.m_ids.clear();
        list.m_ids.reserve(sorted.size());
        // Without duplicates the stored order is kept as read. Otherwise only each label's first
        // occurrence is kept; for example, 5, 3, 5, 1 gives sorted 1, 3, 5 and ids 5, 3, 1.
        if (sorted.size() == ids.size()) {
            list.m_ids = std::move(ids);
        } else {
            std::vector<bool> seen(sorted.size(), false);
            for (const TCellId& id : ids) {
                const size_t k = std::lower_bound(sorted.begin(), sorted.end(), id.label) - sorted.begin();
                if (seen[k]) continue;
                seen[k] = true;
                list.m_ids.push_back(id);
            }
        }
        // m_sorted holds the distinct labels in ascending order next to m_ids in stored order.
        list.m_sorted = std::move(sorted);
    }

    // Writes both words with put32, 8 bytes per entry.
    void Write(opstream& os) const override {
        const TCellIdList& list = object();
        os.putText(list.m_name);
        os.put32(list.m_time);
        os.put32(list.m_colour);
        os.put32(static_cast<uint32_t>(list.m_ids.size()));
        for (const TCellId& id : list.m_ids) {
            os.put32(id.label);
            os.put32(id.second);
        }
    }

private:
    TCellIdList& object() const { return *static_cast<TCellIdList*>(GetObject()); }
};

class TSetOfCellIdList::Streamer : public TNewStreamer {
public:
    using TNewStreamer::TNewStreamer;
    const char* StreamableName() const override { return "TSetOfCellIdList"; }
    uint32_t ClassVersion() const override { return 1; }
    void Read(ipstream& is, uint32_t) override { readObjectsByValue<TCellIdList>(is, object()); }
    void Write(opstream& os) const override { writeObjectsByValue(os, object()); }

private:
    TSetOfCellIdList& object() const { return *static_cast<TSetOfCellIdList*>(GetObject()); }
};

class TChainCode::Streamer : public TNewStreamer {
public:
    using TNewStreamer::TNewStreamer;
    const char* StreamableName() const override { return "TChainCode"; }
    uint32_t ClassVersion() const override { return 1; }

    void Read(ipstream& is, uint32_t) override {
        TChainCode& chain = object();
        chain.x = is.getInt32();
        chain.y = is.getInt32();
        const uint32_t count = is.getWord();
        // Checked at one byte per step before the vector is allocated.
        if (!is.checkCount(count, 1)) return;
        std::vector<uint8_t> steps(count);
        is.getRaw(steps.data(), count);
        // The steps are replaced only when the raw read succeeded; x and y are set either way.
        if (is.isGood()) chain.steps = std::move(steps);
    }

    void Write(opstream& os) const override {
        const TChainCode& chain = object();
        os.putInt32(chain.x);
        os.putInt32(chain.y);
        os.put32(static_cast<uint32_t>(chain.steps.size()));
        os.putRaw(chain.steps.data(), chain.steps.size());
    }

private:
    TChainCode& object() const { return *static_cast<TChainCode*>(GetObject()); }
};

class TSetOfChainCode::Streamer : public TNewStreamer {
public:
    using TNewStreamer::TNewStreamer;
    const char* StreamableName() const override { return "TSetOfChainCode"; }
    uint32_t ClassVersion() const override { return 1; }
    void Read(ipstream& is, uint32_t) override { readObjectsByValue<TChainCode>(is, object()); }
    void Write(opstream& os) const override { writeObjectsByValue(os, object()); }

private:
    TSetOfChainCode& object() const { return *static_cast<TSetOfChainCode*>(GetObject()); }
};

class TCellBounds::Streamer : public TNewStreamer {
public:
    using TNewStreamer::TNewStreamer;
    const char* StreamableName() const override { return "TCellBounds"; }
    uint32_t ClassVersion() const override { return 1; }

    void Read(ipstream& is, uint32_t) override {
        TCellBounds& bounds = object();
        bounds.label = is.getWord();
        // The chains are read into a local so a failed read keeps the old chains, while the label
        // has already been overwritten.
        TSetOfChainCode chains;
        is.getObject(chains);
        if (is.isGood()) bounds.chains = std::move(chains);
    }

    void Write(opstream& os) const override {
        const TCellBounds& bounds = object();
        os.put32(bounds.label);
        os.putObject(bounds.chains);
    }

private:
    TCellBounds& object() const { return *static_cast<TCellBounds*>(GetObject()); }
};

class TSetOfCellBounds::Streamer : public TNewStreamer {
public:
    using TNewStreamer::TNewStreamer;
    const char* StreamableName() const override { return "TSetOfCellBounds"; }
    uint32_t ClassVersion() const override { return 1; }
    void Read(ipstream& is, uint32_t) override { readObjectsByValue<TCellBounds>(is, object()); }
    void Write(opstream& os) const override { writeObjectsByValue(os, object()); }

private:
    TSetOfCellBounds& object() const { return *static_cast<TSetOfCellBounds*>(GetObject()); }
};

// Each name given here matches the StreamableName of its streamer.
void registerCellStreamClasses(StreamClassRegistry& registry) {
    registry.registerClass<TCellIdList>("TCellIdList");
    registry.registerClass<TSetOfCellIdList>("TSetOfCellIdList");
    registry.registerClass<TChainCode>("TChainCode");
    registry.registerClass<TSetOfChainCode>("TSetOfChainCode");
    registry.registerClass<TCellBounds>("TCellBounds");
    registry.registerClass<TSetOfCellBounds>("TSetOfCellBounds");
}

} // namespace quadrel
