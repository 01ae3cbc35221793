#pragma once

#include <QCoro/QCoroTask>

// Runs an action that nobody awaits (a button press, a screen's loading action). An error
// escaping it is written to standard error with its type and message; the application goes on
// and the screen keeps the state it had.
void runUnawaited(QCoro::Task<void>&& task);

// Writes one unhandled error the way runUnawaited does; exposed for the start-up code.
void reportUnhandledError(const std::exception& error);
