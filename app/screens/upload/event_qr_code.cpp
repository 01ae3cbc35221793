#include "screens/upload/event_qr_code.h"

#include "core/async/worker_pool.h"
#include "core/errors.h"
#include "core/storage/atomic_file.h"
#include "screens/upload/folder_chooser.h"
#include "translations/text_lookup.h"

#include <QBuffer>
#include <QCoro/QCoroFuture>
#include <QDir>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QtConcurrent/QtConcurrentRun>
#include <array>
#include <qrcodegen.hpp>
#include <vector>

namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

QrCode encode(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    const std::vector<std::uint8_t> bytes(utf8.cbegin(), utf8.cend());
    try {
        // Byte mode even for digits-only texts, level L kept as it is (no boost), any version,
        // mask chosen by the penalty rules.
        return QrCode::encodeSegments({QrSegment::makeBytes(bytes)}, QrCode::Ecc::LOW,
                                      QrCode::MIN_VERSION, QrCode::MAX_VERSION, -1, false);
    } catch (const qrcodegen::data_too_long&) {
        throw FormatError(QStringLiteral("The QR code text is too long (%1 bytes) for a QR code")
                              .arg(utf8.size()));
    } catch (const std::exception& e) {
        throw FormatError(QStringLiteral("The QR code text cannot be encoded: %1")
                              .arg(QString::fromUtf8(e.what())));
    }
}

struct Layout {
    double moduleSize;
    double margin;
};

Layout layoutFor(int modules) {
    const int size = EventQrCode::imageSize;
    // size / modules to the nearest half pixel, halves up: floor(2 * size / modules + 1/2) / 2.
    int halfPixels = (4 * size + modules) / (2 * modules);
    double margin = (size - halfPixels / 2.0 * modules) / 2.0;
    // Where that makes the symbol overhang the image by more than a quarter of a module the cut
    // would eat into the finder patterns' outer rings and spoil scanning; the half-pixel smaller
    // module keeps the whole symbol inside (versions 21, 23, 32, 33, 36, 38 and 40).
    if (margin < 0 && -margin > halfPixels / 8.0) {
        --halfPixels;
        margin = (size - halfPixels / 2.0 * modules) / 2.0;
    }
    return {halfPixels / 2.0, margin};
}

bool inFinderPattern(int x, int y, int modules) {
    const bool left = x < 7, top = y < 7;
    const bool right = x >= modules - 7, bottom = y >= modules - 7;
    return (left && top) || (right && top) || (left && bottom);
}

