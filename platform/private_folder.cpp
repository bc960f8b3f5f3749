// SPDX-License-Identifier: BSD-3-Clause
#include "platform/private_folder.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quadrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = "quadrel-";

// What the signal handler needs, set up before any handler can run.
int g_folderFd = -1;
char g_folderPath[4096] = {};

// Empties and removes the folder with system calls only: this runs inside a signal handler. The folder
// holds plain files.
void removeFolderFromHandler() {
    if (g_folderFd < 0) return;
    alignas(8) char buf[4096];
    // Passes over the listing until one removes nothing ("." and ".." are always there).
    for (int pass = 0; pass < 64; ++pass) {
        ::lseek(g_folderFd, 0, SEEK_SET);
        int removed = 0;
        long n;
        while ((n = ::syscall(SYS_getdents64, g_folderFd, buf, sizeof buf)) > 0) {
            for (long off = 0; off < n;) {
                struct Entry {
                    uint64_t ino;
                    int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                const auto* e = reinterpret_cast<const Entry*>(buf + off);
                const char* name = e->name;
                if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) &&
                    ::unlinkat(g_folderFd, name, 0) == 0)
                    ++removed;
                off += e->reclen;
            }
        }
        if (removed == 0) break;
    }
    ::rmdir(g_folderPath);
}

void onEndingSignal(int sig) {
    const int saved = errno;
    removeFolderFromHandler();
    errno = saved;
    // End the way the signal would have ended us.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void installHandlers() {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        // A host that handles the signal itself (or ignores it) keeps its choice.
        if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO)) continue;
        struct sigaction act {};
        act.sa_handler = onEndingSignal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESETHAND;
        ::sigaction(sig, &act, nullptr);
    }
}

// The process id in a folder name quadrel-PID-XXXXXX, or 0.
pid_t pidOf(const std::string& name) {
    if (name.rfind(kPrefix, 0) != 0) return 0;
    const std::string rest = name.substr(std::strlen(kPrefix));
    char* end = nullptr;
    const long pid = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || *end != '-' || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

} // namespace

int removeStalePrivateFolders(const std::string& base) {
    int removed = 0;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(base, ec)) {
        const std::string name = e.path().filename().string();
        const pid_t pid = pidOf(name);
        if (pid == 0 || pid == ::getpid()) continue;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH) continue; // still running, or not ours to judge
        std::error_code rec;
        if (fs::remove_all(e.path(), rec) > 0 && !rec) ++removed;
    }
    return removed;
}

const std::string& privateTemporaryFolder() {
    struct Folder {
        std::string path;
        Folder() {
            std::error_code ec;
            std::string base = fs::temp_directory_path(ec).string();
            if (ec || base.empty()) base = "/tmp";
            removeStalePrivateFolders(base);
            std::string templ = base + "/" + kPrefix + std::to_string(::getpid()) + "-XXXXXX";
            if (!::mkdtemp(templ.data()) || templ.size() >= sizeof g_folderPath) return;
            path = templ;
            std::memcpy(g_folderPath, templ.c_str(), templ.size() + 1);
            g_folderFd = ::open(templ.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            installHandlers();
        }
        ~Folder() {
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
            if (g_folderFd >= 0) ::close(g_folderFd);
            g_folderFd = -1;
        }
    };
    static Folder folder;
    return folder.path;
}

} // namespace quadrel
