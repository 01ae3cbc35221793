#pragma once

#include "core/net/network_manager.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QString>
#include <optional>

class CredentialStore;

// Lets a request hook pass the (possibly changed) request on; a request that no hook passes
// on does not go out.
class RequestInterceptorHandler {
  public:
    void next(HttpRequest request) { passed_ = std::move(request); }
    bool passedOn() const { return passed_.has_value(); }
    HttpRequest take() { return std::move(*passed_); }

  private:
    std::optional<HttpRequest> passed_;
};

class Interceptor {
  public:
    virtual ~Interceptor() = default;
    virtual QCoro::Task<void> onRequest(HttpRequest request,
                                        RequestInterceptorHandler& handler) = 0;
    // Told when a request has left whole, and when an exchange has ended with a reply: the
    // caller is likely to send its next request soon, and a hook that reads something slow
    // for every request may begin now.
    virtual void onRequestWritten() {}
    virtual void onExchangeEnded() {}
};

// Stamps every request with the stored token in the "AUTH_TOKEN" header, read anew for each
// request: no stored token, no header; an empty token, an empty header.
//
// A read goes to the secure storage and back over D-Bus, and its steps need this thread's event
// loop, which the caller's work on a reply keeps busy; so the read for the next request begins
// as soon as a request has left (again when its reply came, if that one is old by then) and
// runs while the service answers. The request takes that read when it began at most
// kEarlyReadMs before it and no token was written in between; otherwise it reads anew.
class TokenInterceptor : public Interceptor {
  public:
    static constexpr const char* kHeaderName = "AUTH_TOKEN";
    static constexpr qint64 kEarlyReadMs = 100;
    // Reads the token from `store`, which must outlive the hook.
    explicit TokenInterceptor(CredentialStore& store) : store_(store) {}
    QCoro::Task<void> onRequest(HttpRequest request, RequestInterceptorHandler& handler) override;
    void onRequestWritten() override { beginEarlyRead(); }
    void onExchangeEnded() override { beginEarlyRead(); }

  private:
    struct EarlyRead {
        QCoro::Task<std::optional<QString>> read;
        QElapsedTimer age;
        quint64 tokenWrites = 0; // the store's token writes when it began
    };
    bool earlyReadUsable() const;
    void beginEarlyRead();

    CredentialStore& store_;
    std::optional<EarlyRead> early_;
};
