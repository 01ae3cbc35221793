/*
 * Reads the event list reply: the text is parsed to an object, then the count is read and the
 * array's elements go through Event::fromJson. One bad event fails the whole reply.
 */
#include "core/model/event/event_response.h"

#include "core/model/json_record_reader.h"

EventResponse EventResponse::fromJson(const nlohmann::json& object) {
    const JsonRecordReader r("EventResponse", object);
    EventResponse record;
    record.toplamKayitSayisi = r.requiredInt("ToplamKayitSayisi");
    record.veri = r.objectArray<Event>("Veri", false, &Event::fromJson);
    return record;
}

EventResponse eventResponseFromJson(const QString& text) {
    return EventResponse::fromJson(JsonRecordReader::parseObject("EventResponse", text));
}
