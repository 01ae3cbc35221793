#pragma once

#include <QString>
#include <stdexcept>

// The system's own words for an errno value, always in English ("No space left on device"),
// whatever the process's locale: causes are worded in English in the core and translated
// by the screens, which know the system's common reasons.
QString systemReason(int error);

// One small hierarchy for every failure the logic passes on. Each carries its cause as
// text; kind() names the family for the report of unhandled errors.
class KestrovaError : public std::runtime_error {
  public:
    explicit KestrovaError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
    virtual const char* kind() const { return "KestrovaError"; }
};

// Network: name resolution, refused or reset connections, TLS failures, stalled transfers.
class TransportError : public KestrovaError {
  public:
    // What the client could tell about the failure: whether a later try may succeed depends
    // on it (a dropped connection may; a certificate the platform rejects will not).
    enum class Cause {
        Other,
        Refused,        // nothing listens, or the connection was turned away
        ConnectionLost, // reset or closed before the reply was complete
        NoProgress,     // nothing moved for the client's limit
        HandshakeCut,   // the TLS handshake broke off without a certificate complaint
        Certificate,    // the peer's certificate was not accepted
        HostNotFound,   // the name did not resolve
        BadReply,       // a reply that cannot be read: not HTTP, bad framing, over a bound
    };
    explicit TransportError(const QString& message, Cause cause = Cause::Other,
                            bool afterRequest = false)
        : KestrovaError(message), cause_(cause), afterRequest_(afterRequest) {}
    Cause cause() const { return cause_; }
    // The whole request had been handed to the connection before it failed: the service may
    // have read it and acted on it (a lost, cut, unreadable or too slow reply).
    bool afterRequest() const { return afterRequest_; }
    const char* kind() const override { return "TransportError"; }

  private:
    Cause cause_;
    bool afterRequest_;
};

// The service answered, but not with an answer to the request (an error status and page).
class ServiceError : public KestrovaError {
  public:
    using KestrovaError::KestrovaError;
    const char* kind() const override { return "ServiceError"; }
};

// The service no longer takes the stored sign-in (it answered HTTP 401): signing in again is the
// way on.
class SignInExpired : public ServiceError {
  public:
    using ServiceError::ServiceError;
    const char* kind() const override { return "SignInExpired"; }
};

// Outside data that does not have the expected form: JSON records, photo files, dates.
class FormatError : public KestrovaError {
  public:
    using KestrovaError::KestrovaError;
    const char* kind() const override { return "FormatError"; }
};

// Preferences and the secure credential storage.
class StorageError : public KestrovaError {
  public:
    using KestrovaError::KestrovaError;
    const char* kind() const override { return "StorageError"; }
};

// Reading, writing, listing or deleting files and folders.
class FileSystemError : public KestrovaError {
  public:
    explicit FileSystemError(const QString& message, int systemError = 0)
        : KestrovaError(message), systemError_(systemError) {}
    // The errno behind it, 0 when none is known (so ENOSPC can be told from the rest).
    int systemError() const { return systemError_; }
    const char* kind() const override { return "FileSystemError"; }

  private:
    int systemError_;
};
