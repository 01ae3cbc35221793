#include "core/async/worker_pool.h"

#include <QThread>
#include <algorithm>

WorkerPool::WorkerPool(int threads) {
    pool_.setMaxThreadCount(threads);
}

WorkerPool::~WorkerPool() {
    // Queued jobs still run (their owners make them return at once), so every awaited future
    // finishes and no awaiting coroutine is left suspended for good.
    pool_.waitForDone();
}

WorkerPool& WorkerPool::background() {
    static WorkerPool pool(std::max(2, QThread::idealThreadCount()));
    return pool;
}
