#pragma once

#include <QString>
#include <nlohmann/json.hpp>

// Reply of the photo upload call; every key is required.
struct UploadResponse {
    bool basariDurumu = false;
    QString mesaj;
    qint64 kayitNo = 0;

    // Fails with FormatError naming the key.
    static UploadResponse fromJson(const nlohmann::json& object);

    friend bool operator==(const UploadResponse&, const UploadResponse&) = default;
};

// Decodes a reply text, requires an object and reads it.
UploadResponse uploadResponseFromJson(const QString& text);
