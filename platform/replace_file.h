// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <string>

namespace quadrel {

// A file written aside that replaces its target whole when committed, so that a crash, a kill or a full
// disk never leaves half a file. Where the filesystem allows, the new file has no name until the commit
// (O_TMPFILE, then linkat); elsewhere it is a hidden sibling removed when not committed. A symbolic link
// is followed: the file it points to is replaced and the link stays. A target that exists and is not a
// regular file (a pipe, a device, a folder) is refused, never opened.
class ReplacementFile {
public:
    ReplacementFile() = default;
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    bool open(const std::string& target, std::string& error);
    int fd() const { return m_fd; }
    // The file that will be replaced (the link's target for a link).
    const std::string& targetPath() const { return m_target; }
    // Flushes to disk, keeps the old file's permissions and puts the new file in its place. On failure
    // the old file is as it was and nothing new is left behind.
    bool commit(std::string& error);
    // Drops what was written.
    void discard();

private:
    std::string m_target;
    std::string m_named; // the sibling's name when O_TMPFILE could not be used
    int m_fd = -1;
    bool m_exists = false;
    unsigned m_mode = 0;
};

// The file a path stands for when it is written: the path itself, or for a symbolic link the file it
// points to (followed through further links), even when that file does not exist yet.
std::string writeTargetOf(const std::string& path);

// The words for a failed write's errno: "the disk is full" for a full disk or an exhausted quota, "out of
// memory" for ENOMEM, the system's text otherwise.
std::string writeErrorText(int error);

} // namespace quadrel