QImage draw(const QrCode& code) {
    const int n = code.getSize();
    const Layout layout = layoutFor(n);
    const double p = layout.moduleSize;
    const double m = layout.margin;
    const auto dark = [&](int x, int y) { return x < n && y < n && code.getModule(x, y); };

    QImage image(EventQrCode::imageSize, EventQrCode::imageSize,
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    // All ordinary dark modules form one winding-filled path, so the rasteriser works out each
    // edge pixel's coverage from the union: neighbours meeting inside a pixel leave no seam.
    // Neighbouring squares and their joins are merged into row runs to keep the path short.
    QPainterPath modules;
    modules.setFillRule(Qt::WindingFill);
    const auto addRuns = [&](double top, double height, auto&& included) {
        for (int x = 0; x < n;) {
            if (!included(x)) {
                ++x;
                continue;
            }
            const int first = x;
            while (x < n && included(x))
                ++x;
            // A dark right-hand neighbour inside the run is joined by the square's 0.5 pixel
            // extension; the run's last square has none (its right-hand neighbour is light).
            modules.addRect(QRectF(m + first * p, top, (x - first) * p, height));
        }
    };
    for (int y = 0; y < n; ++y) {
        const auto ordinaryDark = [&](int x) { return dark(x, y) && !inFinderPattern(x, y, n); };
        addRuns(m + y * p, p, ordinaryDark);
        // A square whose lower neighbour is dark is drawn 0.5 pixel taller. Kept as its own strip
        // (rather than one enlarged square) so that its corner never reaches a light diagonal
        // neighbour.
        addRuns(m + (y + 1) * p, 0.5, [&](int x) { return ordinaryDark(x) && dark(x, y + 1); });
    }
    painter.fillPath(modules, Qt::black);

    // Finder patterns as shapes of their own: a ring one module wide, a module of gap and the
    // 3 x 3 centre.
    const std::array<QPoint, 3> finders{QPoint(0, 0), QPoint(n - 7, 0), QPoint(0, n - 7)};
    for (const QPoint& corner : finders) {
        const QPointF origin(m + corner.x() * p, m + corner.y() * p);
        QPainterPath ring;
        ring.setFillRule(Qt::OddEvenFill);
        ring.addRect(QRectF(origin, QSizeF(7 * p, 7 * p)));
        ring.addRect(QRectF(origin + QPointF(p, p), QSizeF(5 * p, 5 * p)));
        painter.fillPath(ring, Qt::black);
        QPainterPath centre;
        centre.addRect(QRectF(origin + QPointF(2 * p, 2 * p), QSizeF(3 * p, 3 * p)));
        painter.fillPath(centre, Qt::black);
    }
    painter.end();
    return image;
}

QByteArray encodePng(const QImage& image) {
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    // The writer stores 8-bit straight RGBA; black pixels are the same premultiplied or not.
    if (!writer.write(image))
        throw FormatError(QStringLiteral("The QR code could not be encoded as PNG: %1")
                              .arg(writer.errorString()));
    return png;
}

EventQrCode::Rendering renderCaught(const QString& text) {
    // The outcome crosses the thread boundary as a value, not as an exception.
    try {
        return {EventQrCode::renderPng(text), QString()};
    } catch (const KestrovaError& e) {
        return {QByteArray(), e.message()};
    }
}

QCoro::Task<QByteArray> awaitPng(std::optional<QFuture<EventQrCode::Rendering>> rendering) {
    if (!rendering)
        throw FormatError(QStringLiteral("The QR code was never rendered"));
    // Awaited as QFuture<void>: a rendering abandoned without a result must not be read.
    co_await QFuture<void>(*rendering);
    if (rendering->resultCount() == 0)
        throw FormatError(QStringLiteral("The QR code rendering was abandoned"));
    const EventQrCode::Rendering result = rendering->result();
    if (!result.encoded())
        throw FormatError(result.failure);
    co_return result.png;
}

bool isReservedOnWindows(const QString& stem) {
    // Windows refuses these names, whatever follows their first dot.
    static const QStringList plain{"CON", "PRN", "AUX", "NUL"};
    const QString upper = stem.toUpper();
    if (plain.contains(upper))
        return true;
    if (upper.size() == 4 && (upper.startsWith(u"COM") || upper.startsWith(u"LPT"))) {
        const QChar digit = upper.at(3);
        return (digit >= u'0' && digit <= u'9') || digit == QChar(0x00B9) ||
               digit == QChar(0x00B2) || digit == QChar(0x00B3);
    }
    return false;
}

QCoro::Task<EventQrCode::SaveOutcome>
saveWith(EventQrCode code, std::shared_ptr<FolderChooser> chooser, QString eventTitle) {
    using Status = EventQrCode::SaveStatus;
    // Known to be unencodable: say so at once rather than after a folder was chosen for nothing.
    if (const auto failure = code.failureIfFinished())
        co_return EventQrCode::SaveOutcome{Status::NotEncodable, QString(), *failure};
    if (!code.isStarted())
        co_return EventQrCode::SaveOutcome{Status::NotEncodable, QString(),
                                           QStringLiteral("The QR code was never rendered")};

    const std::optional<QString> folder =
        co_await chooser->chooseFolder(lookUpText(QStringLiteral("uploadView.qrPath")));
    if (!folder)
        co_return EventQrCode::SaveOutcome{Status::Cancelled, QString(), QString()};

    QByteArray png;
    try {
        // Still rendering: wait for it here rather than write an empty file.
        png = co_await code.png();
    } catch (const FormatError& e) {
        co_return EventQrCode::SaveOutcome{Status::NotEncodable, QString(), e.message()};
    }
    const QString path = *folder + u'/' + EventQrCode::fileNameForTitle(eventTitle);
    EventQrCode::writeFileFlushed(path, png);
    co_return EventQrCode::SaveOutcome{Status::Saved, path, QString()};
}

} // namespace

