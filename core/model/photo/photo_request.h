#pragma once

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>

// Body of the photo upload call. "ResimByte" and "DosyaBase64" carry the same base64 text;
// both fields share one QByteArray (implicit sharing), so a photo's base64 text is held once.
// The base64 texts are ASCII (RFC 4648 alphabet with "=" padding, no line breaks).
struct PhotoRequest {
    qint64 etkinlikId = 0;
    QString dosyaAdi;
    qint64 fotografBoyutu = 0;
    QString uzanti;
    QByteArray resimByte;
    QString resimYolu;
    QByteArray dosyaBase64;

    // Fills both base64 fields from the one text without copying it.
    static PhotoRequest fromBase64(qint64 etkinlikId, QString dosyaAdi, qint64 fotografBoyutu,
                                   QString uzanti, QByteArray base64, QString resimYolu);

    // The seven keys in the order written. Copies the base64 texts into the JSON value, so
    // the upload body is built with photoRequestToJson instead.
    nlohmann::ordered_json toJson() const;
};

// The compact JSON text of toJson(), encoded as UTF-8 and built in one buffer of exactly the
// final size: each base64 text is copied once, into this body, which is then the only other
// copy of it while the request is sent.
QByteArray photoRequestToJson(const PhotoRequest& request);

// The same body built straight from the copy's bytes: the base64 text is written once into the
// body, at its place for "ResimByte", and copied to its place for "DosyaBase64", so the body
// (of its final size) and the copy are the only two holders of the photo at any moment. The
// base64 fields of `request` are ignored.
QByteArray photoRequestBodyFromCopy(const PhotoRequest& request, const QByteArray& copyBytes);
