#pragma once

#include <QByteArray>
#include <optional>

class QIODevice;

// SHA-256 of everything `device` holds from where it stands to its end (the same digest
// QCryptographicHash gives), through libcrypto, which uses the processor's SHA instructions
// where it has them: on a camera photo of several megabytes many times faster than Qt's own
// code, and read in large chunks. Nothing when the device cannot be read.
std::optional<QByteArray> sha256Of(QIODevice& device);
