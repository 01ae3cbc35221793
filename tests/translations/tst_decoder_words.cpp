#include "translations/app_messages.h"
#include "translations/locale_scope.h"

#include <QRegularExpression>
#include <QSet>
#include <QtTest>
#include <cstdio>
#include <cstring>
// clang-format off: jpeglib.h needs stdio.h before it
#include <jerror.h>
#include <jpeglib.h>
#include <libraw/libraw.h>
// clang-format on

namespace {

// Every error and warning the JPEG library can raise. Its table lists the errors first (after
// the "bogus code" entry), then its banners and trace lines, then the warnings and the codes
// added since, which are errors and warnings again.
QList<int> libraryComplaints() {
    jpeg_error_mgr err;
    jpeg_std_error(&err);
    QList<int> codes;
    for (int code = JMSG_NOMESSAGE + 1; code < JMSG_COPYRIGHT; ++code)
        codes.append(code);
    for (int code = JWRN_ADOBE_XFORM; code <= err.last_jpeg_message; ++code)
        codes.append(code);
    return codes;
}

// The text the library gives for a message, its parameters filled in as its own formatter does.
QString libraryText(int code) {
    jpeg_error_mgr err;
    jpeg_std_error(&err);
    jpeg_decompress_struct cinfo;
    cinfo.err = &err;
    err.msg_code = code;
    const char* format = err.jpeg_message_table[code];
    if (std::strstr(format, "%s") != nullptr) {
        std::snprintf(err.msg_parm.s, JMSG_STR_PARM_MAX, "/7/8");
    } else {
        for (int i = 0; i < JMSG_STR_PARM_MAX / int(sizeof(int)) && i < 8; ++i)
            err.msg_parm.i[i] = 3 + i;
    }
    char text[JMSG_LENGTH_MAX];
    err.format_message(reinterpret_cast<j_common_ptr>(&cinfo), text);
    return QString::fromLocal8Bit(text);
}

// Every failure LibRaw names (LibRaw_errors), success left out.
const int kLibRawFailures[] = {
    LIBRAW_UNSPECIFIED_ERROR, LIBRAW_FILE_UNSUPPORTED, LIBRAW_REQUEST_FOR_NONEXISTENT_IMAGE,
    LIBRAW_OUT_OF_ORDER_CALL, LIBRAW_NO_THUMBNAIL,     LIBRAW_UNSUPPORTED_THUMBNAIL,
    LIBRAW_INPUT_CLOSED,      LIBRAW_NOT_IMPLEMENTED,  LIBRAW_UNSUFFICIENT_MEMORY,
    LIBRAW_DATA_ERROR,        LIBRAW_IO_ERROR,         LIBRAW_CANCELLED_BY_CALLBACK,
    LIBRAW_BAD_CROP,          LIBRAW_TOO_BIG,          LIBRAW_MEMPOOL_OVERFLOW};

// The plain English words of a text: letters only, three or more, not an acronym (SOS, DQT)
// and not a word both languages write alike (Huffman, Adobe, disk).
QSet<QString> englishWords(const QString& text) {
    static const QSet<QString> names{QStringLiteral("huffman"), QStringLiteral("adobe"),
                                     QStringLiteral("disk"), QStringLiteral("libraw")};
    QSet<QString> words;
    for (const QString& word :
         text.split(QRegularExpression(QStringLiteral("[^A-Za-z]+")), Qt::SkipEmptyParts)) {
        if (word.size() < 3 || word == word.toUpper() || names.contains(word.toLower()))
            continue;
        words.insert(word.toLower());
    }
    return words;
}

} // namespace

class TestDecoderWords : public QObject {
    Q_OBJECT
  private slots:
    void cleanup() { LocaleScope::setCurrentLocale({QStringLiteral("en"), {}, {}}); }

    // A damaged photo's cause reaches the Turkish screen in Turkish, whatever the decoder said:
    // each of the JPEG library's errors and warnings, and each of LibRaw's failures as a RAW's
    // cause names it (alone, or as the reason a file is cut short).
    void everyDecoderComplaintInTurkish_data() {
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("turkishStart");
        const QList<int> codes = libraryComplaints();
        QVERIFY(codes.size() > 80);
        for (const int code : codes)
            QTest::addRow("JPEG %d", code) << QStringLiteral("Damaged JPEG: ") + libraryText(code)
                                           << QStringLiteral("Bozuk JPEG: ");
        for (const int code : kLibRawFailures) {
            const QString reason = QString::fromUtf8(libraw_strerror(code));
            QTest::addRow("RAW %d", code)
                << QStringLiteral("Damaged RAW: ") + reason << QStringLiteral("Bozuk RAW: ");
            QTest::addRow("RAW %d, cut short", code)
                << QStringLiteral("Damaged RAW: cut short or corrupt (%1)").arg(reason)
                << QStringLiteral("Bozuk RAW: eksik ya da bozuk (");
        }
        QTest::newRow("RAW, no reason")
            << QStringLiteral("Damaged RAW: not a RAW file") << QStringLiteral("Bozuk RAW: ");
    }
    void everyDecoderComplaintInTurkish() {
        QFETCH(QString, english);
        QFETCH(QString, turkishStart);
        LocaleScope::setCurrentLocale({QStringLiteral("tr"), {}, {}});
        const QString shown = AppMessages::cause(english);
        QVERIFY2(shown.startsWith(turkishStart), qPrintable(shown));
        const QSet<QString> left = englishWords(english).intersect(englishWords(shown));
        QVERIFY2(left.isEmpty(), qPrintable(shown + QStringLiteral(" keeps: ") +
                                            QStringList(left.begin(), left.end()).join(u' ')));
        // The numbers and codes the decoder named are all still there.
        static const QRegularExpression number(QStringLiteral("0x[0-9a-f]+|\\d+"));
        for (auto it = number.globalMatch(english); it.hasNext();) {
            const QString n = it.next().captured();
            QVERIFY2(shown.contains(n), qPrintable(shown + QStringLiteral(" lost ") + n));
        }
    }

    // In English the library's words pass as they are.
    void englishKeepsTheLibraryWords() {
        const QString english = libraryText(JERR_NO_IMAGE);
        QCOMPARE(AppMessages::cause(QStringLiteral("Damaged JPEG: ") + english),
                 QStringLiteral("Damaged JPEG: ") + english);
    }
};

QTEST_GUILESS_MAIN(TestDecoderWords)
#include "tst_decoder_words.moc"
