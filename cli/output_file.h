// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quadrel::cli {

// Where a table goes. A regular file is written as a temporary file beside it and renamed over it by
// commit(), so a usage error, a failure, a crash or a kill never leaves a truncated or half-written table
// where the old one was. "-" (or no path) is standard output; a device or a pipe is written directly.
class OutputFile {
public:
    // Opens the temporary file at once; throws std::runtime_error with the system's reason.
    explicit OutputFile(const std::string& path);
    ~OutputFile(); // without commit(): the temporary file is removed and the target stays as it was
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(const std::string& bytes);
    // Flushes, syncs and renames into place; throws std::runtime_error with the reason.
    void commit();
    const std::string& path() const { return m_path; }
    // True for a regular file, written beside the target and renamed over it; false for a stream.
    bool replacesFile() const { return !m_temp.empty(); }

private:
    void fail(int error);

    std::string m_path;   // as given
    std::string m_target; // the file replaced (a symbolic link's target)
    std::string m_temp;   // empty when written directly
    FILE* m_file = nullptr;
    bool m_failed = false;
    int m_errno = 0;
};

// The first of `outputs` that is the same file as one of `inputs` (same device and inode, whatever the
// names), with that input; none when no output exists or none is an input.
std::optional<std::pair<std::string, std::string>> outputOverInput(const std::vector<std::string>& outputs,
                                                                   const std::vector<std::string>& inputs);

// Adds a temporary file or (empty by then) folder of this process to what the signal cleanup removes, or
// takes it off again. Without a free slot the path is not removed on a signal.
void removeOnSignal(const std::string& path);
void keepOnSignal(const std::string& path);

// Removes every temporary table still open when the process is ended by SIGINT, SIGTERM or SIGHUP. A signal
// the process inherited as ignored stays ignored.
void installOutputCleanup();

// Gives SIGINT, SIGTERM and SIGHUP their default action again, except those ignored (for a worker process,
// which holds no temporary table of its own).
void resetEndingSignals();

} // namespace quadrel::cli
