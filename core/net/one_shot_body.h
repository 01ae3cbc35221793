#pragma once

#include <QByteArray>
#include <QIODevice>

// A request body that can be read once, from start to end, and never rewound, for requests
// sent through Qt's HTTP client (the product's own client never sends a body twice). Qt's HTTP
// layer asks to rewind a body before it sends it again after a lost connection; refused, the
// request fails instead of reaching the service a second time. Send it with
// QNetworkRequest::DoNotBufferUploadDataAttribute, or Qt keeps a rewindable copy of its own.
class OneShotBody : public QIODevice {
  public:
    explicit OneShotBody(QByteArray data);

    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    bool seek(qint64) override { return false; }
    qint64 bytesAvailable() const override;
    bool atEnd() const override;

  protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

  private:
    QByteArray data_;
    qint64 position_ = 0;
};
