#include "core/net/http_reply_parser.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

std::atomic<qint64> peakHeld{0};

void notePeak(qint64 held) {
    qint64 seen = peakHeld.load(std::memory_order_relaxed);
    while (held > seen && !peakHeld.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
    }
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The values of every header of that name, joined as one list.
QByteArray headerList(const HttpReplyParser::Headers& headers, QByteArrayView name) {
    QByteArray joined;
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) != 0)
            continue;
        if (!joined.isEmpty())
            joined += ',';
        joined += value;
    }
    return joined;
}

bool listHas(const QByteArray& list, QByteArrayView token) {
    const QList<QByteArray> items = list.split(',');
    return std::any_of(items.begin(), items.end(), [token](const QByteArray& item) {
        return item.trimmed().compare(token, Qt::CaseInsensitive) == 0;
    });
}

// Bytes of the peer, shown to people: printable ASCII only, and not too many.
QString shown(const QByteArray& bytes) {
    QString text;
    for (const char c : bytes.left(40))
        text += c >= 0x20 && c < 0x7f ? QChar::fromLatin1(c) : QChar(u'?');
    return text;
}

const QString kBodyBound = QStringLiteral("4 MiB");

} // namespace

HttpReplyParser::HttpReplyParser(QByteArray method) : method_(std::move(method)) {}

HttpReplyParser::~HttpReplyParser() = default;

qint64 HttpReplyParser::peakHeldBytes() {
    return peakHeld.load(std::memory_order_relaxed);
}

void HttpReplyParser::resetPeakHeldBytes() {
    peakHeld.store(0, std::memory_order_relaxed);
}

QByteArray HttpReplyParser::takeBody() {
    return std::exchange(body_, {});
}

qint64 HttpReplyParser::replyBytes() const {
    return headDone() ? fed_ - interimBytes_ : 0;
}

HttpReplyParser::State HttpReplyParser::feed(QByteArrayView data) {
    qsizetype pos = 0;
    while (pos < data.size()) {
        const qsizetype before = pos;
        switch (stage_) {
        case Stage::Error:
            return state_;
        case Stage::Done:
            excess_ = true;
            return state_;
        case Stage::StatusLine:
            if (readLine(data, pos, kMaxHeadBytes - headBytes_, "the reply's head is too long")) {
                headBytes_ += lineBytes_;
                statusLine();
            } else if (stage_ != Stage::Error) {
                // Bytes that cannot start a status line fail at once, not after 64 KiB.
                constexpr QByteArrayView kStart("HTTP/1.");
                const qsizetype n = std::min(line_.size(), kStart.size());
                if (std::memcmp(line_.constData(), kStart.data(), size_t(n)) != 0)
                    fail(QStringLiteral("the reply is not HTTP: %1").arg(shown(line_)));
            }
            break;
        case Stage::HeaderLine:
            if (readLine(data, pos, kMaxHeadBytes - headBytes_, "the reply's head is too long")) {
                headBytes_ += lineBytes_;
                if (line_.isEmpty())
                    endOfHead();
                else
                    headerLine();
            }
            break;
        case Stage::LengthBody:
        case Stage::ChunkData: {
            const qint64 n = std::min<qint64>(left_, data.size() - pos);
            appendBody(data.sliced(pos, qsizetype(n)));
            pos += qsizetype(n);
            left_ -= n;
            if (left_ == 0 && stage_ == Stage::LengthBody) {
                complete();
            } else if (left_ == 0 && stage_ == Stage::ChunkData) {
                stage_ = Stage::ChunkEnd;
                chunkCr_ = false;
            }
            break;
        }
        case Stage::UntilClose:
            appendBody(data.sliced(pos));
            pos = data.size();
            break;
        case Stage::ChunkSize:
            if (readLine(data, pos, std::min(kMaxLineBytes, kMaxFramingBytes - framing_),
                         "the reply's chunk size line is too long")) {
                framing_ += lineBytes_;
                chunkSize();
            }
            break;
        case Stage::ChunkEnd: {
            const char c = data[pos++];
            ++framing_;
            if (!chunkCr_ && c == '\r') {
                chunkCr_ = true;
            } else if (chunkCr_ && c == '\n') {
                stage_ = Stage::ChunkSize;
            } else {
                fail(QStringLiteral("the reply is not HTTP: a chunk without its line end"));
            }
            break;
        }
        case Stage::Trailer:
            if (readLine(data, pos, std::min(kMaxLineBytes, kMaxFramingBytes - framing_),
                         "the reply's trailer is too long")) {
                framing_ += lineBytes_;
                if (line_.isEmpty())
                    complete();
                line_.clear();
            }
            break;
        }
        fed_ += pos - before;
    }
    return state_;
}

HttpReplyParser::State HttpReplyParser::finish() {
    if (stage_ == Stage::UntilClose)
        complete();
    return state_;
}

bool HttpReplyParser::readLine(QByteArrayView data, qsizetype& pos, qint64 limit,
                               const char* tooLong) {
    const char* start = data.data() + pos;
    const qsizetype rest = data.size() - pos;
    // Only the bytes not looked at before are searched.
    const void* end = std::memchr(start, '\n', size_t(rest));
    const qsizetype take = end ? qsizetype(static_cast<const char*>(end) - start) + 1 : rest;
    if (line_.size() + take > limit) {
        fail(QString::fromLatin1(tooLong));
        return false;
    }
    line_.append(start, take);
    pos += take;
    notePeak(heldBytes());
    if (!end)
        return false;
    lineBytes_ = line_.size();
    line_.chop(1);
    if (line_.endsWith('\r'))
        line_.chop(1);
    return true;
}

