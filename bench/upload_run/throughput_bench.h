#pragma once

#include <QString>

// Photos per second of an upload run on an unthrottled loopback link against our own
// preparation run as wide as the cores this process may use, side by side (see main.cpp).
int throughputBenchMain(int count, const QString& photoFolder);