QByteArray EventQrCode::renderPng(const QString& text) {
    return encodePng(draw(encode(text)));
}

QCoro::Task<QByteArray> EventQrCode::renderPngAsync(QString text) {
    return awaitPng(
        WorkerPool::background().submit([text = std::move(text)] { return renderCaught(text); }));
}

QString EventQrCode::fileNameForTitle(const QString& title) {
    // Each of "/" "\" ":" "*" "?" '"' "<" ">" "|" and control characters is refused by at least
    // one of the three systems, or would split the name into a path.
    static const QString refused = QStringLiteral("/\\:*?\"<>|");
    QString name;
    name.reserve(title.size());
    for (const QChar c : title)
        name += (c.unicode() < 0x20 || c.unicode() == 0x7f || refused.contains(c)) ? u'_' : c;

    // Windows drops trailing dots and spaces of the part before the first dot when it checks
    // for reserved device names, so "nul .x" is as reserved as "NUL".
    const qsizetype dot = name.indexOf(u'.');
    QString stem = dot < 0 ? name : name.left(dot);
    while (stem.endsWith(u' ') || stem.endsWith(u'.'))
        stem.chop(1);
    if (dot >= 0 && isReservedOnWindows(stem))
        name.insert(stem.size(), u'_');
    // Without a dot the suffix follows directly ("CON_qr.png"), which Windows accepts.

    const QString suffix = QStringLiteral("_qr.png");
    // File names hold at most 255 bytes (UTF-8 on Linux, UTF-16 units elsewhere); a very long
    // title is shortened at a character boundary instead of making the save fail.
    const qsizetype limit = 255 - suffix.size();
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char32_t c = name.at(i).unicode();
        const bool pair =
            name.at(i).isHighSurrogate() && i + 1 < name.size() && name.at(i + 1).isLowSurrogate();
        const int length = pair ? 4 : c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
        if (bytes + length > limit) {
            name.truncate(i);
            break;
        }
        bytes += length;
        i += pair ? 1 : 0;
    }
    return name + suffix;
}

void EventQrCode::writeFileFlushed(const QString& path, const QByteArray& bytes) {
    writeFileAtomically(path, bytes);
}

EventQrCode::EventQrCode(QFuture<Rendering> rendering) : rendering_(std::move(rendering)) {}

EventQrCode EventQrCode::startRendering(const QString& text) {
    return EventQrCode(WorkerPool::background().submit([text] { return renderCaught(text); }));
}

bool EventQrCode::isStarted() const {
    return rendering_.has_value();
}

bool EventQrCode::isFinished() const {
    return rendering_ && rendering_->isFinished();
}

std::optional<QByteArray> EventQrCode::pngIfReady() const {
    if (!isFinished() || rendering_->resultCount() == 0)
        return std::nullopt;
    const Rendering result = rendering_->result();
    if (!result.encoded())
        return std::nullopt;
    return result.png;
}

std::optional<QString> EventQrCode::failureIfFinished() const {
    if (!isFinished())
        return std::nullopt;
    if (rendering_->resultCount() == 0)
        return QStringLiteral("The QR code rendering was abandoned");
    const Rendering result = rendering_->result();
    if (result.encoded())
        return std::nullopt;
    return result.failure;
}

QCoro::Task<QByteArray> EventQrCode::png() const {
    return awaitPng(rendering_);
}

QCoro::Task<EventQrCode::SaveOutcome> EventQrCode::save(std::shared_ptr<FolderChooser> chooser,
                                                        QString eventTitle) const {
    return saveWith(*this, std::move(chooser), std::move(eventTitle));
}
