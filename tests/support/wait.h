#pragma once

// Blocking waits for coroutines in tests. QCoro::waitFor never returns when the task throws,
// and needs a default-constructible result; this one rethrows the task's exception and fails
// with a clear message after a time-out instead of hanging the test run.

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace test_wait_detail {

template <typename T> struct State {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::shared_ptr<State<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop) {
        state->loop->quit();
    }
}

} // namespace test_wait_detail

template <typename T> T waitForTask(QCoro::Task<T>&& task, int timeoutMs = 60000) {
    auto state = std::make_shared<test_wait_detail::State<T>>();
    test_wait_detail::drive<T>(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done) {
        throw std::runtime_error("waitForTask: the task did not finish in time");
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*state->value);
    }
}

// Waits until `spy` has caught at least `count` emissions. QSignalSpy::wait() waits for one
// more than the spy holds when it is called, so a signal sent before the wait (a run that ends
// inside the click that starts it, when its worker answers first) would be waited for in vain.
inline bool waitForEmissions(QSignalSpy& spy, int count = 1, int timeoutMs = 60000) {
    return QTest::qWaitFor([&] { return spy.size() >= count; }, timeoutMs);
}
