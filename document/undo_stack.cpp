// SPDX-License-Identifier: BSD-3-Clause
#include "document/undo_stack.h"

#include <unordered_set>

namespace quadrel {

namespace {

const std::string kNone;

} // namespace

void UndoStack::reset(const CQuadrelDoc& doc) {
    m_undo.clear();
    m_redo.clear();
    m_current = doc.TakeSnapshot();
}

bool UndoStack::record(const CQuadrelDoc& doc, const std::string& name) {
    DocSnapshot now = doc.TakeSnapshot();
    const unsigned parts = changedParts(m_current, now);
    if (parts == 0) {
        // Nothing to undo, but what is shared must follow the document (a new contrast, say).
        m_current = std::move(now);
        return false;
    }
    m_undo.push_back(Step{name, std::move(m_current), now, parts});
    m_current = std::move(now);
    // A new step makes the undone ones meaningless.
    m_redo.clear();
    trim();
    return true;
}

const std::string& UndoStack::undoName() const {
    return m_undo.empty() ? kNone : m_undo.back().name;
}
const std::string& UndoStack::redoName() const {
    return m_redo.empty() ? kNone : m_redo.back().name;
}

bool UndoStack::undo(CQuadrelDoc& doc) {
    // A change nobody marked (an automation call, say) is a step of its own, undone first.
    record(doc, "Change");
    if (m_undo.empty()) return false;
    Step step = std::move(m_undo.back());
    m_undo.pop_back();
    doc.RestoreParts(step.before, step.parts);
    m_current = doc.TakeSnapshot();
    m_redo.push_back(std::move(step));
    return true;
}

bool UndoStack::redo(CQuadrelDoc& doc) {
    if (changedParts(m_current, doc.TakeSnapshot()) != 0) {
        // The document moved on since the undo: redoing would mix two histories.
        record(doc, "Change");
        return false;
    }
    if (m_redo.empty()) return false;
    Step step = std::move(m_redo.back());
    m_redo.pop_back();
    doc.RestoreParts(step.after, step.parts);
    m_current = doc.TakeSnapshot();
    m_undo.push_back(std::move(step));
    return true;
}

void UndoStack::setBudget(size_t bytes) {
    m_budget = bytes;
    trim();
}

size_t UndoStack::bytesHeld() const {
    // The current state's objects are the document's own; only what the steps alone keep alive counts.
    std::unordered_set<const void*> seen;
    forEachHeldObject(m_current, [&](const void* p, size_t) { seen.insert(p); });
    size_t total = 0;
    auto count = [&](const DocSnapshot& s) {
        forEachHeldObject(s, [&](const void* p, size_t bytes) {
            if (seen.insert(p).second) total += bytes;
        });
    };
    for (const Step& s : m_undo) {
        count(s.before);
        count(s.after);
    }
    for (const Step& s : m_redo) {
        count(s.before);
        count(s.after);
    }
    return total;
}

void UndoStack::trim() {
    while (!m_undo.empty() && bytesHeld() > m_budget)
        m_undo.erase(m_undo.begin());
    // Redo steps farthest from now go next.
    while (!m_redo.empty() && bytesHeld() > m_budget)
        m_redo.erase(m_redo.begin());
}

} // namespace quadrel
