/*
 * Renders QR codes to PNG, reads the modules back from the pixels and checks them against the
 * rules of the symbol, then saves codes into temporary folders and checks names, contents and
 * outcomes. One small PNG, rendered in initTestCase, serves as reference for the asynchronous
 * calls and as content for most saves. Saves get their folder from a scripted chooser that also
 * records its prompts. The rendering is a finished future where timing does not matter, and a
 * QPromise where the test has to decide when it ends.
 */
#include "core/errors.h"
#include "screens/upload/event_qr_code.h"
#include "support/scripted_folder_chooser.h"
#include "support/wait.h"
#include "translations/text_lookup.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPromise>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <vector>

namespace {

using Status = EventQrCode::SaveStatus;

// The explicit length makes this exactly the eight signature bytes that open every PNG file.
const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);

// The modules of a symbol read back from the image at their centres (true = dark).
struct Symbol {
    // Modules per side; "dark" holds n * n entries, row by row. at() answers false outside the
    // symbol, so everything around it counts as light.
    int n = 0;
    std::vector<bool> dark;
    bool at(int x, int y) const { return x >= 0 && y >= 0 && x < n && y < n && dark[y * n + x]; }
};

// Reads the scan line as QRgb, so the image must be in a 32-bit ARGB format, which readPng
// provides.
int alphaAt(const QImage& image, int x, int y) {
    return qAlpha(reinterpret_cast<const QRgb*>(image.constScanLine(y))[x]);
}

// Samples the centre of each module, with p the module size and m the margin in pixels. For p = 95
// and m = 2.5 the first centre is pixel 2.5 + 47.5 = 50. The smallest module in the table is 11
// px, so centres stay well away from blended edges.
Symbol readSymbol(const QImage& image, int n, double p, double m) {
    Symbol symbol{n, std::vector<bool>(n * n)};
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const int alpha = alphaAt(image, int(m + (x + 0.5) * p), int(m + (y + 0.5) * p));
            // Only a warning: a partly transparent centre is then read as light, and the checks in
            // geometry() decide whether the test fails.
            if (alpha != 0 && alpha != 255)
                qWarning("module (%d, %d) centre has alpha %d", x, y, alpha);
            symbol.dark[y * n + x] = alpha == 255;
        }
    }
    return symbol;
}

// The 15 format bits of one of the two copies, as ISO/IEC 18004 places them.
int formatBits(const Symbol& s, bool secondCopy) {
    int bits = 0;
    for (int i = 0; i < 15; ++i) {
        bool bit;
        if (!secondCopy) {
            // Bit 0 is the lowest. The first copy runs down column 8 and then left along row 8,
            // stepping over row 6 and column 6, which belong to the timing patterns: bit 6 is at
            // (8, 7) and bit 9 at (5, 8).
            bit = i <= 5   ? s.at(8, i)
                  : i == 6 ? s.at(8, 7)
                  : i == 7 ? s.at(8, 8)
                  : i == 8 ? s.at(7, 8)
                           : s.at(14 - i, 8);
        } else {
            // The second copy is split. Bits 0 to 7 run left from the right end of row 8, and bits
            // 8 to 14 run down column 8 to the bottom. For n = 21, bit 8 is at row 14 and bit 14
            // at row 20.
            bit = i < 8 ? s.at(s.n - 1 - i, 8) : s.at(8, s.n - 15 + i);
        }
        bits |= int(bit) << i;
    }
    return bits;
}

// Builds the full 15-bit format word from its five data bits: ten steps of polynomial division by
// 0x537 give the check bits, and the XOR applies the fixed mask. For data 8 the remainder is
// 0x3D6, so the word is 0x23D6 ^ 0x5412 = 0x77C4.
int bchFormat(int data) {
    int rem = data;
    for (int i = 0; i < 10; ++i)
        rem = (rem << 1) ^ ((rem >> 9) * 0x537);
    return ((data << 10) | rem) ^ 0x5412;
}

// Converts to non-premultiplied ARGB32, so colour and alpha can be read separately. Data that
// cannot be decoded gives a null image, which fails the size check in geometry().
QImage readPng(const QByteArray& png) {
    QImage image;
    image.loadFromData(png, "PNG");
    return image.convertToFormat(QImage::Format_ARGB32);
}

