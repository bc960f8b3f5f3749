// SPDX-License-Identifier: BSD-3-Clause
#include "cli/output_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quadrel::cli {

namespace {

// The temporary files a signal handler must remove: fixed slots, so the handler only reads plain memory.
constexpr int kSlots = 8;
char g_tempPaths[kSlots][PATH_MAX + 1];
std::atomic<bool> g_slotUsed[kSlots];

int claimSlot(const std::string& path) {
    if (path.size() > PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        bool expected = false;
        if (g_slotUsed[i].compare_exchange_strong(expected, true)) {
            std::memcpy(g_tempPaths[i], path.c_str(), path.size() + 1);
            return i;
        }
    }
    return -1;
}

void releaseSlot(const std::string& path) {
    for (int i = 0; i < kSlots; ++i)
        if (g_slotUsed[i] && path == g_tempPaths[i]) {
            g_tempPaths[i][0] = '\0';
            g_slotUsed[i] = false;
        }
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
// What each of kEndingSignals did before our handler took it over.
struct sigaction g_previous[std::size(kEndingSignals)];

void onSignal(int sig) {
    for (int i = 0; i < kSlots; ++i)
        if (g_slotUsed[i] && g_tempPaths[i][0]) ::unlink(g_tempPaths[i]);
    // Folders once the files in them are gone.
    for (int i = 0; i < kSlots; ++i)
        if (g_slotUsed[i] && g_tempPaths[i][0]) ::rmdir(g_tempPaths[i]);
    // A handler we took over (the private folder's cleanup) still runs, and ends the process its own way.
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        const struct sigaction& before = g_previous[i];
        if (kEndingSignals[i] != sig || (before.sa_flags & SA_SIGINFO) || before.sa_handler == SIG_DFL ||
            before.sa_handler == SIG_IGN || before.sa_handler == onSignal)
            continue;
        ::sigaction(sig, &before, nullptr);
        before.sa_handler(sig);
        break;
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The process that writes a temporary table .NAME.part-PID-XXXXXX (quadrel.batch: more X), or 0 for any
// other name.
pid_t partWriter(const std::string& name) {
    const size_t at = name.rfind(".part-");
    if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0) return 0;
    const std::string rest = name.substr(at + 6);
    char* end = nullptr;
    const long pid = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || pid <= 0 || *end != '-' || std::strlen(end + 1) < 6) return 0;
    return static_cast<pid_t>(pid);
}

// Removes the temporary tables that runs ended by SIGKILL (or a crash) left in a folder: those of this
// user whose writer no longer runs. Once per folder and process: --output-dir opens many tables there.
void removeStaleParts(const std::string& folder) {
    static std::set<std::string> swept;
    if (!swept.insert(folder).second) return;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const pid_t pid = partWriter(e->d_name);
        if (pid == 0 || pid == ::getpid()) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::getuid())
            continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue; // still running, or not ours to judge
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

std::string reason(int error) {
    return std::strerror(error);
}

} // namespace

void removeOnSignal(const std::string& path) {
    claimSlot(path);
}

void keepOnSignal(const std::string& path) {
    releaseSlot(path);
}

void installOutputCleanup() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        const int sig = kEndingSignals[i];
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        // An ignored signal stays ignored: nohup, or a shell's background job, asked for that.
        if (old.sa_handler == SIG_IGN || old.sa_handler == onSignal) continue;
        g_previous[i] = old;
        struct sigaction act {};
        act.sa_handler = onSignal;
        sigemptyset(&act.sa_mask);
        ::sigaction(sig, &act, nullptr);
    }
}

void resetEndingSignals() {
    for (int sig : kEndingSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) std::signal(sig, SIG_DFL);
    }
}

std::optional<std::pair<std::string, std::string>> outputOverInput(const std::vector<std::string>& outputs,
                                                                   const std::vector<std::string>& inputs) {
    std::vector<std::pair<struct stat, const std::string*>> existing;
    for (const std::string& o : outputs) {
        struct stat st {};
        if (!o.empty() && o != "-" && ::stat(o.c_str(), &st) == 0 && S_ISREG(st.st_mode)) existing.emplace_back(st, &o);
    }
    if (existing.empty()) return std::nullopt;
    for (const std::string& in : inputs) {
        struct stat st {};
        if (in.empty() || ::stat(in.c_str(), &st) != 0) continue;
        for (const auto& [out, name] : existing)
            if (out.st_dev == st.st_dev && out.st_ino == st.st_ino) return std::make_pair(*name, in);
    }
    return std::nullopt;
}

OutputFile::OutputFile(const std::string& path) : m_path(path) {
    if (path.empty() || path == "-") {
        m_file = stdout;
        return;
    }
    struct stat st {};
    m_target = path;
    if (::stat(path.c_str(), &st) == 0) {
        // A table is never written over a file its owner made read-only (replacing it would also give it
        // another owner).
        if (S_ISREG(st.st_mode) && ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0))
            throw std::runtime_error(path + ": cannot write: " +
                                     ((st.st_mode & 0222) == 0 ? std::string("the file is read-only") : reason(errno)));
        if (!S_ISREG(st.st_mode)) {
            // /dev/stdout, a FIFO, a terminal: nothing to replace, written as it goes.
            m_file = std::fopen(path.c_str(), "w");
            if (!m_file) throw std::runtime_error(path + ": cannot write: " + reason(errno));
            return;
        }
        // A link to a table replaces the table, not the link.
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            m_target = real;
            std::free(real);
        }
    }
    const size_t slash = m_target.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "" : m_target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? m_target : m_target.substr(slash + 1);
    removeStaleParts(dir.empty() ? "." : dir);
    // The process id in the name tells a later run whether the table is still being written.
    std::string temp = dir + "." + name + ".part-" + std::to_string(::getpid()) + "-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) throw std::runtime_error(path + ": cannot write: " + reason(errno));
    // mkstemp makes the file private; a table gets the mode a new file would get, or the old one's.
    mode_t mode;
    if (::stat(m_target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd, mode);
    m_file = ::fdopen(fd, "w");
    if (!m_file) {
        const int e = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        throw std::runtime_error(path + ": cannot write: " + reason(e));
    }
    m_temp = temp;
    claimSlot(m_temp);
}

OutputFile::~OutputFile() {
    if (m_file && m_file != stdout) std::fclose(m_file);
    if (!m_temp.empty()) {
        ::unlink(m_temp.c_str());
        releaseSlot(m_temp);
    }
}

void OutputFile::fail(int error) {
    if (!m_failed) m_errno = error;
    m_failed = true;
}

void OutputFile::write(const std::string& bytes) {
    if (m_failed || bytes.empty()) return;
    if (std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size()) fail(errno);
}

void OutputFile::commit() {
    const std::string name = m_path.empty() || m_path == "-" ? std::string("standard output") : m_path;
    if (!m_failed && std::fflush(m_file) != 0) fail(errno);
    if (!m_temp.empty()) {
        if (!m_failed && ::fsync(::fileno(m_file)) != 0 && errno != EINVAL) fail(errno);
        if (std::fclose(m_file) != 0 && !m_failed) fail(errno);
        m_file = nullptr;
        if (!m_failed && std::rename(m_temp.c_str(), m_target.c_str()) != 0) fail(errno);
        if (!m_failed) {
            releaseSlot(m_temp);
            m_temp.clear();
        }
    } else if (m_file != stdout) {
        if (std::fclose(m_file) != 0 && !m_failed) fail(errno);
        m_file = nullptr;
    }
    if (m_failed) throw std::runtime_error(name + ": cannot write: " + reason(m_errno));
}

} // namespace quadrel::cli
