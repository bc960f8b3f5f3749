// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "document/doc_snapshot.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quadrel {

// The undo history of a document. The host marks the end of every command with `record`: whatever the
// command replaced since the last mark becomes one step, kept as the members before and after it. Steps
// share every object they did not replace with the document and with each other, and the history keeps
// no more than its budget of such objects alive, dropping the oldest steps first.
class UndoStack {
public:
    static constexpr size_t kDefaultBudget = size_t(1) << 30; // 1 GiB

    explicit UndoStack(size_t budgetBytes = kDefaultBudget) : m_budget(budgetBytes) {}

    // Forgets every step; the document as it is now is where the history starts (after an open).
    void reset(const CQuadrelDoc& doc);
    // Ends a command named `name`: a step when it changed a part of the document. Returns whether it did.
    bool record(const CQuadrelDoc& doc, const std::string& name);

    bool canUndo() const { return !m_undo.empty(); }
    bool canRedo() const { return !m_redo.empty(); }
    const std::string& undoName() const;
    const std::string& redoName() const;
    // Puts back the parts the last step replaced; the step moves to the redo list.
    bool undo(CQuadrelDoc& doc);
    bool redo(CQuadrelDoc& doc);

    size_t undoCount() const { return m_undo.size(); }
    size_t redoCount() const { return m_redo.size(); }
    size_t budget() const { return m_budget; }
    void setBudget(size_t bytes);
    // Bytes of the objects the history keeps alive that the document itself no longer holds.
    size_t bytesHeld() const;

private:
    struct Step {
        std::string name;
        DocSnapshot before, after;
        unsigned parts = 0;
    };
    void trim();

    size_t m_budget;
    std::vector<Step> m_undo, m_redo;
    DocSnapshot m_current;
};

} // namespace quadrel
