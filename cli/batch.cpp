// SPDX-License-Identifier: BSD-3-Clause
#include "cli/batch.h"

#include "cli/analysis.h"
#include "cli/output_file.h"
#include "core/parallel.h"

#include "document/quadrel_doc.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quadrel::cli {

namespace {

// Loops until all n bytes are written, picking up after partial writes and retrying after EINTR.
// Any other error, or a write that returns 0, gives false, and the caller takes the other end to
// be gone.
bool writeAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes, retrying after EINTR. End of file (the other end closed) or an error
// gives false. That is how a worker learns its tasks have ended, and how the parent learns a
// worker died.
bool readAll(int fd, void* data, size_t n) {
    char* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Sends the 8-byte index in native byte order, which both ends share because the worker is a fork
// of this process. MSG_NOSIGNAL turns a closed peer into a false return instead of a signal.
bool sendTask(int fd, uint64_t index) {
    const char* p = reinterpret_cast<const char*>(&index);
    size_t n = sizeof index;
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Frames a string as its 64-bit length followed by its bytes; an empty string is the 8 length
// bytes alone.
bool writeString(int fd, const std::string& s) {
    const uint64_t n = s.size();
    return writeAll(fd, &n, sizeof n) && writeAll(fd, s.data(), s.size());
}

// Reads back the framing writeString produces; it fails if the stream ends before the length or
// the whole body has arrived.
bool readString(int fd, std::string& s) {
    uint64_t n = 0;
    if (!readAll(fd, &n, sizeof n)) return false;
    s.resize(n);
    return readAll(fd, s.data(), n);
}

struct Worker {
    pid_t pid = -1;
    int tasks = -1;   // parent writes input indices
    int results = -1; // parent reads outcomes
    std::optional<size_t> busyWith;
};

// Runs one job per index it reads and turns an exception into a failed outcome. It writes the
// fields in the order runOrdered reads them: the ok byte, then block, error, notes, header and
// lengthUnit. The loop ends when the task socket closes or the result pipe can no longer be
// written.
[[noreturn]] void workerLoop(int tasks, int results, const FileJob& job) {
    for (;;) {
        uint64_t index = 0;
        if (!readAll(tasks, &index, sizeof index)) break;
        FileOutcome o;
        try {
            o = job(index);
        } catch (const std::exception& e) {
            o.ok = false;
            o.error = failureText(e);
        }
        const uint8_t ok = o.ok ? 1 : 0;
        if (!writeAll(results, &ok, 1) || !writeString(results, o.block) || !writeString(results, o.error) ||
            !writeString(results, o.notes) || !writeString(results, o.header) || !writeString(results, o.lengthUnit))
            break;
    }
    // The worker's own temporary folder; _exit leaves the parent's stdio buffers and handlers alone.
    std::error_code ec;
    // Passing the error_code keeps remove_all from throwing, so the worker always reaches _exit.
    std::filesystem::remove_all(CQuadrelDoc::temporaryFolder(), ec);
    ::_exit(0);
}

// A worker must hold no end of another worker's pipes, or that worker would never see its tasks end.
Worker spawn(const FileJob& job, const std::vector<Worker>& others) {
    // Tasks go over a socket: a send to a worker that died fails with EPIPE instead of raising SIGPIPE.
    int toChild[2], fromChild[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild) != 0)
        throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(errno));
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
        const int e = errno;
        ::close(toChild[0]);
        ::close(toChild[1]);
        throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(e));
    }
    // Flushing every stdio stream before the fork means the child starts with empty copies of the
    // buffers, so nothing pending is written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            ::close(fd);
        throw std::runtime_error(std::string("cannot start a worker: ") + std::strerror(e));
    }
    if (pid == 0) {
        // The parent removes its temporary tables on a signal; a worker has none and just ends (or, under
        // nohup, goes on as the parent does).
        resetEndingSignals();
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, the child has already been handed to init
        // (pid 1) and would never get the death signal, so it leaves at once.
        if (::getppid() == 1) ::_exit(1);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        // The fork copied the parent's ends of every earlier worker's channels; this child drops
        // them.
        for (const Worker& o : others) {
            if (o.tasks >= 0) ::close(o.tasks);
            if (o.results >= 0) ::close(o.results);
        }
        workerLoop(toChild[0], fromChild[1], job);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The parent keeps the task socket's write end and the result pipe's read end. The child's
    // ends are closed here so that the pipe reports end of file once the child exits.
    return Worker{pid, toChild[1], fromChild[0], std::nullopt};
}

// Marking both ends -1 makes a later stop (in Cleanup, for instance) close nothing twice. Closing
// tasks is what ends a live worker's loop.
void stop(Worker& w) {
    if (w.tasks >= 0) ::close(w.tasks);
    if (w.results >= 0) ::close(w.results);
    w.tasks = w.results = -1;
}

// Reaps the child, retrying on EINTR, and names the signal that killed it. A normal exit with any
// status gives the generic reason.
std::string deathReason(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) return std::string("the analysis crashed (") + strsignal(WTERMSIG(status)) + ")";
    return "the analysis ended unexpectedly";
}

} // namespace

// The affinity mask can hold fewer CPUs than the machine has. hardware_concurrency, used when the
// mask cannot be read, may report 0, hence the floor of 1.
int availableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

