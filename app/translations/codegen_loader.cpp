#include "translations/codegen_loader.h"

namespace {

TextSection english() {
    return {
        {QStringLiteral("selectEvent"),
         {{QStringLiteral("selectEvent"), QStringLiteral("Select event")},
          {QStringLiteral("photos"), QStringLiteral("photos")}}},
        {QStringLiteral("uploadView"),
         {{QStringLiteral("emptyStateText"),
           QStringLiteral("Select a directory of photos to continue")},
          {QStringLiteral("changeEventButtonText"), QStringLiteral("Change Event")},
          {QStringLiteral("photos"), QStringLiteral("photos")},
          {QStringLiteral("cancel"), QStringLiteral("Cancel")},
          {QStringLiteral("upload"), QStringLiteral("Upload")},
          {QStringLiteral("clear"), QStringLiteral("Clear")},
          {QStringLiteral("uploading"), QStringLiteral("Uploading")},
          {QStringLiteral("selectFile"), QStringLiteral("Select File")},
          {QStringLiteral("qrPath"), QStringLiteral("Select the path to save QR code")},
          {QStringLiteral("uploadsLeft"), QStringLiteral("left")},
          {QStringLiteral("openEventPage"), QStringLiteral("Open event page.")},
          {QStringLiteral("selectFolder"), QStringLiteral("Select folder.")},
          {QStringLiteral("generateQr"), QStringLiteral("Save event QR code.")},
          {QStringLiteral("logout"), QStringLiteral("Logout")},
          {QStringLiteral("selectionChoice"), QStringLiteral("Photos to send")},
          {QStringLiteral("selectAll"), QStringLiteral("All photos")},
          {QStringLiteral("selectRated"), QStringLiteral("Rated %1 and up")},
          {QStringLiteral("selectFiveStars"), QStringLiteral("Rated %1")},
          {QStringLiteral("selectLabel"), QStringLiteral("With colour label %1")},
          {QStringLiteral("selectPicked"), QStringLiteral("Picked")},
          {QStringLiteral("selectNotRejected"), QStringLiteral("Not rejected")},
          {QStringLiteral("notSelected"), QStringLiteral("%1 not selected")},
          {QStringLiteral("cellNotSelected"), QStringLiteral("not selected")},
          {QStringLiteral("markStars"), QStringLiteral("%1 stars")},
          {QStringLiteral("markRejected"), QStringLiteral("rejected")},
          {QStringLiteral("markPicked"), QStringLiteral("picked")},
          {QStringLiteral("labelRed"), QStringLiteral("Red")},
          {QStringLiteral("labelYellow"), QStringLiteral("Yellow")},
          {QStringLiteral("labelGreen"), QStringLiteral("Green")},
          {QStringLiteral("labelBlue"), QStringLiteral("Blue")},
          {QStringLiteral("labelPurple"), QStringLiteral("Purple")},
          {QStringLiteral("includeSubfolders"), QStringLiteral("Include subfolders")},
          {QStringLiteral("subfoldersOffer"),
           QStringLiteral("This folder holds no photos itself, but its subfolders do (a camera "
                          "card keeps them in folders such as 100CANON).")}}},
        {QStringLiteral("login"),
         {{QStringLiteral("login"), QStringLiteral("Login")},
          {QStringLiteral("rememberMe"), QStringLiteral("Remember Me")},
          {QStringLiteral("username"), QStringLiteral("Username")},
          {QStringLiteral("password"), QStringLiteral("Password")},
          {QStringLiteral("wrongCredentials"), QStringLiteral("Wrong Credentials")}}},
    };
}

TextSection turkish() {
    return {
        {QStringLiteral("selectEvent"),
         {{QStringLiteral("selectEvent"), QStringLiteral("Etkinlik seçin")},
          {QStringLiteral("photos"), QStringLiteral("fotoğraf")}}},
        {QStringLiteral("uploadView"),
         {{QStringLiteral("emptyStateText"),
           QStringLiteral("Devam etmek için fotoğrafların bulunduğu klasörü seçin")},
          {QStringLiteral("changeEventButtonText"), QStringLiteral("Etkinlik Değiştir")},
          {QStringLiteral("photos"), QStringLiteral("fotoğraf")},
          {QStringLiteral("cancel"), QStringLiteral("İptal")},
          {QStringLiteral("upload"), QStringLiteral("Yükle")},
          {QStringLiteral("clear"), QStringLiteral("Temizle")},
          {QStringLiteral("uploading"), QStringLiteral("Yükleniyor")},
          {QStringLiteral("selectFile"), QStringLiteral("Dosya Seçiniz")},
          {QStringLiteral("qrPath"), QStringLiteral("QR Kodu kaydetmek için bir klasör seçin")},
          {QStringLiteral("uploadsLeft"), QStringLiteral("kalan")},
          {QStringLiteral("openEventPage"), QStringLiteral("Etkinlik sayfasını açın.")},
          {QStringLiteral("selectFolder"), QStringLiteral("Klasör seç.")},
          {QStringLiteral("generateQr"), QStringLiteral("Etkinlik karekodunu kaydet.")},
          {QStringLiteral("logout"), QStringLiteral("Çıkış yap.")},
          {QStringLiteral("selectionChoice"), QStringLiteral("Gönderilecek fotoğraflar")},
          {QStringLiteral("selectAll"), QStringLiteral("Tüm fotoğraflar")},
          {QStringLiteral("selectRated"), QStringLiteral("%1 ve üzeri puanlı")},
          {QStringLiteral("selectFiveStars"), QStringLiteral("%1 puanlı")},
          {QStringLiteral("selectLabel"), QStringLiteral("Renk etiketi: %1")},
          {QStringLiteral("selectPicked"), QStringLiteral("Seçilmiş olanlar")},
          {QStringLiteral("selectNotRejected"), QStringLiteral("Reddedilmemiş olanlar")},
          {QStringLiteral("notSelected"), QStringLiteral("%1 seçilmedi")},
          {QStringLiteral("cellNotSelected"), QStringLiteral("seçilmedi")},
          {QStringLiteral("markStars"), QStringLiteral("%1 yıldız")},
          {QStringLiteral("markRejected"), QStringLiteral("reddedildi")},
          {QStringLiteral("markPicked"), QStringLiteral("seçilmiş")},
          {QStringLiteral("labelRed"), QStringLiteral("Kırmızı")},
          {QStringLiteral("labelYellow"), QStringLiteral("Sarı")},
          {QStringLiteral("labelGreen"), QStringLiteral("Yeşil")},
          {QStringLiteral("labelBlue"), QStringLiteral("Mavi")},
          {QStringLiteral("labelPurple"), QStringLiteral("Mor")},
          {QStringLiteral("includeSubfolders"), QStringLiteral("Alt klasörleri de dahil et")},
          {QStringLiteral("subfoldersOffer"),
           QStringLiteral("Bu klasörün kendisinde fotoğraf yok, ama alt klasörlerinde var (bir "
                          "fotoğraf makinesi kartı onları 100CANON gibi klasörlerde tutar).")}}},
        {QStringLiteral("login"),
         {{QStringLiteral("login"), QStringLiteral("Giriş Yap")},
          {QStringLiteral("rememberMe"), QStringLiteral("Beni Hatırla")},
          {QStringLiteral("username"), QStringLiteral("E-mail")},
          {QStringLiteral("password"), QStringLiteral("Şifre")},
          {QStringLiteral("wrongCredentials"), QStringLiteral("Hatalı Giriş")}}},
    };
}

} // namespace

const QHash<QString, TextSection>& CodegenLoader::catalog() {
    static const QHash<QString, TextSection> sections{
        {QStringLiteral("en"), english()},
        {QStringLiteral("tr"), turkish()},
    };
    return sections;
}

QCoro::Task<std::optional<TextSection>> CodegenLoader::load(QString /*folder*/,
                                                            QString localeText) const {
    const auto& sections = catalog();
    const auto it = sections.constFind(localeText);
    if (it == sections.constEnd()) {
        co_return std::nullopt;
    }
    co_return *it;
}
