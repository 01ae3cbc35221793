#include "core/async/worker_pool.h"

#include <QThread>
#include <algorithm>
#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <unistd.h>
#endif

WorkerPool::WorkerPool(int threads) {
    pool_.setMaxThreadCount(threads);
}

WorkerPool::~WorkerPool() {
    // Queued jobs still run (their owners make them return at once), so every awaited future
    // finishes and no awaiting coroutine is left suspended for good.
    pool_.waitForDone();
}

void WorkerPool::yieldToInteractiveThreads() {
#ifdef Q_OS_LINUX
    // Per thread on Linux: the nice value of one task, not of the whole process. Five steps
    // give a third of the UI thread's weight where they compete.
    static thread_local bool lowered = false;
    if (!lowered) {
        lowered = true;
        setpriority(PRIO_PROCESS, id_t(::gettid()), 5);
    }
#endif
}

WorkerPool& WorkerPool::background() {
    static WorkerPool pool(std::max(2, QThread::idealThreadCount()));
    return pool;
}
