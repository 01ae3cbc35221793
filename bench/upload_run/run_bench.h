#pragma once

#include <QString>

// A run of `count` camera photos through UploadViewModel against the local service over TLS,
// with the preparation time per photo measured in the same process. Prints the figures; the
// exit code is 0 when the run went through (goals met or not), 1 when it failed.
int runBenchMain(int count, const QString& photoFolder);