void HttpReplyParser::statusLine() {
    // "HTTP/1.1 200 OK", the reason phrase optional.
    const QByteArray& s = line_;
    const bool ok = s.startsWith("HTTP/1.") && s.size() >= 12 && s[8] == ' ' && isDigit(s[9]) &&
                    isDigit(s[10]) && isDigit(s[11]) && (s.size() == 12 || s[12] == ' ');
    if (!ok || s[9] == '0') {
        fail(QStringLiteral("the reply is not HTTP: %1").arg(shown(s)));
        return;
    }
    status_ = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
    http10_ = s.startsWith("HTTP/1.0");
    headers_.clear();
    line_.clear();
    stage_ = Stage::HeaderLine;
}

void HttpReplyParser::headerLine() {
    const qsizetype colon = line_.indexOf(':');
    if (colon > 0)
        headers_.append({line_.left(colon).trimmed(), line_.mid(colon + 1).trimmed()});
    line_.clear();
}

void HttpReplyParser::endOfHead() {
    line_.clear();
    if (status_ < 200) {
        // An interim answer ("100 Continue", "102 Processing"); the real one follows.
        // Switching protocols is never asked for.
        if (status_ == 101)
            return fail(QStringLiteral("the reply is not HTTP: an unasked protocol switch"));
        if (interim_ == kMaxInterimReplies) {
            return fail(QStringLiteral("more than %1 interim replies before the answer")
                            .arg(kMaxInterimReplies));
        }
        ++interim_;
        interimBytes_ = headBytes_;
        headers_.clear();
        stage_ = Stage::StatusLine;
        return;
    }
    const QByteArray connection = headerList(headers_, "connection");
    keepAlive_ = http10_ ? listHas(connection, "keep-alive") : !listHas(connection, "close");
    if (method_ == "HEAD" || status_ == 204 || status_ == 304)
        return complete();
    state_ = State::Body;
    const QByteArray coding = headerList(headers_, "transfer-encoding");
    if (!coding.isEmpty()) {
        if (!coding.trimmed().toLower().endsWith("chunked"))
            return fail(QStringLiteral("the reply is not HTTP: a transfer coding it cannot read"));
        stage_ = Stage::ChunkSize;
        return;
    }
    const QByteArray lengths = headerList(headers_, "content-length");
    if (lengths.isEmpty()) {
        stage_ = Stage::UntilClose;
        keepAlive_ = false;
        return;
    }
    // Several values (in one header or several) must all be the same number.
    QByteArray digits;
    for (const QByteArray& item : lengths.split(',')) {
        QByteArray value = item.trimmed();
        if (value.startsWith('-') && value.size() > 1 &&
            std::all_of(value.begin() + 1, value.end(), isDigit))
            return fail(QStringLiteral("the reply is not HTTP: a negative \"Content-Length\""));
        if (value.isEmpty() || !std::all_of(value.begin(), value.end(), isDigit))
            return fail(QStringLiteral("the reply is not HTTP: a bad \"Content-Length\""));
        while (value.size() > 1 && value.startsWith('0'))
            value.remove(0, 1);
        if (!digits.isEmpty() && value != digits) {
            return fail(
                QStringLiteral("the reply is not HTTP: two different \"Content-Length\" values"));
        }
        digits = value;
    }
    qint64 length = 0;
    for (const char c : std::as_const(digits)) {
        length = length * 10 + (c - '0');
        if (length > kMaxBodyBytes) {
            return fail(
                QStringLiteral("the reply's body (%1 bytes) is longer than the %2 a reply may hold")
                    .arg(QString::fromLatin1(digits.left(20)), kBodyBound));
        }
    }
    if (length == 0)
        return complete();
    body_.reserve(qsizetype(length));
    left_ = length;
    stage_ = Stage::LengthBody;
}

void HttpReplyParser::chunkSize() {
    // "1a2b;name=value": hexadecimal digits, then perhaps blanks and extensions.
    qsizetype i = 0;
    qint64 size = 0;
    for (; i < line_.size() && hexValue(line_[i]) >= 0; ++i) {
        size = size * 16 + hexValue(line_[i]);
        // Refused before any of its data is kept (and long before the number could overflow).
        if (size > kMaxBodyBytes - body_.size()) {
            return fail(QStringLiteral(
                            "the reply's body is longer than the %1 a reply may hold: a chunk of "
                            "0x%2 bytes")
                            .arg(kBodyBound, shown(line_.left(16))));
        }
    }
    const bool digits = i > 0;
    while (i < line_.size() && (line_[i] == ' ' || line_[i] == '\t'))
        ++i;
    if (!digits || (i < line_.size() && line_[i] != ';'))
        return fail(QStringLiteral("the reply is not HTTP: a bad chunk size"));
    line_.clear();
    if (size == 0) {
        stage_ = Stage::Trailer;
        return;
    }
    left_ = size;
    stage_ = Stage::ChunkData;
}

void HttpReplyParser::appendBody(QByteArrayView bytes) {
    if (body_.size() + bytes.size() > kMaxBodyBytes) {
        return fail(QStringLiteral("the reply's body is longer than the %1 a reply may hold")
                        .arg(kBodyBound));
    }
    body_.append(bytes);
    notePeak(heldBytes());
}

void HttpReplyParser::fail(QString reason) {
    stage_ = Stage::Error;
    state_ = State::Failed;
    error_ = std::move(reason);
    line_ = QByteArray();
    body_ = QByteArray();
}

void HttpReplyParser::complete() {
    stage_ = Stage::Done;
    state_ = State::Complete;
    line_ = QByteArray();
}
