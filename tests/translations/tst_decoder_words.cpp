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

// The plain English words of a text: letters only, three or more, not an acronym (SOS, DQT)
// and not a word both languages write alike (Huffman, Adobe, disk).
QSet<QString> englishWords(const QString& text) {
    static const QSet<QString> names{QStringLiteral("huffman"), QStringLiteral("adobe"),
                                     QStringLiteral("disk")};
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

    // A damaged photo's cause reaches the Turkish screen in Turkish, whatever the library said.
    void everyLibraryComplaintInTurkish_data() {
        QTest::addColumn<QString>("english");
        const QList<int> codes = libraryComplaints();
        QVERIFY(codes.size() > 80);
        for (const int code : codes)
            QTest::addRow("code %d", code) << libraryText(code);
    }
    void everyLibraryComplaintInTurkish() {
        QFETCH(QString, english);
        LocaleScope::setCurrentLocale({QStringLiteral("tr"), {}, {}});
        const QString shown = AppMessages::cause(QStringLiteral("Damaged JPEG: ") + english);
        QVERIFY2(shown.startsWith(QStringLiteral("Bozuk JPEG: ")), qPrintable(shown));
        const QSet<QString> left = englishWords(english).intersect(
            englishWords(shown.mid(QStringLiteral("Bozuk JPEG: ").size())));
        QVERIFY2(left.isEmpty(), qPrintable(shown + QStringLiteral(" keeps: ") +
                                            QStringList(left.begin(), left.end()).join(u' ')));
        // The numbers and codes the library named are all still there.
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