// Hidden files are included, so a leftover temporary file with a leading dot would be noticed too.
QStringList filesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Returns an empty array when the file cannot be opened, which then fails the comparison with the
// expected PNG.
QByteArray readAll(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Wraps finished bytes with an empty failure text, so save() has no rendering to wait for.
EventQrCode readyCode(const QByteArray& png) {
    return EventQrCode(QtFuture::makeReadyFuture(EventQrCode::Rendering{png, QString()}));
}

} // namespace

class TestEventQrCode : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase();
    void geometry_data();
    void geometry();
    void asyncRenderingMatchesDirect();
    void tooLongTextIsNotEncodable();
    void fileNames_data();
    void fileNames();
    void savingAgainReplaces();
    void saveWaitsForRunningRendering();
    void saveOfTextFoundUnencodableLateWritesNothing();
    void cancelledChooserWritesNothing();
    void unwritableFolderFails();

  private:
    // Filled once in initTestCase and only read afterwards.
    QByteArray smallPng_;
};

void TestEventQrCode::initTestCase() {
    smallPng_ = EventQrCode::renderPng(QStringLiteral("https://kestrova.app/k/42"));
}

// The margin is half of what n modules leave of 2000 px. Version 1 has 21 modules: 21 * 95 = 1995
// leaves 2.5 on each side. Version 3 has 29: 29 * 69 = 2001 is one pixel too wide, so the margin
// is -0.5 and the symbol is cut at the edges.
void TestEventQrCode::geometry_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("version");
    QTest::addColumn<double>("moduleSize");
    QTest::addColumn<double>("margin");

    QTest::newRow("3 bytes stay at level L") << QStringLiteral("abc") << 1 << 95.0 << 2.5;
    QTest::newRow("17 bytes: version 1") << QString(17, u'k') << 1 << 95.0 << 2.5;
    QTest::newRow("18 bytes: version 2, no margin") << QString(18, u'k') << 2 << 80.0 << 0.0;
    // The o-umlaut takes two bytes in UTF-8, so 15 letters and one umlaut fill the 17 bytes of
    // version 1 exactly. One more letter moves the text to version 2.
    QTest::newRow("16 letters with o-umlaut: 17 bytes")
        << QString(15, u'k') + QStringLiteral("ö") << 1 << 95.0 << 2.5;
    QTest::newRow("17 letters with o-umlaut: 18 bytes")
        << QString(16, u'k') + QStringLiteral("ö") << 2 << 80.0 << 0.0;
    // Numeric mode would fit 18 digits into version 1, so version 2 proves that digits are encoded
    // as bytes.
    QTest::newRow("18 digits stay in byte mode")
        << QStringLiteral("123456789012345678") << 2 << 80.0 << 0.0;
    QTest::newRow("53 bytes: version 3, cut by half a pixel")
        << QString(53, u'k') << 3 << 69.0 << -0.5;
    QTest::newRow("78 bytes: version 4, quarter-pixel edges")
        << QString(78, u'k') << 4 << 60.5 << 1.75;
    QTest::newRow("859 bytes: version 21, rounded down")
        << QString(859, u'k') << 21 << 19.5 << 15.25;
    QTest::newRow("2953 bytes: version 40, rounded down")
        << QString(2953, u'k') << 40 << 11.0 << 26.5;
}

