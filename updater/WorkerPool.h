// Runs count independent tasks on at most `workers` threads (the calling
// thread waits): task(i) for every i in [0, count), each exactly once, in
// no fixed order. One worker runs them in order on the calling thread.
// Tasks bound their own waits; the pool returns when the last one has.
#pragma once
#include <cstddef>
#include <functional>

void RunOnWorkers(size_t count, unsigned workers, const std::function<void(size_t)>& task);
