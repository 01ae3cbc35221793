#include "core/storage/content_hash.h"

#include <QIODevice>
#include <openssl/evp.h>
#include <vector>

namespace {

constexpr qint64 kChunkBytes = 256 * 1024;

} // namespace

struct Sha256::Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Context() = default;
    ~Context() { EVP_MD_CTX_free(ctx); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    failed_ = !context_->ctx || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1;
}

Sha256::~Sha256() = default;

void Sha256::add(const char* data, qsizetype size) {
    if (!failed_ && size > 0)
        failed_ = EVP_DigestUpdate(context_->ctx, data, size_t(size)) != 1;
}

std::optional<QByteArray> Sha256::result() {
    if (failed_)
        return std::nullopt;
    QByteArray out(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    failed_ = true; // the context is finished either way
    if (EVP_DigestFinal_ex(context_->ctx, reinterpret_cast<unsigned char*>(out.data()), &length) !=
        1)
        return std::nullopt;
    out.resize(qsizetype(length));
    return out;
}

std::optional<QByteArray> sha256Of(QIODevice& device) {
    Sha256 digest;
    // One buffer per thread: hashing is on the upload workers, photo after photo.
    thread_local std::vector<char> chunk = std::vector<char>(size_t(kChunkBytes));
    while (true) {
        const qint64 n = device.read(chunk.data(), kChunkBytes);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        digest.add(chunk.data(), qsizetype(n));
    }
    return digest.result();
}
