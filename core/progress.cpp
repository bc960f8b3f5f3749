// SPDX-License-Identifier: BSD-3-Clause
#include "core/progress.h"

#include <algorithm>

namespace quadrel {

namespace {
// The step running on this thread and the part of it the current stage covers.
struct CurrentStep {
    // Per thread, so workers of a parallel loop have no step and their checkpoints do nothing.
    StepProgress* progress = nullptr;
    double from = 0.0;
    double to = 1.0;
};
thread_local CurrentStep t_step;
} // namespace

// Saves the outer step and range so nested scopes restore it when they end.
ProgressScope::ProgressScope(StepProgress* progress, double from, double to)
    : m_previous(t_step.progress), m_previousFrom(t_step.from), m_previousTo(t_step.to) {
    t_step = {progress, from, to};
}

ProgressScope::~ProgressScope() { t_step = {m_previous, m_previousFrom, m_previousTo}; }

void progressCheckpoint(double fraction) {
    if (t_step.progress == nullptr) return;
    const double f = std::clamp(fraction, 0.0, 1.0);
    // With from 0.2, to 0.6 and fraction 0.5 the step records 0.4.
    t_step.progress->checkpoint(t_step.from + (t_step.to - t_step.from) * f);
}

// Relative to the current range: in [0.2, 0.6] a stage (0.5, 1) becomes [0.4, 0.6].
ProgressStage::ProgressStage(double from, double to) : m_savedFrom(t_step.from), m_savedTo(t_step.to) {
    const double span = m_savedTo - m_savedFrom;
    t_step.from = m_savedFrom + span * std::clamp(from, 0.0, 1.0);
    t_step.to = m_savedFrom + span * std::clamp(to, 0.0, 1.0);
}

ProgressStage::~ProgressStage() {
    t_step.from = m_savedFrom;
    t_step.to = m_savedTo;
}

} // namespace quadrel
