#pragma once

#include "core/net/network_manager.h"

#include <QCoro/QCoroTask>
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
};

// Stamps every request with the stored token in the "AUTH_TOKEN" header, read anew for each
// request: no stored token, no header; an empty token, an empty header.
class TokenInterceptor : public Interceptor {
  public:
    static constexpr const char* kHeaderName = "AUTH_TOKEN";
    // Reads the token from `store`, which must outlive the hook.
    explicit TokenInterceptor(CredentialStore& store) : store_(store) {}
    QCoro::Task<void> onRequest(HttpRequest request, RequestInterceptorHandler& handler) override;

  private:
    CredentialStore& store_;
};
