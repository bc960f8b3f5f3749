// SPDX-License-Identifier: BSD-3-Clause
// The cell and class commands: a class from the selection, splitting and merging cells.
#include "document/quadrel_doc.h"

#include "core/progress.h"
#include "document/query_rules.h"

#include <algorithm>

namespace quadrel {

void CQuadrelDoc::OnNewClass() {
    if (!m_selection || m_selection->empty()) return;
    // The selection is replaced by a named copy, not renamed where the undo history may hold it.
    auto named = std::make_shared<TCellIdList>(*m_selection);
    named->setName(kSelectionClass);
    m_selection = named;
    AddClass(*named);
}

void CQuadrelDoc::AddRuleClasses(const TQueryQueue& rule) {
    const std::vector<TCellIdList> lists = rule.evaluate(*m_cells, CalibrationScale());
    for (auto it = lists.rbegin(); it != lists.rend(); ++it) AddClass(*it);
    UpdateAllViews(nullptr, kHintRuleClasses);
}

void CQuadrelDoc::OnNewRuleClass() { m_ui->runClassSetup(*this); }

// Every measured label outside the selection is listed as background for the relabelling, so only
// selected cells are split; all labels present now are kept in `before` so the cells the split
// creates can be told apart afterwards.
void CQuadrelDoc::OnSplitCell() {
    BusyScope busy(*m_ui, "Splitting cells");
    std::vector<uint32_t> background;
    TCellIdList before;
    for (const TCellBaseFeature& r : *m_cells) {
        before.add(r.label);
        // Setting the top byte gives the value the label pixel holds in the image, as the
        // relabelling receives it.
        if (!m_selection->contains(r.label)) background.push_back(r.label | 0xFF000000u);
    }
    BitmapPtr labels = GetImage(kSlotLabels);
    if (labels) {
        // The new label image is built aside and installed only when the relabelling worked.
        BitmapPtr split = labels->clone();
        if (!split) return;
        const LabelResult r = relabelWithBackground(*split, background);
        if (r.status != LabelStatus::Ok) {
            report(UiServices::MessageKind::Warning,
                              "The cells cannot be split: labels ran out. Nothing was changed.");
            return;
        }
        // The selection state is cleared before the new label image goes in, and the cells are
        // measured anew before `created` is built, so `m_cells` holds the new labels.
        clearSelectionState();
        m_images[kSlotLabels] = split;
        m_histograms.erase(kSlotLabels);
        releaseDisplayCache();
        RecomputeCells();
    }
    // Labels present after the measurement but absent before are the pieces of the split cells;
    // they form one class.
    TCellIdList created(kSplitCells);
    for (const TCellBaseFeature& r : *m_cells)
        if (!before.contains(r.label)) created.add(r.label);
    AddClass(created);
}

// Returns how many distinct label numbers were cleared; 0 when there is no label image, no
// selection, or no selected cell among the measured ones.
size_t CQuadrelDoc::OnDeleteCells() {
    BitmapPtr labels = GetImage(kSlotLabels);
    if (!labels || !m_selection || m_selection->empty()) return 0;
    BusyScope busy(*m_ui, "Deleting cells");
    // The label numbers to clear, as a table indexed by number: one look-up per pixel.
    std::vector<bool> gone;
    size_t count = 0;
    for (const TCellId& id : m_selection->ids()) {
        if (!m_cells->find(id.label)) continue;
        // A label 0xFF000005 gives n = 5, and the table grows to 6 entries; a number listed twice
        // is counted once.
        const uint32_t n = id.label & kMaxLabelNumber;
        if (n >= gone.size()) gone.resize(static_cast<size_t>(n) + 1, false);
        if (!gone[n]) ++count;
        gone[n] = true;
    }
    if (count == 0) return 0;
    // The new label image is built aside and installed whole.
    BitmapPtr kept = labels->clone();
    if (!kept) {
        report(UiServices::MessageKind::Error, "out of memory: no cell was deleted");
        return 0;
    }
    for (int y = 0; y < kept->height(); ++y) {
        uint32_t* row = kept->row32(y);
        for (int x = 0; x < kept->width(); ++x) {
            const uint32_t n = row[x] & kMaxLabelNumber;
            if (row[x] != 0 && n < gone.size() && gone[n]) row[x] = 0;
        }
        // Clearing reports the first 30% of the progress, every 64 rows; the measurement below
        // takes the rest.
        if ((y & 63) == 0) progressCheckpoint(0.3 * y / kept->height());
    }
    clearSelectionState();
    m_images[kSlotLabels] = kept;
    m_histograms.erase(kSlotLabels);
    releaseDisplayCache();
    ProgressStage measuring(0.3, 1.0);
    RecomputeCells();
    return count;
}

DeclumpResult CQuadrelDoc::OnSplitTouchingCells() {
    BusyScope busy(*m_ui, "Splitting touching cells");
    BitmapPtr labels = GetImage(kSlotLabels);
    if (!labels) return DeclumpResult{DeclumpStatus::NotALabelImage};
    BitmapPtr source = GetImage(kSlotSource);
    // The new label image is made aside and replaces the old one whole, as a threshold's does.
    DeclumpSettings declump = m_settings.declumping();
    declump.brightObjects = BrightObjects();
    DeclumpResult r = declumpLabels(*labels, declump, source.get(), m_nativePlane.get());
    if (r.status != DeclumpStatus::Ok) {
        report(UiServices::MessageKind::Warning,
                          std::string("The touching cells were not split: ") + declumpStatusText(r.status) + ".");
        return r;
    }
    // Nothing was split, so the label image and the classes stay as they were.
    if (r.splitCells == 0) {
        m_ui->showStatus("No cell needed splitting.");
        return r;
    }
    InstallLabelImage(r.labels);
    UpdateAllViews(nullptr, kHintGeneral);
    m_ui->showStatus("Split " + std::to_string(r.splitCells) + " touching cell(s) into " +
                     std::to_string(r.newCells) + ".");
    return r;
}

void CQuadrelDoc::OnMergeCell() {
    BusyScope busy(*m_ui, "Merging cells");
    BitmapPtr labels = GetImage(kSlotLabels);
    if (!labels || !m_selection || m_selection->empty()) return;
    std::vector<uint32_t> merged;
    for (const TCellId& id : m_selection->ids()) merged.push_back(id.label | 0xFF000000u);
    // Sorting lets the pixel loop use a binary search, and makes the smallest value the target:
    // selecting 7, 3 and 12 turns the pixels of 7 and 12 into 3.
    std::sort(merged.begin(), merged.end());
    const uint32_t target = merged.front();
    BitmapPtr out = labels->clone();
    if (!out) return;
    for (int y = 0; y < out->height(); ++y) {
        uint32_t* row = out->row32(y);
        for (int x = 0; x < out->width(); ++x)
            if (row[x] != 0 && row[x] != target && std::binary_search(merged.begin(), merged.end(), row[x]))
                row[x] = target;
    }
    clearSelectionState();
    m_images[kSlotLabels] = out;
    m_histograms.erase(kSlotLabels);
    releaseDisplayCache();
    // Every class is dropped with the old store before the measurement; only the merged cell's
    // class is added back.
    m_classes = std::make_shared<ClassStore>();
    RecomputeCells();
    TCellIdList cell(kMergedCell);
    cell.add(target);
    AddClass(cell);
}

void CQuadrelDoc::OnFeaturesSetup() {
    // The views hear of the features setup before its dialog runs.
    UpdateAllViews(nullptr, kHintFeaturesSetup);
    m_ui->runFeaturesSetup(*this);
}

} // namespace quadrel
