/*
 * Reads one permission object, in which the two integers are mandatory and the rest may be missing
 * or null. LoginResponse passes fromJson to objectArray, which calls it per element.
 */
#include "core/model/auth/yetki_list.h"

#include "core/model/json_record_reader.h"

YetkiList YetkiList::fromJson(const nlohmann::json& object) {
    const JsonRecordReader r("YetkiList", object);
    YetkiList record;
    record.kontrolNoktasiId = r.requiredInt("KontrolNoktasiId");
    record.kontrolNoktasiAdi = r.optionalText("KontrolNoktasiAdi");
    record.suid = r.requiredInt("Suid");
    record.basariDurumu = r.optionalBool("BasariDurumu");
    record.mesaj = r.optionalText("Mesaj");
    return record;
}
