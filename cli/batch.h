// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quadrel::cli {

// What one input of a batch gives: a formatted piece of the table, or the reason it failed, and the lines
// for stderr that go with it.
struct FileOutcome {
    bool ok = false;
    std::string block;
    std::string error;
    std::string notes;
    // With units in the header: the line of column names with this input's units, and its length unit.
    std::string header;
    std::string lengthUnit;
};

using FileJob = std::function<FileOutcome(size_t index)>;
using OutcomeSink = std::function<void(size_t index, FileOutcome&& outcome)>;

// The number of cores this process may run on.
int availableCores();

// Runs `job` for the inputs 0 to count - 1 and hands each outcome to `sink` in input order, so the result
// does not depend on `jobs`. With more than one job the inputs are analysed in worker processes, each with
// its own documents and temporary folder; at most `jobs` inputs are in flight and at most 2 x `jobs`
// finished outcomes wait for an earlier one, so memory stays bounded whatever the count. A worker that
// dies (a crash on a damaged file) fails its input with the signal as reason and is replaced.
// `skip(index)` true leaves an input out without running it.
void runOrdered(size_t count, int jobs, const FileJob& job, const OutcomeSink& sink,
                const std::function<bool(size_t)>& skip = {});

} // namespace quadrel::cli
