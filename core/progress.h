// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <atomic>
#include <exception>

namespace quadrel {

// Thrown out of a long step at its next checkpoint once the host asked it to stop. Nothing the step
// replaces is installed: the document keeps what it had.
class StepCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the step was cancelled"; }
};

// How far a long step has come, and whether its host wants it stopped. The step's thread writes the
// fraction and reads the request; the host (the window's UI thread) does the opposite.
class StepProgress {
public:
    double fraction() const { return m_fraction.load(std::memory_order_relaxed); }
    void requestCancel() { m_cancel.store(true, std::memory_order_relaxed); }
    bool cancelRequested() const { return m_cancel.load(std::memory_order_relaxed); }

    // Records `fraction` (0..1) of the step as done and throws StepCancelled when a stop was asked.
    void checkpoint(double fraction) {
        m_fraction.store(fraction, std::memory_order_relaxed);
        if (cancelRequested()) throw StepCancelled();
    }

private:
    std::atomic<double> m_fraction{0.0};
    std::atomic<bool> m_cancel{false};
};

// The host installs its StepProgress for the thread that runs a step; the analysis calls
// progressCheckpoint between bands of rows or cells without knowing whether anyone listens. A
// sub-range maps the checkpoints of one stage onto its share of the whole step.
class ProgressScope {
public:
    ProgressScope(StepProgress* progress, double from = 0.0, double to = 1.0);
    ~ProgressScope();
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

private:
    StepProgress* m_previous;
    double m_previousFrom;
    double m_previousTo;
};

// Reports `fraction` (0..1) of the current stage; a no-op on a thread without a ProgressScope. Call it
// only from the thread that runs the step, never from a worker of a parallel loop.
void progressCheckpoint(double fraction);

// Narrows the current stage to [from, to] of itself for the lifetime of the object, so that a routine
// reporting 0..1 fills only its share of the caller's range.
class ProgressStage {
public:
    ProgressStage(double from, double to);
    ~ProgressStage();
    ProgressStage(const ProgressStage&) = delete;
    ProgressStage& operator=(const ProgressStage&) = delete;

private:
    double m_savedFrom;
    double m_savedTo;
};

} // namespace quadrel
