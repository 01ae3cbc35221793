#include "core/net/interceptor.h"

#include "core/storage/credential_store.h"

QCoro::Task<void> TokenInterceptor::onRequest(HttpRequest request,
                                              RequestInterceptorHandler& handler) {
    const std::optional<QString> token = co_await store_.getToken();
    std::optional<QByteArray> value;
    if (token) {
        value = token->toUtf8();
    }
    request.setHeader(kHeaderName, std::move(value));
    handler.next(std::move(request));
}
