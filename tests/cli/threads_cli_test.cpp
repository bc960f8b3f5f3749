// SPDX-License-Identifier: BSD-3-Clause
// The tool's tables do not depend on QUADREL_THREADS: the whole pipeline (threshold, labelling, measurement,
// outlines, feature table, statistics) on one, two and three threads, byte for byte.
#include <array>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>

#include "tests/cli/run_command.h"
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Forwards to the shared runner, which returns the command's stdout and sets `status` to its exit
// status, or -1 when it did not exit normally.
std::string run(const std::string& cmd, int& status) { return quadrel::testing::runCommand(cmd, status); }

TEST(ThreadsCli, TablesAreTheSameOnOneTwoAndThreeThreads) {
    // The directory name carries the process id, so two runs of this test at once do not write
    // over each other's generated pictures.
    const fs::path dir = fs::temp_directory_path() / ("quadrel-threads-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string deep16 = (dir / "deep16.tif").string(), deep8 = (dir / "deep8.tif").string();
    int status = -1;
    // Writes the 16-bit and the 8-bit picture that the last two commands read; a non-zero status
    // stops the test before any of them runs.
    run(std::string(QUADREL_MAKE_DEEP_TIFF) + " 300 " + deep16 + " " + deep8 + " 5", status);
    ASSERT_EQ(status, 0);

    const std::string commands[] = {
        "measure --features all --sample",
        "measure --features all --fill-holes --remove-border --min-size 30 --sample",
        "stats --features all --bright --sample",
        "measure --features all " + deep16,                         // native 16-bit samples
        "measure --features all --declump " + deep8,
    };
    for (const std::string& c : commands) {
        std::string one;
        // The one-thread output is the reference that the two- and three-thread outputs are held
        // to.
        for (int threads : {1, 2, 3}) {
            // The shell prefix sets QUADREL_THREADS for this one command only, not for the test
            // process or for later runs.
            const std::string out = run("QUADREL_THREADS=" + std::to_string(threads) + " " + QUADREL_CLI + " " + c, status);
            ASSERT_EQ(status, 0) << c;
            if (threads == 1) {
                one = out;
                // Keeps two empty or nearly empty outputs from passing the comparison below just
                // by being equal.
                EXPECT_GT(one.size(), 1000u) << c;
            } else {
                // Compared with == inside EXPECT_TRUE, so a failure names only the command and the
                // thread count instead of printing both whole tables.
                EXPECT_TRUE(out == one) << c << ": " << threads << " threads differ from one";
            }
        }
    }
    // This overload throws if the directory cannot be removed.
    fs::remove_all(dir);
}

} // namespace
