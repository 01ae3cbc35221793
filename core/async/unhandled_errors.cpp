#include "core/async/unhandled_errors.h"

#include "core/errors.h"

#include <cstdio>
#include <typeinfo>

void reportUnhandledError(const std::exception& error) {
    const char* kind = typeid(error).name();
    if (const auto* ours = dynamic_cast<const KestrovaError*>(&error)) {
        kind = ours->kind();
    }
    std::fprintf(stderr, "Unhandled error: %s: %s\n", kind, error.what());
    std::fflush(stderr);
}

namespace {

QCoro::Task<void> awaitAndReport(QCoro::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception& error) {
        reportUnhandledError(error);
    } catch (...) {
        std::fprintf(stderr, "Unhandled error: unknown exception\n");
        std::fflush(stderr);
    }
}

} // namespace

void runUnawaited(QCoro::Task<void>&& task) {
    // The wrapper starts at once; dropping its handle lets it finish on its own.
    awaitAndReport(std::move(task));
}