void TestEventQrCode::geometry() {
    QFETCH(QString, text);
    QFETCH(int, version);
    QFETCH(double, moduleSize);
    QFETCH(double, margin);
    // Version 1 has 21 modules per side, and each version adds 4, up to 177 for version 40.
    const int n = 17 + 4 * version;
    const double p = moduleSize;
    const double m = margin;

    const QByteArray png = EventQrCode::renderPng(text);
    QVERIFY(png.startsWith(pngSignature));
    // IHDR: 2000 x 2000, 8 bits per channel, colour type 6 (RGBA).
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    // The header fields follow the 8-byte signature, a 4-byte length and the 4-byte chunk type, so
    // the width starts at byte 16 and the height at byte 20, both big-endian.
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), 2000u);
    QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), 2000u);
    QCOMPARE(int(png.at(24)), 8);
    QCOMPARE(int(png.at(25)), 6);

    const QImage image = readPng(png);
    QCOMPARE(image.size(), QSize(2000, 2000));
    // Read with the expected geometry, so a wrong version, module size or margin shows up as
    // broken patterns in the checks below.
    const Symbol symbol = readSymbol(image, n, p, m);

    // Finder patterns: ring, gap, 3 x 3 centre, separator; the three corners of the symbol.
    for (const QPoint corner : {QPoint(0, 0), QPoint(n - 7, 0), QPoint(0, n - 7)}) {
        for (int dy = -1; dy <= 7; ++dy) {
            for (int dx = -1; dx <= 7; ++dx) {
                // Distance from the finder's centre, counted in square rings: 0 and 1 are the dark
                // centre, 2 the light gap, 3 the dark ring and 4 the light separator.
                const int ring = std::max(std::abs(dx - 3), std::abs(dy - 3));
                const bool expected = ring != 2 && ring != 4;
                const int x = corner.x() + dx, y = corner.y() + dy;
                // The separator lies outside the symbol on the sides where the finder touches its
                // edge.
                if (x < 0 || y < 0 || x >= n || y >= n)
                    continue;
                QVERIFY2(symbol.at(x, y) == expected,
                         qPrintable(QStringLiteral("finder module %1,%2").arg(x).arg(y)));
            }
        }
    }
    // Timing patterns between the finders: n and the module size are as expected.
    for (int i = 8; i < n - 8; ++i) {
        // Timing modules alternate, dark at even positions, along both row 6 and column 6.
        QCOMPARE(symbol.at(i, 6), i % 2 == 0);
        QCOMPARE(symbol.at(6, i), i % 2 == 0);
    }
    // Format information: both copies agree, carry a valid code, and say level L.
    const int format = formatBits(symbol, false);
    QCOMPARE(formatBits(symbol, true), format);
    // The XOR removes the mask and the shift drops the ten check bits, which leaves two level bits
    // above three mask pattern bits. Level L is 01, so data lies between 8 and 15.
    const int data = (format ^ 0x5412) >> 10;
    QCOMPARE(bchFormat(data), format);
    QCOMPARE(data >> 3, 1); // level L

    // Every pixel: one that touches only light modules or the margin is fully transparent,
    // one that lies on dark modules only is opaque black; edges in between may be partial.
    // The modules (first, last) a pixel's square touches along one axis; -1 and n stand for
    // the margin, which counts as light.
    std::vector<std::pair<int, int>> touched(2000);
    for (int pixel = 0; pixel < 2000; ++pixel) {
        // A pixel covers the span from pixel to pixel + 1. With p = 95 and m = 2.5, pixel 2 gives
        // (-1, 0), margin and first module, and pixel 97 gives (0, 1).
        const int first = std::clamp(int(std::floor((pixel - m) / p)), -1, n);
        // Rounding up and subtracting 1 keeps a pixel that ends exactly on a module edge out of
        // the next module: with p = 80 and m = 0, pixel 79 gives 80 / 80 - 1 = 0.
        const int last = std::clamp(int(std::ceil((pixel + 1 - m) / p)) - 1, -1, n);
        touched[pixel] = {first, last};
    }
    // Dark modules with a light frame of one module, so the margin needs no special case.
    const int framed = n + 2;
    // The frame shifts each index by one, so -1 and n from "touched" become valid entries 0 and n
    // + 1.
    std::vector<char> dark(framed * framed, 0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            dark[(y + 1) * framed + x + 1] = symbol.at(x, y);
    int partial = 0;
    for (int y = 0; y < 2000; ++y) {
        const auto [top, bottom] = touched[y];
        const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < 2000; ++x) {
            const auto [left, right] = touched[x];
            int darkCount = 0;
            for (int my = top; my <= bottom; ++my)
                for (int mx = left; mx <= right; ++mx)
                    darkCount += dark[(my + 1) * framed + mx + 1];
            // Modules are larger than a pixel, so a pixel touches at most two per axis and the
            // total is 1, 2 or 4.
            const int total = (bottom - top + 1) * (right - left + 1);
            const int alpha = qAlpha(row[x]);
            // Plain conditions instead of QCOMPARE, because this runs for four million pixels and
            // the message should be built only on failure.
            if (darkCount == 0 && alpha != 0)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 outside dark modules has alpha %3")
                                     .arg(x)
                                     .arg(y)
                                     .arg(alpha)));
            if (darkCount == total && alpha != 255)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 inside dark modules has alpha %3")
                                     .arg(x)
                                     .arg(y)
                                     .arg(alpha)));
            // Holds for transparent pixels as well: their colour bits must be zero too.
            if ((row[x] & 0x00ffffff) != 0)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is not black").arg(x).arg(y)));
            partial += alpha != 0 && alpha != 255;
        }
    }

    // Anti-aliased edges: where the symbol's edge falls inside a pixel, that pixel is partly
    // covered in proportion (top-left finder, on its middle row).
    const int middleRow = int(m + 3.5 * p);
    // The part of the edge pixel that the symbol covers. A margin of 2.5 gives 0.5, so pixel 2
    // should have an alpha near 127.5; a margin of 1.75 gives 0.25, so pixel 1 should be near
    // 63.75. The pixel before it must stay empty.
    const double edgeFraction = std::ceil(m) - m;
    if (m >= 0 && edgeFraction > 0) {
        QVERIFY(partial > 0);
        QVERIFY(std::abs(alphaAt(image, int(std::floor(m)), middleRow) - edgeFraction * 255) <= 4);
        QCOMPARE(alphaAt(image, int(std::floor(m)) - 1, middleRow), 0);
    } else if (m < 0) {
        QCOMPARE(alphaAt(image, 0, middleRow), 255);           // cut at the image edge
        QCOMPARE(alphaAt(image, 1999, int(m + 0.5 * p)), 255); // top-right finder, cut too
    } else {
        QCOMPARE(alphaAt(image, 0, 0), 255); // the symbol fills the image exactly
        QCOMPARE(alphaAt(image, 1999, 0), 255);
    }
}

