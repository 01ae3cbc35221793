// Feeds arbitrary bytes to the HTTP reply parser as one reply stream: once whole, once in
// slices of changing sizes (resuming in the middle of status lines, headers, lengths, chunk
// sizes and trailers), then ends the stream. Both readings must agree on everything but the
// wording of a failure, and the parser must stay within its bounds at every step. The first
// byte picks the request's method (HEAD or GET) and the slice sizes.

#include "core/net/http_reply_parser.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

void checkBounds(const HttpReplyParser& parser) {
    check(parser.heldBytes() <= HttpReplyParser::kMaxBodyBytes + HttpReplyParser::kMaxHeadBytes);
    check(parser.body().size() <= HttpReplyParser::kMaxBodyBytes);
    check(parser.interimReplies() <= HttpReplyParser::kMaxInterimReplies);
    check(parser.replyBytes() >= 0);
    if (parser.headDone())
        check(parser.status() >= 200 && parser.status() <= 999);
    if (parser.hasFailed())
        check(!parser.error().isEmpty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const std::uint8_t control = data[0];
    const QByteArray method = (control & 1) ? QByteArray("HEAD") : QByteArray("GET");
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    HttpReplyParser whole(method);
    whole.feed(stream);
    checkBounds(whole);
    whole.finish();
    checkBounds(whole);

    HttpReplyParser sliced(method);
    qsizetype pos = 0;
    unsigned step = (control >> 1) | 1;
    qint64 lastReplyBytes = 0;
    while (pos < stream.size()) {
        const qsizetype n = std::min<qsizetype>(stream.size() - pos, qsizetype(step % 13 + 1));
        sliced.feed(stream.sliced(pos, n));
        pos += n;
        step = step * 1103515245u + 12345u;
        checkBounds(sliced);
        // The reply's progress never goes back.
        check(sliced.replyBytes() >= lastReplyBytes || sliced.hasFailed());
        lastReplyBytes = sliced.replyBytes();
    }
    sliced.finish();
    checkBounds(sliced);

    check(whole.state() == sliced.state());
    check(whole.hasExcess() == sliced.hasExcess());
    check(whole.interimReplies() == sliced.interimReplies());
    if (!whole.hasFailed()) {
        check(whole.status() == sliced.status());
        check(whole.headers() == sliced.headers());
        check(whole.body() == sliced.body());
        check(whole.keepAlive() == sliced.keepAlive());
        check(whole.replyBytes() == sliced.replyBytes());
    }
    return 0;
}
