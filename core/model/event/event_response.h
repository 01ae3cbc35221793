#pragma once

#include "core/model/event/event.h"

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

// Reply of the event list call.
struct EventResponse {
    qint64 toplamKayitSayisi = 0;
    QList<Event> veri; // in the order of the reply; "Veri" must be an array (null fails)

    // Fails with FormatError naming the key.
    static EventResponse fromJson(const nlohmann::json& object);
};

// Decodes a reply text, requires an object and reads it.
EventResponse eventResponseFromJson(const QString& text);
