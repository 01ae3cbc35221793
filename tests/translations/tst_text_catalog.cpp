#include "support/wait.h"
#include "translations/codegen_loader.h"
#include "translations/text_lookup.h"

#include <QCoro/QCoroTask>
#include <QtTest>

class TestTextCatalog : public QObject {
    Q_OBJECT
  private slots:
    void everyKeyInBothLanguages_data();
    void everyKeyInBothLanguages();
    void catalogHoldsExactlyTheKnownKeys();
    void missingKeysGiveTheKeyItself_data();
    void missingKeysGiveTheKeyItself();
    void unknownLocaleLoadsNothing();
};

void TestTextCatalog::everyKeyInBothLanguages_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("turkish");
    const struct {
        const char* key;
        const char* en;
        const char* tr;
    } rows[] = {
        {"selectEvent.selectEvent", "Select event", "Etkinlik seçin"},
        {"selectEvent.photos", "photos", "fotoğraf"},
        {"uploadView.emptyStateText", "Select a directory of photos to continue",
         "Devam etmek için fotoğrafların bulunduğu klasörü seçin"},
        {"uploadView.changeEventButtonText", "Change Event", "Etkinlik Değiştir"},
        {"uploadView.photos", "photos", "fotoğraf"},
        {"uploadView.cancel", "Cancel", "İptal"},
        {"uploadView.upload", "Upload", "Yükle"},
        {"uploadView.clear", "Clear", "Temizle"},
        {"uploadView.uploading", "Uploading", "Yükleniyor"},
        {"uploadView.selectFile", "Select File", "Dosya Seçiniz"},
        {"uploadView.qrPath", "Select the path to save QR code",
         "QR Kodu kaydetmek için bir klasör seçin"},
        {"uploadView.uploadsLeft", "left", "kalan"},
        {"uploadView.openEventPage", "Open event page.", "Etkinlik sayfasını açın."},
        {"uploadView.selectFolder", "Select folder.", "Klasör seç."},
        {"uploadView.generateQr", "Save event QR code.", "Etkinlik karekodunu kaydet."},
        {"uploadView.logout", "Logout", "Çıkış yap."},
        {"uploadView.selectionChoice", "Photos to send", "Gönderilecek fotoğraflar"},
        {"uploadView.selectAll", "All photos", "Tüm fotoğraflar"},
        {"uploadView.selectRated", "Rated %1 and up", "%1 ve üzeri puanlı"},
        {"uploadView.selectFiveStars", "Rated %1", "%1 puanlı"},
        {"uploadView.selectLabel", "With colour label %1", "Renk etiketi: %1"},
        {"uploadView.selectPicked", "Picked", "Seçilmiş olanlar"},
        {"uploadView.selectNotRejected", "Not rejected", "Reddedilmemiş olanlar"},
        {"uploadView.notSelected", "%1 not selected", "%1 seçilmedi"},
        {"uploadView.cellNotSelected", "not selected", "seçilmedi"},
        {"uploadView.markStars", "%1 stars", "%1 yıldız"},
        {"uploadView.markRejected", "rejected", "reddedildi"},
        {"uploadView.markPicked", "picked", "seçilmiş"},
        {"uploadView.labelRed", "Red", "Kırmızı"},
        {"uploadView.labelYellow", "Yellow", "Sarı"},
        {"uploadView.labelGreen", "Green", "Yeşil"},
        {"uploadView.labelBlue", "Blue", "Mavi"},
        {"uploadView.labelPurple", "Purple", "Mor"},
        {"uploadView.includeSubfolders", "Include subfolders", "Alt klasörleri de dahil et"},
        {"uploadView.subfoldersOffer",
         "This folder holds no photos itself, but its subfolders do (a camera card keeps them in "
         "folders such as 100CANON).",
         "Bu klasörün kendisinde fotoğraf yok, ama alt klasörlerinde var (bir fotoğraf makinesi "
         "kartı onları 100CANON gibi klasörlerde tutar)."},
        {"login.login", "Login", "Giriş Yap"},
        {"login.rememberMe", "Remember Me", "Beni Hatırla"},
        {"login.username", "Username", "E-mail"},
        {"login.password", "Password", "Şifre"},
        {"login.wrongCredentials", "Wrong Credentials", "Hatalı Giriş"},
    };
    for (const auto& row : rows) {
        QTest::newRow(row.key) << QString::fromUtf8(row.key) << QString::fromUtf8(row.en)
                               << QString::fromUtf8(row.tr);
    }
}

void TestTextCatalog::everyKeyInBothLanguages() {
    QFETCH(QString, key);
    QFETCH(QString, english);
    QFETCH(QString, turkish);
    const auto en = waitForTask(
        CodegenLoader().load(QStringLiteral("assets/translations"), QStringLiteral("en")));
    const auto tr = waitForTask(
        CodegenLoader().load(QStringLiteral("assets/translations"), QStringLiteral("tr")));
    QVERIFY(en && tr);
    setCurrentTexts(*en);
    QCOMPARE(lookUpText(key), english);
    setCurrentTexts(*tr);
    QCOMPARE(lookUpText(key), turkish);
    // A remembered result must not outlive a change of texts.
    setCurrentTexts(*en);
    QCOMPARE(lookUpText(key), english);
}

void TestTextCatalog::catalogHoldsExactlyTheKnownKeys() {
    const auto& catalog = CodegenLoader::catalog();
    QCOMPARE(QStringList(catalog.keys()).size(), 2);
    for (const QString& language : {QStringLiteral("en"), QStringLiteral("tr")}) {
        int count = 0;
        for (const auto& group : catalog.value(language)) {
            count += int(group.size());
        }
        QCOMPARE(count, 40);
    }
}

void TestTextCatalog::missingKeysGiveTheKeyItself_data() {
    QTest::addColumn<QString>("key");
    QTest::newRow("unknown name") << QStringLiteral("uploadView.nothing");
    QTest::newRow("unknown group") << QStringLiteral("nowhere.login");
    QTest::newRow("no dot") << QStringLiteral("login");
    QTest::newRow("empty") << QString();
}

void TestTextCatalog::missingKeysGiveTheKeyItself() {
    QFETCH(QString, key);
    setCurrentTexts(*waitForTask(CodegenLoader().load(QString(), QStringLiteral("tr"))));
    QCOMPARE(lookUpText(key), key);
}

void TestTextCatalog::unknownLocaleLoadsNothing() {
    for (const char* form : {"tr_TR", "de", "EN", "en_US"}) {
        QVERIFY2(!waitForTask(CodegenLoader().load(QString(), QString::fromLatin1(form))), form);
    }
}

QTEST_GUILESS_MAIN(TestTextCatalog)
#include "tst_text_catalog.moc"
