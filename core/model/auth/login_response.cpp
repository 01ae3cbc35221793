/*
 * Turns the sign-in reply into a record, key by key, through a JsonRecordReader. The text variant
 * parses first and passes the object on. The first key that fails throws, so no half-filled record
 * gets out.
 */
#include "core/model/auth/login_response.h"

#include "core/model/json_record_reader.h"

LoginResponse LoginResponse::fromJson(const nlohmann::json& object) {
    const JsonRecordReader r("LoginResponse", object);
    LoginResponse record;
    record.id = r.optionalInt("id");
    record.token = r.optionalText("Token");
    // Must be present, unlike the other keys of this object, which may be missing or null.
    record.sonGuncellenmeZamani = r.requiredDateTime("SonGuncellenmeZamani");
    record.kullaniciId = r.optionalInt("KullaniciId");
    record.adi = r.optionalText("Adi");
    record.soyadi = r.optionalText("Soyadi");
    record.sifre = r.optionalText("Sifre");
    record.ipAdres = r.optionalText("IpAdres");
    record.ePosta = r.optionalText("EPosta");
    record.adSoyad = r.optionalText("AdSoyad");
    record.cepTelefon = r.optionalText("CepTelefon");
    record.kullaniciTipiId = r.optionalInt("KullaniciTipiId");
    record.avatar = r.anyValue("Avatar");
    record.yetkiList = r.objectArray<YetkiList>("YetkiList", true, &YetkiList::fromJson);
    record.basariDurumu = r.optionalBool("BasariDurumu");
    record.mesaj = r.optionalText("Mesaj");
    return record;
}

LoginResponse loginResponseFromJson(const QString& text) {
    // The parsed object is a temporary that lives until fromJson returns, which matters because
    // the reader only refers to it.
    return LoginResponse::fromJson(JsonRecordReader::parseObject("LoginResponse", text));
}
