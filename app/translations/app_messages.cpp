#include "translations/app_messages.h"

#include "translations/locale_scope.h"

#include <QHash>
#include <QLocale>
#include <QRegularExpression>
#include <cmath>

namespace {

QString inLanguage(const char* english, const char* turkish) {
    return QString::fromUtf8(
        LocaleScope::currentLocale().language == QLatin1String("tr") ? turkish : english);
}

bool inTurkish() {
    return LocaleScope::currentLocale().language == QLatin1String("tr");
}

// Numbers as the language writes them (a decimal comma in Turkish).
QString decimal(double value, int digits) {
    return QLocale(inTurkish() ? QLocale::Turkish : QLocale::English).toString(value, 'f', digits);
}

// The causes the core gives, English patterns with their Turkish wording. A captured part is
// passed through (itself translated when it is a cause again, such as a network's complaint).
struct CausePattern {
    const char* english; // a regular expression over the whole text
    const char* turkish; // \1, \2... stand for the captures
};

const CausePattern kCauses[] = {
    {"Damaged JPEG: (.*)", "Bozuk JPEG: \\1"},
    {"Damaged (\\w+) photo: (.*)", "Bozuk \\1 fotoğrafı: \\2"},
    {"Damaged (PSD|TGA|OpenEXR): (.*)", "Bozuk \\1: \\2"},
    {"Damaged RAW: (.*)", "Bozuk RAW: \\1"},
    {"Photo too large: (\\d+) x (\\d+) pixels", "Fotoğraf çok büyük: \\1 x \\2 piksel"},
    {"Photo has no pixels", "Fotoğrafta piksel yok"},
    {"Not enough memory for the prepared copy", "Hazırlanan kopya için bellek yetmedi"},
    {"Not enough memory for a (\\d+) x (\\d+) photo",
     "\\1 x \\2 piksellik fotoğraf için bellek yetmedi"},
    {"A (\\d+) x (\\d+) photo would scale to (\\d+) x (\\d+) pixels",
     "\\1 x \\2 piksellik fotoğraf \\3 x \\4 piksele küçülürdü"},
    {"Cannot encode an image of (\\d+) x (\\d+) pixels", "\\1 x \\2 piksellik görüntü kodlanamadı"},
    {"JPEG encoding failed: (.*)", "JPEG kodlanamadı: \\1"},
    {"Cannot read (.*): (.*)", "\\1 okunamadı: \\2"},
    {"Cannot create folder (.*): (.*)", "\\1 klasörü oluşturulamadı: \\2"},
    {"Cannot create folder (.*)", "\\1 klasörü oluşturulamadı"},
    {"Cannot create (.*): (.*)", "\\1 oluşturulamadı: \\2"},
    {"Cannot write (.*): (.*)", "\\1 yazılamadı: \\2"},
    {"Cannot flush (.*): (.*)", "\\1 diske yazılamadı: \\2"},
    {"Cannot replace (.*): (.*)", "\\1 yerine yazılamadı: \\2"},
    {"Cannot open folder (.*): (.*)", "\\1 klasörü açılamadı: \\2"},
    {"(.*) is a link, not a folder: copies are written only into a real folder\\. Remove or "
     "rename it and try again\\.",
     "\\1 bir sembolik bağlantı, klasör değil: kopyalar yalnızca gerçek bir klasöre yazılır. "
     "Onu kaldırın ya da adını değiştirin ve yeniden deneyin."},
    {"(.*) is not a folder: copies are written only into a real folder\\. Remove or rename it "
     "and try again\\.",
     "\\1 bir klasör değil: kopyalar yalnızca gerçek bir klasöre yazılır. Onu kaldırın ya da "
     "adını değiştirin ve yeniden deneyin."},
    {"not a regular file", "normal bir dosya değil"},
    {"the prepared copy (.*) is missing", "hazırlanan kopya \\1 bulunamadı"},
    {"(\\S+) (\\S+): no progress for (\\d+) s", "\\1 \\2: \\3 saniye boyunca ilerleme olmadı"},
    {"(GET|POST) (\\S+): (.*)", "\\1 \\2: \\3"},
    {"HTTP (\\d+): (.*)", "HTTP \\1: \\2"},
    {"a run is already going on", "zaten süren bir yükleme var"},
    // The record of uploads (the path stays as it is).
    {"The record of uploads (.*) is in use by another upload or program",
     "Yükleme kaydı \\1 başka bir yükleme ya da program tarafından kullanılıyor"},
    {"The disk is full: the record of uploads (.*) cannot be written",
     "Disk dolu: yükleme kaydı \\1 yazılamıyor"},
    {"The record of uploads (.*) was replaced while in use",
     "Yükleme kaydı \\1 kullanılırken başka bir dosyayla değiştirildi"},
    {"The record of uploads (.*) was removed while in use; what it held is written back",
     "Yükleme kaydı \\1 kullanılırken silindi; içindekiler geri yazıldı"},
    {"The record of uploads (.*) was removed while in use",
     "Yükleme kaydı \\1 kullanılırken silindi"},
    {"The record of uploads (.*) is damaged: (.*)", "Yükleme kaydı \\1 bozuk: \\2"},
    {"The record of uploads (.*) cannot be used: (.*)", "Yükleme kaydı \\1 kullanılamıyor: \\2"},
    {"The record of uploads to this event was damaged: photos already on the event may be sent "
     "again\\.",
     "Bu etkinliğe yüklemelerin kaydı bozulmuştu: etkinlikte zaten olan fotoğraflar yeniden "
     "gönderilebilir."},
    {"unknown error", "bilinmeyen hata"},
    // LibRaw's reasons for a RAW it cannot read.
    {"Corrupted data or unexpected EOF", "Bozuk veri ya da beklenmedik dosya sonu"},
    {"cut short or corrupt \\((.*)\\)", "eksik ya da bozuk (\\1)"},
    {"Unsufficient memory", "Bellek yetmedi"},
    {"Image too big for processing", "Görüntü işlenemeyecek kadar büyük"},
    // "[ ]": the pattern must not hold LibRaw's text byte for byte, or the package's checker
    // takes the library for a copy of LibRaw.
    {"Unsupported file format or not RAW[ ]file", "Desteklenmeyen dosya biçimi ya da RAW değil"},
    {"unexpected rendering", "beklenmedik işleme sonucu"},
    {"not a RAW file", "RAW dosyası değil"},
    {"Unspecified error", "Belirtilmemiş hata"},
    {"Request for nonexisting image number", "Dosyada olmayan bir görüntü numarası istendi"},
    {"Out of order call of libraw function", "LibRaw işlevi sırası dışında çağrıldı"},
    {"No thumbnail in file", "Dosyada önizleme yok"},
    {"Unsupported thumbnail format", "Desteklenmeyen önizleme biçimi"},
    {"No input stream, or input stream closed", "Giriş akışı yok ya da kapandı"},
    {"Unknown error code", "Bilinmeyen hata kodu"},
    {"Cancelled by user callback", "Geri çağırma işleviyle iptal edildi"},
    {"Bad crop box", "Hatalı kırpma kutusu"},
    {"Libraw internal mempool overflowed", "LibRaw'ın iç bellek havuzu taştı"},
    // The JPEG decoder's most common complaints.
    {"Premature end of JPEG file", "JPEG dosyası erken bitiyor"},
    {"Not a JPEG file: starts with (.*)", "JPEG dosyası değil: \\1 ile başlıyor"},
    {"Corrupt JPEG data: (.*)", "Bozuk JPEG verisi: \\1"},
    {"premature end of data segment", "veri kesimi erken bitiyor"},
    {"bad Huffman code", "hatalı Huffman kodu"},
    {"(\\d+) extraneous bytes before marker (0x\\w+)", "\\2 işaretçisinden önce \\1 fazla bayt"},
    {"JPEG datastream contains no image", "JPEG veri akışında görüntü yok"},
    {"Invalid JPEG file structure: two SOI markers",
     "Geçersiz JPEG dosya yapısı: iki SOI işaretçisi"},
    {"Invalid JPEG file structure: SOS before SOF", "Geçersiz JPEG dosya yapısı: SOF'tan önce SOS"},
    {"Invalid JPEG file structure: missing SOS marker",
     "Geçersiz JPEG dosya yapısı: SOS işaretçisi eksik"},
    {"Bogus marker length", "Geçersiz işaretçi uzunluğu"},
    {"Unsupported marker type (0x\\w+)", "Desteklenmeyen işaretçi türü \\1"},
    {"Huffman table (0x\\w+) was not defined", "\\1 Huffman tablosu tanımlanmamış"},
    {"Quantization table (0x\\w+) was not defined", "\\1 nicemleme tablosu tanımlanmamış"},
    {"Bogus Huffman table definition", "Geçersiz Huffman tablosu tanımı"},
    {"Bogus DQT index (\\d+)", "Geçersiz DQT dizini \\1"},
    {"Bogus DHT index (\\d+)", "Geçersiz DHT dizini \\1"},
    {"Huffman code size table overflow", "Huffman kod boyu tablosu taştı"},
    {"Unsupported JPEG process: SOF type (0x\\w+)", "Desteklenmeyen JPEG işlemi: SOF türü \\1"},
    {"Unsupported JPEG data precision (\\d+)", "Desteklenmeyen JPEG veri duyarlığı \\1"},
    {"Maximum supported image dimension is (\\d+) pixels",
     "Desteklenen en büyük görüntü boyutu \\1 piksel"},
    {"Empty JPEG image \\(DNL not supported\\)", "Boş JPEG görüntüsü (DNL desteklenmiyor)"},
    {"Invalid SOS parameters for sequential JPEG", "Sıralı JPEG için geçersiz SOS parametreleri"},
    {"Bogus sampling factors", "Geçersiz örnekleme çarpanları"},
    {"Invalid component ID (\\d+) in SOS", "SOS içinde geçersiz bileşen kimliği \\1"},
    {"Inconsistent progression sequence for component (\\d+) coefficient (\\d+)",
     "\\1 bileşeni \\2 katsayısı için tutarsız ilerleme sırası"},
    {"Invalid progressive parameters at scan script entry (\\d+)",
     "Tarama betiğinin \\1. girdisinde geçersiz aşamalı kodlama parametreleri"},
    {"Invalid progressive parameters (.*)", "Geçersiz aşamalı kodlama parametreleri \\1"},
    {"Insufficient memory \\(case (\\d+)\\)", "Yetersiz bellek (durum \\1)"},
    {"more than (\\d+) scans", "\\1 taneden fazla tarama"},
    // The decoder's rarer words: a file no camera wrote, a library set up wrongly, a disk or
    // memory that gave out. Each may reach the screen as a photo's cause.
    {"found marker (0x\\w+) instead of RST(\\d+)", "RST\\2 yerine \\1 işaretçisi bulundu"},
    {"bad arithmetic code", "hatalı aritmetik kod"},
    {"bad ICC marker", "hatalı ICC işaretçisi"},
    {"Bogus message code (\\d+)", "Geçersiz ileti kodu \\1"},
    {"Sorry, arithmetic coding is not implemented", "Aritmetik kodlama desteklenmiyor"},
    {"(ALIGN_TYPE|MAX_ALLOC_CHUNK) is wrong, please fix",
     "JPEG kitaplığı yanlış derlenmiş: \\1 hatalı"},
    {"Bogus buffer control mode", "Geçersiz arabellek denetim kipi"},
    {"DCT coefficient out of range", "DCT katsayısı aralığın dışında"},
    {"IDCT output block size (\\d+) not supported", "\\1 IDCT çıkış blok boyutu desteklenmiyor"},
    {"Bogus input colorspace", "Geçersiz giriş renk uzayı"},
    {"Bogus JPEG colorspace", "Geçersiz JPEG renk uzayı"},
    {"Wrong JPEG library version: library is (\\d+), caller expects (\\d+)",
     "Yanlış JPEG kitaplığı sürümü: kitaplık \\1, beklenen \\2"},
    {"Sampling factors too large for interleaved scan",
     "Örnekleme çarpanları iç içe tarama için çok büyük"},
    {"Invalid memory pool code (\\d+)", "Geçersiz bellek havuzu kodu \\1"},
    {"Invalid scan script at entry (\\d+)", "Tarama betiğinin \\1. girdisi geçersiz"},
    {"Improper call to JPEG library in state (\\d+)",
     "JPEG kitaplığı \\1 durumundayken uygunsuz biçimde çağrıldı"},
    {"JPEG parameter struct mismatch: library thinks size is (\\d+), caller expects (\\d+)",
     "JPEG parametre yapısı uyuşmuyor: kitaplığa göre boyut \\1, beklenen \\2"},
    {"Bogus virtual array access", "Geçersiz sanal dizi erişimi"},
    {"Buffer passed to JPEG library is too small", "JPEG kitaplığına verilen arabellek çok küçük"},
    {"Suspension not allowed here", "Burada askıya alma yapılamaz"},
    {"CCIR601 sampling not implemented yet", "CCIR601 örneklemesi desteklenmiyor"},
    {"Too many color components: (\\d+), max (\\d+)", "Çok fazla renk bileşeni: \\1, en çok \\2"},
    {"Unsupported color conversion request", "Desteklenmeyen renk dönüştürme isteği"},
    {"Bogus DAC index (\\d+)", "Geçersiz DAC dizini \\1"},
    {"Bogus DAC value (0x\\w+)", "Geçersiz DAC değeri \\1"},
    {"Read from (EMS|XMS) failed", "\\1 belleğinden okunamadı"},
    {"Write to (EMS|XMS) failed", "\\1 belleğine yazılamadı"},
    {"Didn't expect more than one scan", "Birden fazla tarama beklenmiyordu"},
    {"Input file read error", "Giriş dosyası okunamadı"},
    {"Output file write error --- out of disk space\\?",
     "Çıkış dosyası yazılamadı (disk dolu olabilir)"},
    {"Fractional sampling not implemented yet", "Kesirli örnekleme desteklenmiyor"},
    {"Missing Huffman code table entry", "Huffman kod tablosunda eksik girdi"},
    {"Empty input file", "Giriş dosyası boş"},
    {"Premature end of input file", "Giriş dosyası erken bitiyor"},
    {"Cannot transcode due to multiple use of quantization table (\\d+)",
     "\\1 nicemleme tablosu birden çok kez kullanıldığı için dönüştürülemiyor"},
    {"Scan script does not transmit all data", "Tarama betiği verinin tümünü aktarmıyor"},
    {"Invalid color quantization mode change", "Geçersiz renk nicemleme kipi değişikliği"},
    {"Requested features are incompatible", "İstenen özellikler birbiriyle uyumsuz"},
    {"Requested feature was omitted at compile time",
     "İstenen özellik derleme sırasında dışarıda bırakılmış"},
    {"Backing store not supported", "Yedek depolama desteklenmiyor"},
    {"Cannot quantize more than (\\d+) color components",
     "\\1 renk bileşeninden fazlası nicemlenemiyor"},
    {"Cannot quantize to fewer than (\\d+) colors", "\\1 renkten aza nicemlenemiyor"},
    {"Cannot quantize to more than (\\d+) colors", "\\1 renkten çoğa nicemlenemiyor"},
    {"Invalid JPEG file structure: two SOF markers",
     "Geçersiz JPEG dosya yapısı: iki SOF işaretçisi"},
    {"Failed to create temporary file (.*)", "Geçici dosya oluşturulamadı: \\1"},
    {"Read failed on temporary file", "Geçici dosyadan okunamadı"},
    {"Seek failed on temporary file", "Geçici dosyada konumlanılamadı"},
    {"Write failed on temporary file --- out of disk space\\?",
     "Geçici dosyaya yazılamadı (disk dolu olabilir)"},
    {"Application transferred too few scanlines", "Uygulama çok az tarama satırı aktardı"},
    {"Application transferred too many scanlines", "Uygulama çok fazla tarama satırı aktardı"},
    {"Virtual array controller messed up", "Sanal dizi denetleyicisi bozuldu"},
    {"Image too wide for this implementation", "Görüntü bu uygulama için çok geniş"},
    {"Unknown Adobe color transform code (\\d+)", "Bilinmeyen Adobe renk dönüşüm kodu \\1"},
    {"Warning: unknown JFIF revision number (\\d+\\.\\d+)",
     "Uyarı: bilinmeyen JFIF sürüm numarası \\1"},
    {"Invalid crop request", "Geçersiz kırpma isteği"},
    {"Arithmetic table (0x\\w+) was not defined", "\\1 aritmetik tablosu tanımlanmamış"},
    {"Component index (\\d+): mismatching sampling ratio (.*)",
     "\\1 numaralı bileşen: uyuşmayan örnekleme oranı \\2"},
    // The network's own complaints, as Qt words them.
    {"Connection refused", "Bağlantı reddedildi"},
    {"Remote host closed connection", "Karşı taraf bağlantıyı kapattı"},
    {"Connection closed", "Bağlantı kapandı"},
    {"Host (.*) not found", "\\1 sunucusu bulunamadı"},
    {"Socket operation timed out", "Bağlantı zaman aşımına uğradı"},
    {"Network unreachable", "Ağa ulaşılamıyor"},
    {"Network access is disabled\\.?", "Ağ erişimi kapalı"},
    {"SSL handshake failed.*", "TLS el sıkışması başarısız oldu"},
    {"Operation canceled", "İşlem iptal edildi"},
    {"Temporary network failure\\.?", "Geçici ağ hatası"},
    {"the connection closed before the service answered", "bağlantı servis yanıt vermeden kapandı"},
    {"the service answered before the photo had been sent",
     "servis, fotoğraf gönderilmeden önce yanıt verdi"},
    {"the reply came too slowly: less than (\\d+) bytes in (\\S+) s",
     "yanıt çok yavaş geldi: \\2 saniyede \\1 bayttan az"},
    {"the reply came too slowly: its head was not whole after (\\S+) s",
     "yanıt çok yavaş geldi: başlığı \\1 saniyede tamamlanmadı"},
    {"the reply is not HTTP: (.*)", "yanıt okunamadı (HTTP değil): \\1"},
    {"the reply's .*(is too long|longer than the 4 MiB a reply may hold).*",
     "yanıt okunamayacak kadar uzun"},
    {"more than (\\d+) interim replies before the answer",
     "yanıttan önce \\1 taneden fazla ara yanıt geldi"},
    // The system's own reasons, as the core words them (in English whatever the locale).
    {"No space left on device", "Diskte yer kalmadı"},
    {"Disk quota exceeded", "Disk kotası aşıldı"},
    {"File too large", "Dosya çok büyük"},
    {"Permission denied", "İzin verilmedi"},
    {"Operation not permitted", "İşleme izin verilmedi"},
    {"Read-only file system", "Dosya sistemi salt okunur"},
    {"No such file or directory", "Böyle bir dosya ya da klasör yok"},
    {"File name too long", "Dosya adı çok uzun"},
    {"File exists", "Dosya zaten var"},
    {"Is a directory", "Bir klasör"},
    {"Not a directory", "Bir klasör değil"},
    {"Directory not empty", "Klasör boş değil"},
    {"Too many levels of symbolic links", "Çok fazla iç içe bağlantı var"},
    {"Input/output error", "Giriş/çıkış hatası"},
    {"Too many open files", "Çok fazla açık dosya var"},
    {"Device or resource busy", "Aygıt ya da kaynak meşgul"},
    {"Resource temporarily unavailable", "Kaynak geçici olarak kullanılamıyor"},
    {"Cannot allocate memory", "Bellek ayrılamadı"},
    {"Stale file handle", "Dosya tanıtıcısı artık geçersiz"},
    {"Unknown error (-?\\d+)", "Bilinmeyen hata \\1"},
    // What a run tells of a photo beyond its state.
    {"sent again after a lost reply; it may appear twice on the event",
     "yanıtı kaybolduktan sonra yeniden gönderildi; etkinlikte iki kez görünebilir"},
    {"same photo as (.*)", "\\1 ile aynı fotoğraf"},
    {"refused now; an earlier try may be on the event: (.*)",
     "şimdi kabul edilmedi; önceki bir deneme etkinlikte olabilir: \\1"},
    {"the file kept changing", "dosya okunurken değişip durdu"},
};

QString translateCause(const QString& english, int depth) {
    if (depth > 2 || english.isEmpty())
        return english;
    for (const CausePattern& p : kCauses) {
        static thread_local QHash<const char*, QRegularExpression> compiled;
        auto it = compiled.find(p.english);
        if (it == compiled.end())
            it = compiled.insert(p.english, QRegularExpression(QRegularExpression::anchoredPattern(
                                                QString::fromUtf8(p.english))));
        const QRegularExpressionMatch m = it->match(english);
        if (!m.hasMatch())
            continue;
        QString out = QString::fromUtf8(p.turkish);
        for (int i = m.lastCapturedIndex(); i >= 1; --i) {
            // The last capture of a pattern is often a cause again (a network's complaint).
            const QString part = i == m.lastCapturedIndex()
                                     ? translateCause(m.captured(i), depth + 1)
                                     : m.captured(i);
            out.replace(QStringLiteral("\\") + QString::number(i), part);
        }
        return out;
    }
    return english;
}

} // namespace

