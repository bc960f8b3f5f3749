// SPDX-License-Identifier: BSD-3-Clause
#include "core/parallel.h"

#include "core/progress.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef QUADREL_WITH_TBB
#include <map>
#include <memory>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace quadrel {

namespace {

// Set on the threads of the pool and while a thread runs bodies: a loop started from there runs inline,
// so a body can never wait for the workers it occupies.
thread_local bool t_inParallelBody = false;

struct BodyScope {
    bool saved = t_inParallelBody;
    BodyScope() { t_inParallelBody = true; }
    ~BodyScope() { t_inParallelBody = saved; }
};

void runInline(size_t count, const std::function<void(size_t)>& body) {
    BodyScope scope;
    for (size_t i = 0; i < count; ++i)
        body(i);
}

#ifndef QUADREL_WITH_TBB

// One loop in progress: its indices are handed out one at a time to whoever asks.
struct Job {
    const std::function<void(size_t)>* body = nullptr;
    size_t count = 0;
    std::atomic<size_t> next{0};
    std::mutex errorMutex;
    std::exception_ptr error;
    unsigned helpers = 0;    // pool threads inside the job (guarded by the pool's mutex)
    unsigned maxHelpers = 0; // how many may join

    void run() {
        for (;;) {
            const size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                (*body)(i);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error) error = std::current_exception();
                next.store(count, std::memory_order_relaxed);
            }
        }
    }
};

// A set of std::jthreads serving a queue of loops, grown to the largest count asked for. The thread that
// starts a loop works on it too, so a loop finishes even when every worker is busy with another caller's.
class Pool {
public:
    void run(size_t count, const std::function<void(size_t)>& body, unsigned threads) {
        Job job;
        job.body = &body;
        job.count = count;
        job.maxHelpers = static_cast<unsigned>(std::min<size_t>(threads - 1, count - 1));
        {
            std::lock_guard lock(m_mutex);
            while (m_workers.size() < job.maxHelpers)
                m_workers.emplace_back([this](std::stop_token stop) { workerLoop(stop); });
            m_jobs.push_back(&job);
        }
        if (job.maxHelpers == 1)
            m_wake.notify_one();
        else
            m_wake.notify_all();
        {
            BodyScope scope;
            job.run();
        }
        {
            // Every index is taken: let no other worker join, and wait for those inside.
            std::unique_lock lock(m_mutex);
            auto it = std::find(m_jobs.begin(), m_jobs.end(), &job);
            if (it != m_jobs.end()) m_jobs.erase(it);
            m_idle.wait(lock, [&] { return job.helpers == 0; });
        }
        if (job.error) std::rethrow_exception(job.error);
    }

private:
    void workerLoop(std::stop_token stop) {
        t_inParallelBody = true;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, stop, [&] { return !m_jobs.empty(); });
            if (stop.stop_requested()) return;
            Job* job = m_jobs.front();
            if (++job->helpers >= job->maxHelpers) m_jobs.pop_front();
            lock.unlock();
            job->run();
            lock.lock();
            if (--job->helpers == 0) m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::condition_variable m_idle;
    std::deque<Job*> m_jobs;
    std::vector<std::jthread> m_workers;
};

Pool& pool() {
    // Never destroyed: at exit the idle workers end with the process, and nothing joins threads that a
    // child made by fork() does not have. Such a child starts a pool of its own.
    static std::mutex mutex;
    static pid_t owner = 0;
    static Pool* current = nullptr;
    std::lock_guard lock(mutex);
    if (!current || owner != ::getpid()) {
        current = new Pool;
        owner = ::getpid();
    }
    return *current;
}

#else

tbb::task_arena& arenaFor(unsigned threads) {
    static std::mutex mutex;
    static std::map<unsigned, std::unique_ptr<tbb::task_arena>> arenas;
    std::lock_guard lock(mutex);
    auto& a = arenas[threads];
    if (!a) a = std::make_unique<tbb::task_arena>(static_cast<int>(threads));
    return *a;
}

#endif

} // namespace

void parallelFor(size_t count, const std::function<void(size_t)>& body) {
    if (count == 0) return;
    const unsigned threads = analysisThreads();
    if (threads <= 1 || count == 1 || t_inParallelBody) {
        runInline(count, body);
        return;
    }
#ifndef QUADREL_WITH_TBB
    pool().run(count, body, threads);
#else
    arenaFor(threads).execute([&] {
        tbb::parallel_for(
            tbb::blocked_range<size_t>(0, count, 1),
            [&](const tbb::blocked_range<size_t>& r) {
                BodyScope scope;
                for (size_t i = r.begin(); i != r.end(); ++i)
                    body(i);
            },
            tbb::simple_partitioner());
    });
#endif
}

void parallelForWithProgress(size_t count, const std::function<void(size_t)>& body) {
    const size_t batch = std::max<size_t>(1, static_cast<size_t>(analysisThreads()) * 4);
    for (size_t from = 0; from < count; from += batch) {
        const size_t n = std::min(batch, count - from);
        parallelFor(n, [&](size_t i) { body(from + i); });
        progressCheckpoint(static_cast<double>(from + n) / static_cast<double>(count));
    }
}

} // namespace quadrel
