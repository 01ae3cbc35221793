#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <memory>
#include <optional>

class QIODevice;

// SHA-256 of everything `device` holds from where it stands to its end (the same digest
// QCryptographicHash gives), through libcrypto, which uses the processor's SHA instructions
// where it has them: on a camera photo of several megabytes many times faster than Qt's own
// code, and read in large chunks. Nothing when the device cannot be read.
std::optional<QByteArray> sha256Of(QIODevice& device);

// The same digest fed piece by piece, for bytes read for something else as well (a photo
// hashed while it is decoded).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const char* data, qsizetype size);
    // The digest of everything added; nothing when libcrypto failed at any step.
    std::optional<QByteArray> result();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
    bool failed_ = false;
};
