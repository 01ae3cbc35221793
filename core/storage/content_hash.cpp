#include "core/storage/content_hash.h"

#include <QIODevice>
#include <memory>
#include <openssl/evp.h>
#include <vector>

namespace {

constexpr qint64 kChunkBytes = 256 * 1024;

struct DigestContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(ctx); }
    DigestContext() = default;
    DigestContext(const DigestContext&) = delete;
    DigestContext& operator=(const DigestContext&) = delete;
};

} // namespace

std::optional<QByteArray> sha256Of(QIODevice& device) {
    DigestContext digest;
    if (!digest.ctx || EVP_DigestInit_ex(digest.ctx, EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    // One buffer per thread: hashing is on the upload workers, photo after photo.
    thread_local std::vector<char> chunk = std::vector<char>(size_t(kChunkBytes));
    while (true) {
        const qint64 n = device.read(chunk.data(), kChunkBytes);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        if (EVP_DigestUpdate(digest.ctx, chunk.data(), size_t(n)) != 1)
            return std::nullopt;
    }
    QByteArray out(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.ctx, reinterpret_cast<unsigned char*>(out.data()), &length) != 1)
        return std::nullopt;
    out.resize(qsizetype(length));
    return out;
}