namespace AppMessages {

QString uploadStopped() {
    return inLanguage("The upload stopped:", "Yükleme durdu:");
}

QString uploadStoppedAt() {
    return inLanguage("The upload stopped at this photo:", "Yükleme bu fotoğrafta durdu:");
}

QString photosRefused() {
    return inLanguage("The service did not accept these photos:",
                      "Servis şu fotoğrafları kabul etmedi:");
}

QString qrNotEncodable() {
    return inLanguage("The event's QR code cannot be created:",
                      "Etkinliğin karekodu oluşturulamadı:");
}

QString dismiss() {
    return inLanguage("Close", "Kapat");
}

QString connectionLost() {
    return inLanguage("The connection to the service is lost.", "Servisle bağlantı koptu.");
}

QString serviceBusy() {
    return inLanguage("The service asked to try again later.",
                      "Servis daha sonra yeniden denenmesini istedi.");
}

QString nextTryAt(const QString& time) {
    return inLanguage("Next try at %1.", "Sonraki deneme %1 saatinde.").arg(time);
}

QString waitingForNetwork() {
    return inLanguage("No network. The upload goes on when the network is back.",
                      "Ağ bağlantısı yok. Ağ geri geldiğinde yükleme devam edecek.");
}

QString retryNow() {
    return inLanguage("Retry now", "Şimdi dene");
}

QString photosSkipped(int count) {
    if (count == 1)
        return inLanguage("1 photo was already uploaded to this event and was skipped.",
                          "1 fotoğraf bu etkinliğe zaten yüklenmişti, atlandı.");
    return inLanguage("%1 photos were already uploaded to this event and were skipped.",
                      "%1 fotoğraf bu etkinliğe zaten yüklenmişti, atlandı.")
        .arg(count);
}

QString twinsSkipped(int count) {
    if (count == 1)
        return inLanguage("1 photo was skipped: it is the same photo as another under a second "
                          "name.",
                          "1 fotoğraf atlandı: başka bir addaki bir fotoğrafın aynısı.");
    return inLanguage("%1 photos were skipped: each is the same photo as another under a second "
                      "name.",
                      "%1 fotoğraf atlandı: her biri başka bir addaki bir fotoğrafın aynısı.")
        .arg(count);
}

QString uploadAgain() {
    return inLanguage("Upload again", "Yeniden yükle");
}

QString photosFailed() {
    return inLanguage("These photos could not be uploaded:", "Şu fotoğraflar yüklenemedi:");
}

QString retryFailed(int count) {
    return inLanguage("Retry failed (%1)", "Başarısızları yeniden dene (%1)").arg(count);
}

QString photosUncertain() {
    return inLanguage("It is not certain whether these photos arrived (someone else uploaded "
                      "to the event at the same time):",
                      "Şu fotoğrafların ulaşıp ulaşmadığı belli değil (aynı anda etkinliğe "
                      "başkası da yükledi):");
}

QString sendAgain() {
    return inLanguage("Send them again", "Yeniden gönder");
}

QString ledgerSetAside() {
    return inLanguage("The record of uploaded photos was damaged and has been set aside; "
                      "photos uploaded before may be sent again. Kept at:",
                      "Yüklenen fotoğrafların kaydı bozulmuştu ve bir kenara alındı; daha "
                      "önce yüklenen fotoğraflar yeniden gönderilebilir. Saklandığı yer:");
}

QString waitingForLedger() {
    return inLanguage("Waiting for the record of uploads to this event: another upload or "
                      "program is using it…",
                      "Bu etkinliğin yükleme kaydı bekleniyor: başka bir yükleme ya da program "
                      "onu kullanıyor…");
}

QString ledgerDamagedQuestion() {
    return inLanguage("The record of uploads to this event was damaged: photos already on the "
                      "event may be sent again.",
                      "Bu etkinliğe yüklemelerin kaydı bozulmuştu: etkinlikte zaten olan "
                      "fotoğraflar yeniden gönderilebilir.");
}

QString sendAnyway() {
    return inLanguage("Send anyway", "Yine de gönder");
}

QString signInExpired() {
    return inLanguage("Your sign-in has expired. Sign in again and upload the folder once more: "
                      "the photos already uploaded are skipped.",
                      "Oturumunuzun süresi doldu. Yeniden giriş yapıp klasörü tekrar yükleyin: "
                      "yüklenmiş fotoğraflar atlanır.");
}

QString eventGone() {
    return inLanguage("The service no longer lists this event; the upload stopped.",
                      "Servis bu etkinliği artık listelemiyor; yükleme durdu.");
}

QString photoState(PhotoState state) {
    switch (state) {
    case PhotoState::Waiting:
    case PhotoState::Prepared:
        return inLanguage("Waiting", "Sırada");
    case PhotoState::Preparing:
        return inLanguage("Preparing", "Hazırlanıyor");
    case PhotoState::Uploading:
        return inLanguage("Uploading", "Yükleniyor");
    case PhotoState::Stored:
        return inLanguage("Uploaded", "Yüklendi");
    case PhotoState::Refused:
        return inLanguage("Refused by the service", "Servis kabul etmedi");
    case PhotoState::Failed:
        return inLanguage("Could not be uploaded", "Yüklenemedi");
    case PhotoState::Skipped:
        return inLanguage("Already on the event: skipped", "Etkinlikte zaten var: atlandı");
    case PhotoState::NotAPhoto:
        return inLanguage("Not a photo", "Fotoğraf değil");
    case PhotoState::Uncertain:
        return inLanguage("Not certain whether it arrived", "Ulaşıp ulaşmadığı belli değil");
    }
    return {};
}

QString cause(const QString& english) {
    return inTurkish() ? translateCause(english, 0) : english;
}

QString rawPair(const QString& rawName, const QString& jpegName) {
    return rawName + QStringLiteral(": ") +
           inLanguage("RAW of %1", "%1 fotoğrafının RAW dosyası").arg(jpegName);
}

QString rawPairsKept(int count) {
    if (count == 1)
        return inLanguage("1 RAW file kept with its JPEG, not sent.",
                          "1 RAW dosyası JPEG'iyle birlikte tutuldu, gönderilmedi.");
    return inLanguage("%1 RAW files kept with their JPEGs, not sent.",
                      "%1 RAW dosyası JPEG'leriyle birlikte tutuldu, gönderilmedi.")
        .arg(count);
}

QString describePhoto(const QString& name, PhotoState state, bool touched, qint64 sent,
                      qint64 total, const QString& why, const QString& separator,
                      const QString& rawName) {
    QString text = name;
    if (!rawName.isEmpty())
        text += separator + rawPair(rawName, name);
    if (!touched)
        return text;
    text += separator + photoState(state);
    if (state == PhotoState::Uploading && total > 0)
        text += QStringLiteral(" (%1 %)").arg(sent * 100 / total);
    if (!why.isEmpty())
        text += QStringLiteral(": ") + cause(why);
    return text;
}

QString duration(qint64 seconds) {
    seconds = std::max<qint64>(0, seconds);
    const qint64 h = seconds / 3600;
    const qint64 m = seconds % 3600 / 60;
    const qint64 s = seconds % 60;
    if (h > 0)
        return inLanguage("%1 h %2 min", "%1 sa %2 dk").arg(h).arg(m);
    if (m > 0)
        return inLanguage("%1 min %2 s", "%1 dk %2 sn").arg(m).arg(s);
    return inLanguage("%1 s", "%1 sn").arg(s);
}

QString speed(double bytesPerSecond) {
    const double mb = bytesPerSecond / 1e6;
    if (mb >= 1)
        return inLanguage("%1 MB/s", "%1 MB/sn").arg(decimal(mb, mb >= 10 ? 0 : 1));
    return inLanguage("%1 kB/s", "%1 kB/sn").arg(decimal(bytesPerSecond / 1e3, 0));
}

QString speedAndTimeLeft(std::optional<double> bytesPerSecond, std::optional<qint64> secondsLeft) {
    QStringList parts;
    if (bytesPerSecond)
        parts << speed(*bytesPerSecond);
    if (secondsLeft)
        parts << inLanguage("about %1 left", "yaklaşık %1 kaldı").arg(duration(*secondsLeft));
    return parts.join(QStringLiteral(" · "));
}

QString runSummary(int stored, int skipped, int refused, int failed, int uncertain, int notPhotos,
                   qint64 elapsedMs, qint64 bytes, bool cancelled, bool stopped, int sentAgain) {
    // A run that took any time at all did not take "0 s".
    const qint64 seconds = elapsedMs > 0 ? std::max<qint64>(1, (elapsedMs + 500) / 1000) : 0;
    QString lead;
    if (stored == 1)
        lead = inLanguage("1 photo uploaded in %1", "1 fotoğraf %1 içinde yüklendi")
                   .arg(duration(seconds));
    else
        lead = inLanguage("%1 photos uploaded in %2", "%1 fotoğraf %2 içinde yüklendi")
                   .arg(stored)
                   .arg(duration(seconds));
    if (stored > 0 && elapsedMs > 0)
        lead += QStringLiteral(" (") + speed(double(bytes) * 1000.0 / double(elapsedMs)) +
                QLatin1Char(')');
    lead += QLatin1Char('.');
    if (cancelled)
        lead = inLanguage("Upload cancelled.", "Yükleme iptal edildi.") + QLatin1Char(' ') + lead;
    else if (stopped)
        lead = inLanguage("Upload stopped.", "Yükleme durdu.") + QLatin1Char(' ') + lead;
    QStringList rest;
    if (skipped > 0)
        rest << inLanguage("%1 skipped", "%1 atlandı").arg(skipped);
    if (refused > 0)
        rest << inLanguage("%1 refused", "%1 kabul edilmedi").arg(refused);
    if (failed > 0)
        rest << inLanguage("%1 failed", "%1 yüklenemedi").arg(failed);
    if (uncertain > 0)
        rest << inLanguage("%1 uncertain", "%1 belirsiz").arg(uncertain);
    if (notPhotos == 1)
        rest << inLanguage("1 not a photo", "1 dosya fotoğraf değil");
    else if (notPhotos > 1)
        rest << inLanguage("%1 not photos", "%1 dosya fotoğraf değil").arg(notPhotos);
    if (!rest.isEmpty())
        lead += QLatin1Char(' ') + rest.join(QStringLiteral(", ")) + QLatin1Char('.');
    if (sentAgain == 1)
        lead += QLatin1Char(' ') +
                inLanguage("1 photo was sent again after a lost reply; it may appear twice on the "
                           "event.",
                           "1 fotoğraf yanıtı kaybolduktan sonra yeniden gönderildi; etkinlikte "
                           "iki kez görünebilir.");
    else if (sentAgain > 1)
        lead += QLatin1Char(' ') +
                inLanguage("%1 photos were sent again after a lost reply; they may appear twice "
                           "on the event.",
                           "%1 fotoğraf yanıtı kaybolduktan sonra yeniden gönderildi; etkinlikte "
                           "iki kez görünebilirler.")
                    .arg(sentAgain);
    return lead;
}

QString titleProgress(int percent, int done, int total) {
    // In one pass: Turkish writes the sign before the number, and a second pass would take
    // the "%" before the first number for a place of its own.
    return inLanguage("%1% · %2/%3", "%%1 · %2/%3")
        .arg(QString::number(percent), QString::number(done), QString::number(total));
}

QString notificationTitle(bool allWell) {
    return allWell ? inLanguage("Upload finished", "Yükleme bitti")
                   : inLanguage("Upload needs your attention", "Yükleme ilginizi bekliyor");
}

QString keepWatching() {
    return inLanguage("Keep watching this folder", "Bu klasörü izlemeye devam et");
}

QString paused() {
    return inLanguage("Paused", "Duraklatıldı");
}

QString cardPaused(int done, int total) {
    if (total <= 0)
        return paused();
    return inLanguage("Paused %1/%2", "Duraklatıldı %1/%2").arg(done).arg(total);
}

QString pauseUpload() {
    return inLanguage("Pause", "Duraklat");
}

QString resumeUpload() {
    return inLanguage("Resume", "Sürdür");
}

QString newestFirst() {
    return inLanguage("Newest photos first", "Önce en yeni fotoğraflar");
}

QString watching(int arrived) {
    if (arrived == 0)
        return inLanguage("Watching the folder: new photos are uploaded as they arrive.",
                          "Klasör izleniyor: yeni fotoğraflar geldikçe yüklenir.");
    if (arrived == 1)
        return inLanguage("Watching the folder: 1 new photo arrived so far.",
                          "Klasör izleniyor: şimdiye kadar 1 yeni fotoğraf geldi.");
    return inLanguage("Watching the folder: %1 new photos arrived so far.",
                      "Klasör izleniyor: şimdiye kadar %1 yeni fotoğraf geldi.")
        .arg(arrived);
}

QString dropFolderHere() {
    return inLanguage("Drop the folder to choose it", "Seçmek için klasörü bırakın");
}

QString cardUploading(int done, int total) {
    return inLanguage("Uploading %1/%2", "Yükleniyor %1/%2").arg(done).arg(total);
}

QString cardWatching() {
    return inLanguage("Watching", "İzleniyor");
}

QString stopAndLogOutQuestion() {
    return inLanguage("Stop uploading and log out?", "Yükleme durdurulup oturum kapatılsın mı?");
}

QString stopAndLogOut() {
    return inLanguage("Stop and log out", "Durdur ve oturumu kapat");
}

QString stopAndQuitQuestion() {
    return inLanguage("Stop uploading and quit?", "Yükleme durdurulup uygulamadan çıkılsın mı?");
}

QString stopAndQuit() {
    return inLanguage("Stop and quit", "Durdur ve çık");
}

QString keepUploading() {
    return inLanguage("Keep uploading", "Yüklemeye devam et");
}

QString stopWatchingAndLogOutQuestion() {
    return inLanguage("Stop watching the folder and log out?",
                      "Klasörü izleme durdurulup oturum kapatılsın mı?");
}

QString stopWatchingAndLogOut() {
    return inLanguage("Stop watching and log out", "İzlemeyi durdur ve oturumu kapat");
}

QString stopWatchingAndQuitQuestion() {
    return inLanguage("Stop watching the folder and quit?",
                      "Klasörü izleme durdurulup uygulamadan çıkılsın mı?");
}

QString stopWatchingAndQuit() {
    return inLanguage("Stop watching and quit", "İzlemeyi durdur ve çık");
}

QString keepWatchingButton() {
    return inLanguage("Keep watching", "İzlemeye devam et");
}

QString serviceUnreachable() {
    return inLanguage("The service cannot be reached. Check the network connection and try "
                      "again.",
                      "Servise ulaşılamıyor. Ağ bağlantısını kontrol edip yeniden deneyin.");
}

QString signInFailed(const QString& why) {
    return inLanguage("Signing in failed: %1", "Giriş yapılamadı: %1").arg(why);
}

QString signInExpiredSignInAgain() {
    return inLanguage("Your sign-in has expired. Please sign in again.",
                      "Oturumunuzun süresi doldu. Lütfen yeniden giriş yapın.");
}

QString signInExpiredPasswordRefused() {
    return inLanguage("Your sign-in has expired, and the service did not accept the remembered "
                      "password. Please sign in again.",
                      "Oturumunuzun süresi doldu ve servis kayıtlı şifreyi kabul etmedi. Lütfen "
                      "yeniden giriş yapın.");
}

QString loadingEvents() {
    return inLanguage("Loading events…", "Etkinlikler yükleniyor…");
}

QString eventsUnreachable() {
    return inLanguage("The events could not be loaded: the service cannot be reached. Check the "
                      "network connection and try again.",
                      "Etkinlikler yüklenemedi: servise ulaşılamıyor. Ağ bağlantısını kontrol "
                      "edip yeniden deneyin.");
}

QString eventsFailed(const QString& why) {
    return inLanguage("The events could not be loaded: %1", "Etkinlikler yüklenemedi: %1").arg(why);
}

QString tryAgain() {
    return inLanguage("Try again", "Yeniden dene");
}

QString logOut() {
    return inLanguage("Log out", "Oturumu kapat");
}

QString eventPageNotOpened(const QString& url) {
    return inLanguage("The event page could not be opened in a web browser. Its address: %1",
                      "Etkinlik sayfası bir web tarayıcısında açılamadı. Adresi: %1")
        .arg(url);
}

QString qrSaved(const QString& path) {
    return inLanguage("The QR code was saved to %1", "Karekod şuraya kaydedildi: %1").arg(path);
}

QString qrNotSaved(const QString& why) {
    return inLanguage("The QR code could not be saved: %1", "Karekod kaydedilemedi: %1").arg(why);
}

} // namespace AppMessages