void TestEventQrCode::asyncRenderingMatchesDirect() {
    const QString text = QStringLiteral("https://kestrova.app/k/42");
    // Compares whole files, so both paths must produce the same bytes and not just the same
    // picture.
    QCOMPARE(waitForTask(EventQrCode::renderPngAsync(text)), smallPng_);
    const EventQrCode code = EventQrCode::startRendering(text);
    // Awaited first: the non-blocking queries below have their final answers only once the
    // rendering has ended.
    QCOMPARE(waitForTask(code.png()), smallPng_);
    QVERIFY(code.isFinished());
    QCOMPARE(code.pngIfReady(), std::optional<QByteArray>(smallPng_));
    QCOMPARE(code.failureIfFinished(), std::nullopt);
}

void TestEventQrCode::tooLongTextIsNotEncodable() {
    // One byte more than the 2953 that version 40 holds at level L.
    const QString tooLong = QString(2952, u'k') + QStringLiteral("ö"); // 2954 bytes
    QVERIFY_THROWS_EXCEPTION(FormatError, EventQrCode::renderPng(tooLong));
    QVERIFY_THROWS_EXCEPTION(FormatError, waitForTask(EventQrCode::renderPngAsync(tooLong)));

    // Starting does not throw. The error is kept in the object and appears when png() is awaited,
    // or as a text through failureIfFinished().
    const EventQrCode code = EventQrCode::startRendering(tooLong);
    QVERIFY_THROWS_EXCEPTION(FormatError, waitForTask(code.png()));
    QVERIFY(code.failureIfFinished().has_value());
    QCOMPARE(code.pngIfReady(), std::nullopt);

    // Known before the button is pressed: the user is told at once, no folder is asked for.
    QTemporaryDir dir;
    auto chooser =
        std::make_shared<ScriptedFolderChooser>(std::deque<std::optional<QString>>{dir.path()});
    // The chooser has a folder ready, so the empty prompt list below shows that it was not asked,
    // and not that it had no answer.
    const auto outcome = waitForTask(code.save(chooser, QStringLiteral("Yaz Düğünü")));
    QCOMPARE(outcome.status, Status::NotEncodable);
    QVERIFY(!outcome.failure.isEmpty());
    QVERIFY(chooser->prompts.isEmpty());
    QCOMPARE(filesIn(dir.path()), QStringList());
}

