/*
 * Reads one event in a fixed order, so with several bad keys the first one read is the one
 * reported. EventResponse passes fromJson to objectArray for the elements of its list.
 */
#include "core/model/event/event.h"

#include "core/model/json_record_reader.h"

Event Event::fromJson(const nlohmann::json& object) {
    const JsonRecordReader r("Event", object);
    Event record;
    record.etkinlikId = r.requiredInt("EtkinlikId");
    record.etkinlikSahibiId = r.requiredInt("EtkinlikSahibiId");
    record.etkinlikBaslik = r.requiredText("EtkinlikBaslik");
    record.etkinlikBaslangicTarihi = r.requiredDateTime("EtkinlikBaslangicTarihi");
    record.etkinlikBitisTarihi = r.requiredDateTime("EtkinlikBitisTarihi");
    record.etkinlikDizini = r.requiredText("EtkinlikDizini");
    record.yuklenenResimSayisi = r.requiredInt("YuklenenResimSayisi");
    // Must be written as a real number: 5.0 is accepted, 5 fails.
    record.kredi = r.requiredReal("Kredi");
    record.karekod = r.requiredText("Karekod");
    record.adSoyad = r.requiredText("AdSoyad");
    return record;
}