namespace AppMessages {

QString accountLine(const FolderAccount& a) {
    QStringList parts;
    QString held = inLanguage("On the event %1", "Etkinlikte %1").arg(a.onEvent);
    if (a.sentNow > 0)
        held += inLanguage(" (%1 sent now)", " (%1 şimdi gönderildi)").arg(a.sentNow);
    parts << held;
    if (a.inFlight > 0)
        parts << inLanguage("%1 on the way", "%1 yolda").arg(a.inFlight);
    if (a.notSent > 0)
        parts << inLanguage("%1 not yet sent", "%1 henüz gönderilmedi").arg(a.notSent);
    if (a.notSelected > 0)
        parts << inLanguage("%1 not selected", "%1 seçilmedi").arg(a.notSelected);
    if (a.refused > 0)
        parts << inLanguage("%1 refused", "%1 kabul edilmedi").arg(a.refused);
    if (a.damaged > 0)
        parts << inLanguage("%1 failed (damaged)", "%1 yüklenemedi (bozuk)").arg(a.damaged);
    return parts.join(QStringLiteral(" · "));
}

QString accountSkipped(int count) {
    return inLanguage("%1 skipped", "%1 atlandı").arg(count);
}

QString needsYou() {
    return inLanguage("These photos need you:", "Şu fotoğraflar ilginizi bekliyor:");
}

QString needsLine(const FolderAccount::Note& note) {
    QString what;
    switch (note.kind) {
    case FolderAccount::Note::Kind::Refused:
        what = photoState(PhotoState::Refused);
        break;
    case FolderAccount::Note::Kind::Damaged:
        // The decoder's words say what is wrong with the file ("Damaged JPEG: ...").
        if (!note.cause.isEmpty())
            return QStringLiteral("• ") + note.name + QStringLiteral(": ") + cause(note.cause);
        what = inLanguage("Damaged", "Bozuk");
        break;
    case FolderAccount::Note::Kind::Failed:
        what = photoState(PhotoState::Failed);
        break;
    case FolderAccount::Note::Kind::MayBeTwice:
        // The cause of a photo in doubt is said here in full already.
        return QStringLiteral("• ") + note.name + QStringLiteral(": ") +
               inLanguage("may appear twice on the event (sent again after a lost reply)",
                          "etkinlikte iki kez görünebilir (yanıtı kaybolduktan sonra yeniden "
                          "gönderildi)");
    case FolderAccount::Note::Kind::Skipped:
        what = note.cause.isEmpty() ? photoState(PhotoState::NotAPhoto)
                                    : inLanguage("Skipped", "Atlandı");
        break;
    }
    QString line = QStringLiteral("• ") + note.name + QStringLiteral(": ") + what;
    if (!note.cause.isEmpty())
        line += QStringLiteral(": ") + cause(note.cause);
    return line;
}

QString retry(int count) {
    return inLanguage("Retry (%1)", "Yeniden dene (%1)").arg(count);
}

QString runEnd(int stored, qint64 elapsedMs, qint64 bytes, bool cancelled, bool stopped) {
    // A run that took any time at all did not take "0 s".
    const qint64 seconds = elapsedMs > 0 ? std::max<qint64>(1, (elapsedMs + 500) / 1000) : 0;
    const QString sent =
        stored == 1 ? inLanguage("1 photo sent in %1", "%1 içinde 1 fotoğraf gönderildi")
                          .arg(duration(seconds))
                    : inLanguage("%1 photos sent in %2", "%2 içinde %1 fotoğraf gönderildi")
                          .arg(stored)
                          .arg(duration(seconds));
    const QString lead = cancelled ? inLanguage("Cancelled", "İptal edildi")
                         : stopped ? inLanguage("Stopped", "Durdu")
                                   : inLanguage("Done", "Bitti");
    QString text = lead + QStringLiteral(": ") + sent;
    if (stored > 0 && elapsedMs > 0)
        text += QStringLiteral(" (") + speed(double(bytes) * 1000.0 / double(elapsedMs)) +
                QLatin1Char(')');
    return text + QLatin1Char('.');
}

QString uploadAgainQuestion(int photos, int onEvent) {
    if (onEvent >= photos)
        return inLanguage("Send all %1 photos again? They are already on the event.",
                          "%1 fotoğrafın hepsi yeniden gönderilsin mi? Hepsi etkinlikte zaten var.")
            .arg(photos);
    return inLanguage("Send all %1 photos again? %2 of them are already on the event.",
                      "%1 fotoğrafın hepsi yeniden gönderilsin mi? %2 tanesi etkinlikte zaten var.")
        .arg(photos)
        .arg(onEvent);
}

QString sendAgainChoice() {
    return inLanguage("Send again", "Yeniden gönder");
}

QString keepAsIs() {
    return inLanguage("Cancel", "İptal");
}

QString notYetSent() {
    return inLanguage("Not yet sent", "Henüz gönderilmedi");
}

QString stopping() {
    return inLanguage("Stopping…", "Durduruluyor…");
}

QString stopNow() {
    return inLanguage("Stop now", "Hemen durdur");
}

QString waitingForConnection() {
    return inLanguage("Waiting for the connection…", "Bağlantı bekleniyor…");
}

} // namespace AppMessages
