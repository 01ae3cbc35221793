#include "core/net/interceptor.h"

#include "core/storage/credential_store.h"

bool TokenInterceptor::earlyReadUsable() const {
    return early_ && early_->tokenWrites == store_.tokenWrites() &&
           early_->age.elapsed() <= kEarlyReadMs;
}

void TokenInterceptor::beginEarlyRead() {
    if (earlyReadUsable())
        return; // one is under way for the next request already
    EarlyRead early{store_.getToken(), {}, store_.tokenWrites()};
    early.age.start();
    // A read nobody takes finishes on its own (its task is dropped here or by the next one).
    early_ = std::move(early);
}

QCoro::Task<void> TokenInterceptor::onRequest(HttpRequest request,
                                              RequestInterceptorHandler& handler) {
    std::optional<QString> token;
    if (earlyReadUsable()) {
        QCoro::Task<std::optional<QString>> read = std::move(early_->read);
        early_.reset();
        token = co_await std::move(read);
    } else {
        early_.reset();
        token = co_await store_.getToken();
    }
    std::optional<QByteArray> value;
    if (token) {
        value = token->toUtf8();
    }
    request.setHeader(kHeaderName, std::move(value));
    handler.next(std::move(request));
}
