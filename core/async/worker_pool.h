#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The one way work leaves the UI thread: a pool of worker threads owned by whoever needs them
// and joined when that owner is destroyed, so no worker still runs while its owner's objects
// are torn down. A job gets its inputs by value and hands back its result (or its exception).
class WorkerPool {
  public:
    explicit WorkerPool(int threads);
    // Waits for every job handed to it.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // A pool for short background work of the whole application (thumbnails, the QR code);
    // joined at exit.
    static WorkerPool& background();

    int threadCount() const { return pool_.maxThreadCount(); }
    // No job runs or waits (tests let the awaiting coroutines finish before the process ends).
    bool isIdle() const { return pool_.activeThreadCount() == 0; }
    void setThreadCount(int threads) { pool_.setMaxThreadCount(threads); }
    // Drops the jobs not yet started; their futures never finish, so only for jobs whose
    // futures nobody awaits.
    void dropQueued() { pool_.clear(); }
    // Blocks until every job handed to it has ended (or `msecs` passed); true when they have.
    // For the end of a test, so that what awaits those jobs can resume and end before exit.
    bool waitForDone(int msecs) { return pool_.waitForDone(msecs); }

    // Starts fn on a worker; the future holds its result or exception.
    template <typename F> QFuture<std::invoke_result_t<F&>> submit(F fn) {
        return QtConcurrent::run(&pool_, std::move(fn));
    }

    // Runs fn on a worker and awaits it without blocking the UI thread. The result travels
    // through a slot the caller owns, not through the future's result store, so nothing of it
    // stays behind in a future; an exception is carried back and rethrown here.
    template <typename F> QCoro::Task<std::invoke_result_t<F&>> run(F fn) {
        using R = std::invoke_result_t<F&>;
        struct Slot {
            std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
            std::exception_ptr error;
        };
        auto slot = std::make_shared<Slot>();
        QFuture<void> done = QtConcurrent::run(&pool_, [slot, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                } else {
                    slot->value.emplace(fn());
                }
            } catch (...) {
                slot->error = std::current_exception();
            }
        });
        co_await done;
        if (slot->error) {
            std::rethrow_exception(slot->error);
        }
        if constexpr (!std::is_void_v<R>) {
            co_return std::move(*slot->value);
        }
    }

    // Lowers the calling worker thread's scheduling weight (once per thread): a pool with a
    // worker on every core then leaves the UI thread the room it needs whenever it has work,
    // and takes every core when it has none.
    static void yieldToInteractiveThreads();

  private:
    QThreadPool pool_;
};
