#include "core/model/photo/upload_response.h"

#include "core/model/json_record_reader.h"

UploadResponse UploadResponse::fromJson(const nlohmann::json& object) {
    const JsonRecordReader r("UploadResponse", object);
    UploadResponse record;
    record.basariDurumu = r.requiredBool("BasariDurumu");
    record.mesaj = r.requiredText("Mesaj");
    record.kayitNo = r.requiredInt("KayitNo");
    return record;
}

UploadResponse uploadResponseFromJson(const QString& text) {
    return UploadResponse::fromJson(JsonRecordReader::parseObject("UploadResponse", text));
}