void TestEventQrCode::fileNames_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("fileName");

    QTest::newRow("plain") << QStringLiteral("Yaz Düğünü") << QStringLiteral("Yaz Düğünü_qr.png");
    QTest::newRow("slash") << QStringLiteral("Düğün 2024/06")
                           << QStringLiteral("Düğün 2024_06_qr.png");
    QTest::newRow("path above") << QStringLiteral("../../etc")
                                << QStringLiteral(".._.._etc_qr.png");
    // Each refused character becomes one underscore, so the length of the title does not change.
    QTest::newRow("refused by Windows")
        << QStringLiteral("a\\b:c*d?e\"f<g>h|i") << QStringLiteral("a_b_c_d_e_f_g_h_i_qr.png");
    QTest::newRow("control characters")
        << QStringLiteral("tab\there\nnow") << QStringLiteral("tab_here_now_qr.png");
    QTest::newRow("dots only") << QStringLiteral("..") << QStringLiteral(".._qr.png");
    QTest::newRow("empty") << QString() << QStringLiteral("_qr.png");
    // The suffix already turns this into CON_qr, which is no longer a reserved name, so no extra
    // underscore is added.
    QTest::newRow("reserved name alone") << QStringLiteral("CON") << QStringLiteral("CON_qr.png");
    // Windows looks at the part before the first dot, and the suffix comes only after it. The
    // underscore therefore goes directly before that dot.
    QTest::newRow("reserved name before a dot")
        << QStringLiteral("nul.party") << QStringLiteral("nul_.party_qr.png");
    // Case and a space before the dot do not hide a reserved name: "Com1 " is still treated as
    // COM1, and the underscore goes before the space.
    QTest::newRow("reserved with trailing space")
        << QStringLiteral("Com1 .x") << QStringLiteral("Com1_ .x_qr.png");
    QTest::newRow("reserved printer port")
        << QStringLiteral("LPT9.2024") << QStringLiteral("LPT9_.2024_qr.png");
    QTest::newRow("reserved superscript digit")
        << QStringLiteral("COM¹.a") << QStringLiteral("COM¹_.a_qr.png");
    // Only a complete match counts; CONCERT merely begins with CON and is kept.
    QTest::newRow("longer than a reserved name")
        << QStringLiteral("CONCERT.2024") << QStringLiteral("CONCERT.2024_qr.png");
    QTest::newRow("trailing dot and space")
        << QStringLiteral("Gala. ") << QStringLiteral("Gala. _qr.png");
    // 300 two-byte letters: cut to 124 of them, 248 + 7 = 255 bytes.
    QTest::newRow("too long for a file name")
        << QString(300, u'ü') << QString(124, u'ü') + QStringLiteral("_qr.png");
}

void TestEventQrCode::fileNames() {
    QFETCH(QString, title);
    QFETCH(QString, fileName);

    QCOMPARE(EventQrCode::fileNameForTitle(title), fileName);

    // The name is one file directly inside the chosen folder, holding the PNG.
    QTemporaryDir dir;
    auto chooser =
        std::make_shared<ScriptedFolderChooser>(std::deque<std::optional<QString>>{dir.path()});
    const auto outcome = waitForTask(readyCode(smallPng_).save(chooser, title));
    QCOMPARE(outcome.status, Status::Saved);
    QCOMPARE(outcome.path, dir.path() + u'/' + fileName);
    // The exact listing catches a title such as "../../etc" that would lead to another folder, and
    // any extra file left by the save.
    QCOMPARE(filesIn(dir.path()), QStringList{fileName});
    QCOMPARE(readAll(outcome.path), smallPng_);
    QCOMPARE(chooser->prompts, QStringList{lookUpText(QStringLiteral("uploadView.qrPath"))});
}

void TestEventQrCode::savingAgainReplaces() {
    QTemporaryDir dir;
    // One folder for each of the two saves.
    auto chooser = std::make_shared<ScriptedFolderChooser>(
        std::deque<std::optional<QString>>{dir.path(), dir.path()});
    // The larger image is saved first, so that a tail left over from it would be visible in the
    // second result.
    const QByteArray larger = EventQrCode::renderPng(QString(500, u'k'));
    QVERIFY(larger.size() > smallPng_.size());

    QCOMPARE(waitForTask(readyCode(larger).save(chooser, QStringLiteral("Yaz Düğünü"))).status,
             Status::Saved);
    const auto outcome =
        waitForTask(readyCode(smallPng_).save(chooser, QStringLiteral("Yaz Düğünü")));
    QCOMPARE(outcome.status, Status::Saved);
    // Completely replaced (not overwritten in place, which would leave the longer tail), and no
    // temporary file left behind.
    QCOMPARE(readAll(dir.filePath(QStringLiteral("Yaz Düğünü_qr.png"))), smallPng_);
    QCOMPARE(filesIn(dir.path()), QStringList{QStringLiteral("Yaz Düğünü_qr.png")});
}

