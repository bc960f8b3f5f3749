// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace quadrel {

// How many threads one analysis step may use: QUADREL_THREADS when it holds a whole number from 1,
// else the cores this process may run on. Results never depend on it.
unsigned analysisThreads();

// Sets the thread count for the lifetime of the object (tests and benchmarks compare counts); 0 goes back
// to QUADREL_THREADS or the cores. Process-wide: create it where no step is running.
class ThreadCountOverride {
public:
    explicit ThreadCountOverride(unsigned threads);
    ~ThreadCountOverride();
    ThreadCountOverride(const ThreadCountOverride&) = delete;
    ThreadCountOverride& operator=(const ThreadCountOverride&) = delete;

private:
    unsigned m_previous;
};

} // namespace quadrel
