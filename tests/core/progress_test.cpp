// SPDX-License-Identifier: BSD-3-Clause
#include "core/progress.h"

#include <gtest/gtest.h>

namespace quadrel {
namespace {

TEST(Progress, CheckpointsOutsideAStepDoNothing) { EXPECT_NO_THROW(progressCheckpoint(0.5)); }

TEST(Progress, NestedStagesMapOntoTheWholeStep) {
    StepProgress progress;
    {
        ProgressScope scope(&progress, 0.2, 0.6);
        progressCheckpoint(0.5);
        EXPECT_DOUBLE_EQ(progress.fraction(), 0.4);
        {
            ProgressStage second(0.5, 1.0); // the second half of 0.2..0.6
            progressCheckpoint(0.0);
            EXPECT_DOUBLE_EQ(progress.fraction(), 0.4);
            progressCheckpoint(1.0);
            EXPECT_DOUBLE_EQ(progress.fraction(), 0.6);
            progressCheckpoint(7.0); // out of range is clamped, never past the stage
            EXPECT_DOUBLE_EQ(progress.fraction(), 0.6);
        }
        progressCheckpoint(0.0);
        EXPECT_DOUBLE_EQ(progress.fraction(), 0.2);
    }
    progressCheckpoint(1.0); // the scope is gone: the step is no longer reported to
    EXPECT_DOUBLE_EQ(progress.fraction(), 0.2);
}

TEST(Progress, ACancelRequestStopsAtTheNextCheckpoint) {
    StepProgress progress;
    ProgressScope scope(&progress);
    progressCheckpoint(0.1);
    progress.requestCancel();
    EXPECT_THROW(progressCheckpoint(0.2), StepCancelled);
}

} // namespace
} // namespace quadrel
