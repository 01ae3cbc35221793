// Feeds arbitrary text to every reply reader and to the date-time reader. A reader may only
// produce a record or a FormatError; anything else (a crash, another exception, a sanitizer
// report) is a finding. A parsed date-time must also survive its conversions.

#include "core/errors.h"
#include "core/model/auth/login_response.h"
#include "core/model/date_time.h"
#include "core/model/event/event_response.h"
#include "core/model/photo/photo_request.h"
#include "core/model/photo/upload_response.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        loginResponseFromJson(text);
    } catch (const FormatError&) {
    }
    try {
        eventResponseFromJson(text);
    } catch (const FormatError&) {
    }
    try {
        uploadResponseFromJson(text);
    } catch (const FormatError&) {
    }
    if (const auto parsed = DateTime::tryParse(text)) {
        if (parsed->month < 1 || parsed->month > 12 || parsed->day < 1 || parsed->day > 31 ||
            parsed->hour > 23 || parsed->minute > 59 || parsed->second > 59 ||
            parsed->microsecond > 999999) {
            std::abort();
        }
        (void)parsed->toEpochMicroseconds();
        (void)parsed->toQDateTime();
    }
    // The hand-built upload body must stay byte-equal to the general JSON writer's.
    PhotoRequest request;
    request.dosyaAdi = text;
    request.resimByte = QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)).toBase64();
    request.dosyaBase64 = request.resimByte;
    if (photoRequestToJson(request) != QByteArray::fromStdString(request.toJson().dump())) {
        std::abort();
    }
    return 0;
}
