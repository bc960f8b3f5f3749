// SPDX-License-Identifier: BSD-3-Clause
#include "platform/replace_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace quadrel {

namespace {

// The folder part of a path, as open and rename need it. A path with no slash gives ".", a file
// right under the root gives "/", and "a/b/c" gives "a/b".
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// The last component after the final slash, or the whole path when there is none. It builds the
// hidden sibling's name ".name.suffix" beside the target.
std::string nameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string reason(const char* what, int error) { return std::string(what) + ": " + writeErrorText(error); }

// Eight characters drawn from the 36 letters and digits. The generator is seeded once per thread,
// so threads never share its state.
std::string randomSuffix() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 8; ++i) s += digits[rng() % (sizeof digits - 1)];
    return s;
}

} // namespace

// Follows at most 40 links, then returns whatever path it has reached. The loop stops at the first
// path that is not a link or cannot be examined, so a dangling link yields the missing file it
// names. A relative link is resolved against the folder of the link itself, not the working
// folder.
std::string writeTargetOf(const std::string& path) {
    std::string p = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return p;
        const std::string link(buf, static_cast<size_t>(n));
        p = link.front() == '/' ? link : folderOf(p) + "/" + link;
    }
    return p;
}

std::string writeErrorText(int error) {
    switch (error) {
    case ENOSPC:
    case EDQUOT: return "the disk is full";
    case ENOMEM: return "out of memory";
    default: return std::strerror(error);
    }
}

ReplacementFile::~ReplacementFile() { discard(); }

// Can be called any number of times. Both the descriptor and the name are reset, so the destructor
// that follows a commit or a discard finds nothing left to do.
void ReplacementFile::discard() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    if (!m_named.empty()) ::unlink(m_named.c_str());
    m_named.clear();
}

// Starts over each time: whatever a previous open left is dropped first. The permissions to
// restore are taken now. They are those of the existing file, or for a new file 0666 less the
// process umask, so umask 022 gives 0644.
bool ReplacementFile::open(const std::string& target, std::string& error) {
    discard();
    m_target = writeTargetOf(target);
    struct stat st {};
    m_exists = ::stat(m_target.c_str(), &st) == 0;
    if (m_exists && !S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "is a folder" : "not a regular file";
        return false;
    }
    if (m_exists) {
        m_mode = st.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so it is set to 0 and at once put back.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        m_mode = 0666 & ~mask;
    }
    const std::string dir = folderOf(m_target);
#ifdef O_TMPFILE
    // The anonymous file is made in the target's own folder, so the later rename stays on one
    // filesystem.
    m_fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (m_fd >= 0) return true;
    // These errors mean that O_TMPFILE is not offered here, so a named sibling is tried instead.
    // Any other error is reported.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
        error = reason("cannot write in its folder", errno);
        return false;
    }
#endif
    // mkostemp replaces the six X's in place and creates the file exclusively.
    std::string tmpl = dir + "/." + nameOf(m_target) + ".XXXXXX";
    m_fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (m_fd < 0) {
        error = reason("cannot write in its folder", errno);
        return false;
    }
    m_named = tmpl;
    return true;
}

// The steps run in this order: permissions and fsync, a name for an anonymous file, close, rename,
// then an fsync of the folder. A failure before the rename goes through discard, which also
// unlinks any name the new file was given.
bool ReplacementFile::commit(std::string& error) {
    if (m_fd < 0) {
        error = "nothing was written";
        return false;
    }
    if (::fchmod(m_fd, static_cast<mode_t>(m_mode)) != 0 || ::fsync(m_fd) != 0) {
        error = reason("cannot write", errno);
        discard();
        return false;
    }
    std::string from = m_named;
    if (from.empty()) {
        // Give the anonymous file a name only now, beside the target, and move it over the target.
        from = folderOf(m_target) + "/." + nameOf(m_target) + "." + randomSuffix();
        // The /proc entry for the open descriptor lets linkat give the anonymous file a name.
        // AT_SYMLINK_FOLLOW makes linkat link the file that entry stands for, not the entry.
        const std::string self = "/proc/self/fd/" + std::to_string(m_fd);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, from.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            error = reason("cannot write", errno);
            discard();
            return false;
        }
        m_named = from;
    }
    // close can report a late write error, so it is checked before the old file is replaced.
    if (::close(m_fd) != 0) {
        // The descriptor is gone after close either way, so it is cleared before discard to keep
        // it from being closed twice.
        m_fd = -1;
        error = reason("cannot write", errno);
        discard();
        return false;
    }
    m_fd = -1;
    if (std::rename(from.c_str(), m_target.c_str()) != 0) {
        error = reason("cannot replace it", errno);
        discard();
        return false;
    }
    // After the rename the sibling's name belongs to the target, so it must no longer be unlinked.
    m_named.clear();
    // The rename itself reaches the disk with the folder.
    const int dirFd = ::open(folderOf(m_target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is passed over, because the replacement has already
    // taken place.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace quadrel