void TestEventQrCode::saveWaitsForRunningRendering() {
    QTemporaryDir dir;
    auto chooser =
        std::make_shared<ScriptedFolderChooser>(std::deque<std::optional<QString>>{dir.path()});
    // The test holds the promise, so the rendering stays unfinished until finish() is called
    // below.
    QPromise<EventQrCode::Rendering> rendering;
    rendering.start();
    const EventQrCode code(rendering.future());
    QVERIFY(code.isStarted());
    QCOMPARE(code.pngIfReady(), std::nullopt);

    auto save = code.save(chooser, QStringLiteral("Yaz Düğünü"));
    // Lets the pending save run as far as it can: it asks for the folder at once and then waits
    // for the image.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(chooser->prompts.size(), 1);
    QVERIFY(!save.isReady());
    QCOMPARE(filesIn(dir.path()), QStringList()); // not even an empty file

    // The result must be added before finish(), since a finished promise takes no more results.
    rendering.addResult(EventQrCode::Rendering{smallPng_, QString()});
    rendering.finish();
    const auto outcome = waitForTask(std::move(save));
    QCOMPARE(outcome.status, Status::Saved);
    QCOMPARE(readAll(outcome.path), smallPng_);
}

void TestEventQrCode::saveOfTextFoundUnencodableLateWritesNothing() {
    QTemporaryDir dir;
    auto chooser =
        std::make_shared<ScriptedFolderChooser>(std::deque<std::optional<QString>>{dir.path()});
    QPromise<EventQrCode::Rendering> rendering;
    rendering.start();
    // The EventQrCode is a temporary that is gone after this statement, so the running save must
    // not depend on it staying alive. Unlike in tooLongTextIsNotEncodable, the failure is not yet
    // known when the save starts.
    auto save = EventQrCode(rendering.future()).save(chooser, QStringLiteral("Yaz Düğünü"));
    QVERIFY(!save.isReady());

    // A failed rendering carries no bytes and a message, and the message must reach the outcome
    // unchanged.
    rendering.addResult(EventQrCode::Rendering{QByteArray(), QStringLiteral("too long")});
    rendering.finish();
    const auto outcome = waitForTask(std::move(save));
    QCOMPARE(outcome.status, Status::NotEncodable);
    QCOMPARE(outcome.failure, QStringLiteral("too long"));
    QCOMPARE(filesIn(dir.path()), QStringList());
}

void TestEventQrCode::cancelledChooserWritesNothing() {
    QTemporaryDir dir;
    // An empty optional is the chooser's answer for a cancelled dialog. It ends the save with its
    // own status, not with an exception.
    auto chooser =
        std::make_shared<ScriptedFolderChooser>(std::deque<std::optional<QString>>{std::nullopt});
    const auto outcome =
        waitForTask(readyCode(smallPng_).save(chooser, QStringLiteral("Yaz Düğünü")));
    QCOMPARE(outcome.status, Status::Cancelled);
    QCOMPARE(chooser->prompts.size(), 1);
    QCOMPARE(filesIn(dir.path()), QStringList());
}

void TestEventQrCode::unwritableFolderFails() {
    QTemporaryDir dir;
    // This folder is never created, so the file cannot be opened there. The error arrives as an
    // exception from the awaited task.
    const QString missing = dir.filePath(QStringLiteral("gone"));
    auto chooser =
        std::make_shared<ScriptedFolderChooser>(std::deque<std::optional<QString>>{missing});
    QVERIFY_THROWS_EXCEPTION(FileSystemError, waitForTask(readyCode(smallPng_).save(
                                                  chooser, QStringLiteral("Yaz Düğünü"))));
    // Lists folders as well as files, to show that the save did not create the missing folder.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// The moc output is included below because the Q_OBJECT class is defined in this .cpp and not in a
// header.
QTEST_MAIN(TestEventQrCode)
#include "tst_event_qr_code.moc"
