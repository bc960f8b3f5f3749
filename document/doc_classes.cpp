// SPDX-License-Identifier: BSD-3-Clause
// The user's classes across label images and documents: carried over to new labels by pixel overlap, kept
// in the document file and restored from it.
#include "document/quadrel_doc.h"

#include "persistence/class_item.h"

#include <unordered_map>
#include <unordered_set>

namespace quadrel {

namespace {

// For every label of `wanted`, the label of `newLabels` that covers most of its pixels in `oldLabels`
// (the smaller label on a tie). Labels without any overlap are absent.
std::unordered_map<uint32_t, uint32_t> overlapMapping(const Bitmap& oldLabels, const Bitmap& newLabels,
                                                      const std::unordered_set<uint32_t>& wanted) {
    std::unordered_map<uint64_t, uint64_t> counts; // (old << 32 | new) -> pixels
    const int w = oldLabels.width(), h = oldLabels.height();
    for (int y = 0; y < h; ++y) {
        const uint32_t* a = oldLabels.row32(y);
        const uint32_t* b = newLabels.row32(y);
        int x = 0;
        while (x < w) {
            // Runs of one pair are counted at once: cells are runs along a row.
            const uint32_t o = a[x], n = b[x];
            int end = x + 1;
            while (end < w && a[end] == o && b[end] == n) ++end;
            if (o != 0 && n != 0 && wanted.count(o)) counts[uint64_t(o) << 32 | n] += static_cast<uint64_t>(end - x);
            x = end;
        }
    }
    std::unordered_map<uint32_t, std::pair<uint32_t, uint64_t>> best;
    for (const auto& [key, count] : counts) {
        const auto o = static_cast<uint32_t>(key >> 32), n = static_cast<uint32_t>(key);
        auto [it, fresh] = best.try_emplace(o, n, count);
        if (!fresh && (count > it->second.second || (count == it->second.second && n < it->second.first)))
            it->second = {n, count};
    }
    std::unordered_map<uint32_t, uint32_t> out;
    for (const auto& [o, b] : best) out.emplace(o, b.first);
    return out;
}

} // namespace

void CQuadrelDoc::carryClassesOver(const BitmapPtr& labels) {
    const BitmapPtr old = m_classLabels;
    m_classLabels = labels;
    if (!old || !labels || old == labels) return;

    std::unordered_set<uint32_t> wanted;
    size_t userClasses = 0;
    for (const auto& [name, list] : *m_classes) {
        if (isBuiltInClass(name) || !list) continue;
        ++userClasses;
        for (const TCellId& id : list->ids()) wanted.insert(id.label);
    }
    if (userClasses == 0) return;

    std::unordered_map<uint32_t, uint32_t> mapping;
    const bool comparable = old->width() == labels->width() && old->height() == labels->height() &&
                            old->pixelFormat() == PixelFormat::Argb32 && labels->pixelFormat() == PixelFormat::Argb32;
    if (comparable && !wanted.empty()) mapping = overlapMapping(*old, *labels, wanted);

    // New lists in a new store: views may still hold the old ones.
    auto store = std::make_shared<ClassStore>();
    std::vector<std::string> emptied;
    for (const auto& [name, list] : *m_classes) {
        if (isBuiltInClass(name) || !list) {
            (*store)[name] = list;
            continue;
        }
        auto moved = std::make_shared<TCellIdList>(name);
        moved->setCreationTime(list->creationTime());
        moved->setColour(list->colour());
        moved->setShown(list->shown());
        for (const TCellId& id : list->ids()) {
            auto it = mapping.find(id.label);
            // A cell that has no successor among the measured cells leaves the class.
            if (it != mapping.end() && m_cells->find(it->second)) moved->add(it->second);
        }
        if (moved->empty() && !list->empty()) emptied.push_back(name);
        (*store)[name] = moved;
    }
    m_classes = store;

    std::string note;
    if (emptied.empty()) {
        note = "The classes were carried over to the new cells.";
    } else {
        note = emptied.size() == 1 ? "The class " : "The classes ";
        for (size_t i = 0; i < emptied.size(); ++i) note += (i ? ", " : "") + emptied[i];
        note += emptied.size() == 1 ? " has" : " have";
        note += " no cell left under the new labels and " + std::string(emptied.size() == 1 ? "is" : "are") +
                " now empty.";
    }
    m_ui->showStatus(note);
}

std::vector<uint8_t> CQuadrelDoc::ClassItem() const {
    TSetOfCellIdList user;
    for (const auto& [name, list] : *m_classes)
        if (list && !isBuiltInClass(name)) user.push_back(*list);
    return writeClassItem(user, *m_activeClasses);
}

bool CQuadrelDoc::RestoreClassItem(const std::vector<uint8_t>& bytes, std::string& error) {
    TSetOfCellIdList classes;
    std::vector<std::string> active;
    if (!readClassItem(bytes, classes, active, error)) return false;
    for (const TCellIdList& list : classes)
        // The program's own classes were rebuilt by the measurement and are the truth.
        if (!list.name().empty() && !isBuiltInClass(list.name())) AddClass(list);
    std::vector<std::string> known;
    for (const std::string& name : active)
        if (ClassExists(name)) known.push_back(name);
    if (!known.empty()) SetActiveClasses(std::move(known));
    return true;
}

} // namespace quadrel