void runOrdered(size_t count, int jobs, const FileJob& job, const OutcomeSink& sink,
                const std::function<bool(size_t)>& skip) {
    std::vector<size_t> todo;
    todo.reserve(count);
    for (size_t i = 0; i < count; ++i)
        if (!skip || !skip(i)) todo.push_back(i);
    // With one job or at most one input, each job runs in this process in turn. An exception
    // becomes an outcome with ok still false and its text as error.
    if (jobs <= 1 || todo.size() <= 1) {
        for (size_t i : todo) {
            FileOutcome o;
            try {
                o = job(i);
            } catch (const std::exception& e) {
                o.error = failureText(e);
            }
            sink(i, std::move(o));
        }
        return;
    }

    // For example, jobs 8 with 3 inputs to run starts 3 workers. On 16 cores each of them then
    // analyses with 16 / 3 = 5 threads.
    const size_t workerCount = std::min(static_cast<size_t>(jobs), todo.size());
    // The workers share the cores: each analyses on its share of them (forked children inherit the count),
    // unless QUADREL_THREADS says otherwise.
    const ThreadCountOverride shareCores(
        std::getenv("QUADREL_THREADS") ? 0u
                                       : static_cast<unsigned>(std::max<size_t>(1, availableCores() / workerCount)));
    // With 4 workers the window is 8: position p is dispatched only while p < nextToWrite + 8. A
    // slow first input therefore holds back every task from position 8 on, not just the outcomes.
    const size_t window = 2 * workerCount; // finished outcomes that may wait for an earlier one
    std::vector<Worker> workers;
    // If anything throws, every worker still alive is closed, killed and reaped, so no child
    // outlives the call. After a normal finish each pid is -1, and only the already-closed ends
    // are seen again.
    struct Cleanup {
        std::vector<Worker>& w;
        ~Cleanup() {
            for (Worker& x : w) {
                stop(x);
                if (x.pid > 0) ::kill(x.pid, SIGKILL), ::waitpid(x.pid, nullptr, 0);
            }
        }
    } cleanup{workers};
    workers.reserve(workerCount);
    // Each new worker gets the ones made before it, so that it can close their ends.
    for (size_t i = 0; i < workerCount; ++i)
        workers.push_back(spawn(job, workers));

    size_t nextToDispatch = 0; // position in todo
    size_t nextToWrite = 0;    // position in todo
    std::map<size_t, FileOutcome> waiting;
    auto dispatch = [&](Worker& w) {
        if (nextToDispatch >= todo.size() || nextToDispatch >= nextToWrite + window) return;
        const uint64_t index = todo[nextToDispatch];
        if (!sendTask(w.tasks, index)) {
            // The worker died while idle: a new one takes the task.
            stop(w);
            deathReason(w.pid);
            w = spawn(job, workers);
            if (!sendTask(w.tasks, index)) throw std::runtime_error("a new worker does not take its task");
        }
        w.busyWith = nextToDispatch++;
    };
    for (Worker& w : workers)
        dispatch(w);

    while (nextToWrite < todo.size()) {
        std::vector<pollfd> fds;
        std::vector<Worker*> polled;
        for (Worker& w : workers)
            if (w.busyWith) {
                fds.push_back(pollfd{w.results, POLLIN, 0});
                polled.push_back(&w);
            }
        if (fds.empty()) throw std::runtime_error("the batch stalled"); // cannot happen: the window moves
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("cannot wait for the workers: ") + std::strerror(errno));
        }
        for (size_t k = 0; k < fds.size(); ++k) {
            // POLLHUP or POLLERR without data also leads to the read below, which then fails and
            // counts as the worker's death.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Worker& w = *polled[k];
            const size_t pos = *w.busyWith;
            FileOutcome o;
            uint8_t ok = 0;
            // Only a complete outcome counts. Otherwise the worker died during the task: the
            // partial fields are dropped, the input fails with the death reason, and a fresh
            // worker takes the slot.
            if (readAll(w.results, &ok, 1) && readString(w.results, o.block) && readString(w.results, o.error) &&
                readString(w.results, o.notes) && readString(w.results, o.header) &&
                readString(w.results, o.lengthUnit)) {
                o.ok = ok != 0;
            } else {
                o = FileOutcome{};
                stop(w);
                o.error = deathReason(w.pid);
                w = spawn(job, workers);
            }
            w.busyWith.reset();
            waiting.emplace(pos, std::move(o));
        }
        while (!waiting.empty() && waiting.begin()->first == nextToWrite) {
            sink(todo[nextToWrite], std::move(waiting.begin()->second));
            waiting.erase(waiting.begin());
            ++nextToWrite;
        }
        // Refilling happens after the writing because a larger nextToWrite moves the window
        // forward.
        for (Worker& w : workers)
            if (!w.busyWith) dispatch(w);
    }
    // Every worker is idle by now. Closing its task socket ends its loop, the wait reaps it, and
    // pid -1 tells Cleanup there is nothing left to kill.
    for (Worker& w : workers) {
        stop(w); // end of tasks: the worker leaves its loop
        int status;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        w.pid = -1;
    }
}

} // namespace quadrel::cli
