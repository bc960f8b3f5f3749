// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "platform/image_source.h"

#include <string>

namespace quadrel::cli {

// The picture a command works on: the file given, or the bundled sample when the name is empty.
// Throws std::runtime_error with the reason when the file cannot be read or decoded.
DecodedImage loadPicture(const std::string& path, const ImageChoice& choice = {});

// The name to show for a picture ("sample" for the bundled one).
std::string pictureName(const std::string& path);

// A copy of standard input in a folder of its own, so "-" opens like any file (a .ddm document included).
// Only what starts like a picture or a document is kept, and no more than a picture within the pixel limit
// (set before) could take. The copy goes on every path: when the constructor throws, with the object, and
// on SIGINT, SIGTERM or SIGHUP; after a SIGKILL the process id in the folder's name lets a later run sweep
// it away.
class StdinCopy {
public:
    StdinCopy(); // throws std::runtime_error with the reason
    ~StdinCopy();
    StdinCopy(const StdinCopy&) = delete;
    StdinCopy& operator=(const StdinCopy&) = delete;
    const std::string& path() const { return m_path; }

private:
    void copy();
    void remove();

    std::string m_folder, m_path;
};

} // namespace quadrel::cli
