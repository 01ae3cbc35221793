#include "support/raw_factory.h"

#include <QtEndian>
#include <algorithm>
#include <map>
#include <vector>

namespace raw_factory {

namespace {

enum Type : quint16 {
    kByte = 1,
    kAscii = 2,
    kShort = 3,
    kLong = 4,
    kRational = 5,
    kSRational = 10
};

// One directory's entries, written in tag order; values longer than four bytes go after it.
struct Ifd {
    struct Entry {
        quint16 type;
        quint32 count;
        QByteArray value; // little-endian, as stored
    };
    std::map<quint16, Entry> entries;

    void put(quint16 tag, quint16 type, quint32 count, QByteArray value) {
        entries[tag] = Entry{type, count, std::move(value)};
    }
    void shorts(quint16 tag, std::vector<quint16> values) {
        QByteArray v;
        for (quint16 s : values)
            v.append(char(s & 0xFF)).append(char(s >> 8));
        put(tag, kShort, quint32(values.size()), v);
    }
    void longs(quint16 tag, std::vector<quint32> values) {
        QByteArray v;
        for (quint32 l : values) {
            const quint32 le = qToLittleEndian(l);
            v.append(reinterpret_cast<const char*>(&le), 4);
        }
        put(tag, kLong, quint32(values.size()), v);
    }
    void bytes(quint16 tag, QByteArray values) {
        const quint32 n = quint32(values.size());
        put(tag, kByte, n, std::move(values));
    }
    void ascii(quint16 tag, const char* text) {
        QByteArray v(text);
        v.append('\0');
        const quint32 n = quint32(v.size());
        put(tag, kAscii, n, v);
    }
    void rationals(quint16 tag, quint16 type, std::vector<std::pair<qint32, qint32>> values) {
        QByteArray v;
        for (auto [num, den] : values) {
            const qint32 a = qToLittleEndian(num);
            const qint32 b = qToLittleEndian(den);
            v.append(reinterpret_cast<const char*>(&a), 4)
                .append(reinterpret_cast<const char*>(&b), 4);
        }
        put(tag, type, quint32(values.size()), v);
    }
    quint32 size() const {
        quint32 n = 2 + 12 * quint32(entries.size()) + 4;
        for (const auto& [tag, e] : entries)
            if (e.value.size() > 4)
                n += quint32(e.value.size() + (e.value.size() & 1));
        return n;
    }
    // The directory at `at` (its values right behind it); `next` is the next directory's offset.
    QByteArray write(quint32 at, quint32 next) const {
        QByteArray out;
        QByteArray extra;
        const quint32 extraAt = at + 2 + 12 * quint32(entries.size()) + 4;
        auto u16 = [&](quint16 v) { out.append(char(v & 0xFF)).append(char(v >> 8)); };
        auto u32 = [&](quint32 v) {
            const quint32 le = qToLittleEndian(v);
            out.append(reinterpret_cast<const char*>(&le), 4);
        };
        u16(quint16(entries.size()));
        for (const auto& [tag, e] : entries) {
            u16(tag);
            u16(e.type);
            u32(e.count);
            if (e.value.size() <= 4) {
                QByteArray v = e.value;
                v.resize(4, '\0');
                out.append(v);
            } else {
                u32(extraAt + quint32(extra.size()));
                extra.append(e.value);
                if (extra.size() & 1)
                    extra.append('\0');
            }
        }
        u32(next);
        return out + extra;
    }
};

QByteArray sensorData(const Dng& made) {
    QByteArray data(qsizetype(made.width) * made.height * 2, '\0');
    auto* p = reinterpret_cast<quint16*>(data.data());
    const auto level = [](double v) { return quint16(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5); };
    for (int y = 0; y < made.height; ++y) {
        for (int x = 0; x < made.width; ++x) {
            const QColor c = y < made.height / 8  ? QColor(255, 255, 255)
                             : x < made.width / 2 ? made.left
                                                  : made.right;
            // RGGB: red at even rows and columns, blue at odd ones, green between.
            double v = c.greenF();
            if (y % 2 == 0 && x % 2 == 0)
                v = c.redF();
            else if (y % 2 == 1 && x % 2 == 1)
                v = c.blueF();
            p[qsizetype(y) * made.width + x] = qToLittleEndian(level(v));
        }
    }
    return data;
}

QByteArray build(const Dng& made, quint32 declaredWidth, quint32 declaredHeight) {
    constexpr int kThumbWidth = 16;
    constexpr int kThumbHeight = 12;
    const QByteArray thumb(kThumbWidth * kThumbHeight * 3, char(128));
    const QByteArray sensor = sensorData(made);
    const bool hasPreview = !made.previewJpeg.isEmpty();

    Ifd ifd0;
    ifd0.longs(254, {1}); // a reduced-resolution image
    ifd0.longs(256, {kThumbWidth});
    ifd0.longs(257, {kThumbHeight});
    ifd0.shorts(258, {8, 8, 8});
    ifd0.shorts(259, {1});
    ifd0.shorts(262, {2}); // RGB
    ifd0.ascii(271, "Kestrova Test");
    ifd0.ascii(272, "Sensor One");
    ifd0.longs(273, {0}); // strip offsets, set below
    ifd0.shorts(274, {quint16(made.orientation)});
    ifd0.shorts(277, {3});
    ifd0.longs(278, {kThumbHeight});
    ifd0.longs(279, {quint32(thumb.size())});
    ifd0.shorts(284, {1});
    ifd0.longs(330, hasPreview ? std::vector<quint32>{0, 0} : std::vector<quint32>{0});
    ifd0.bytes(50706, QByteArray("\x01\x04\x00\x00", 4));
    ifd0.bytes(50707, QByteArray("\x01\x01\x00\x00", 4));
    ifd0.ascii(50708, "Kestrova Test Sensor One");
    // XYZ (D65) to camera: the camera sees linear sRGB.
    ifd0.rationals(50721, kSRational,
                   {{32406, 10000},
                    {-15372, 10000},
                    {-4986, 10000},
                    {-9689, 10000},
                    {18758, 10000},
                    {415, 10000},
                    {557, 10000},
                    {-2040, 10000},
                    {10570, 10000}});
    ifd0.shorts(50778, {21}); // D65
    ifd0.rationals(50728, kRational, {{1, 1}, {1, 1}, {1, 1}});

    Ifd raw;
    raw.longs(254, {0});
    raw.longs(256, {declaredWidth});
    raw.longs(257, {declaredHeight});
    raw.shorts(258, {16});
    raw.shorts(259, {1});
    raw.shorts(262, {32803}); // CFA
    raw.longs(273, {0});
    raw.shorts(277, {1});
    raw.longs(278, {declaredHeight});
    raw.longs(279, {quint32(sensor.size())});
    raw.shorts(284, {1});
    raw.shorts(33421, {2, 2});
    raw.bytes(33422, QByteArray("\x00\x01\x01\x02", 4));
    raw.shorts(50714, {0});
    raw.shorts(50717, {65535});

    Ifd preview;
    QSize previewSize;
    if (hasPreview) {
        previewSize = made.previewSize.isValid()
                          ? made.previewSize
                          : QImage::fromData(made.previewJpeg, "JPEG").size();
        preview.longs(254, {1});
        preview.longs(256, {quint32(previewSize.width())});
        preview.longs(257, {quint32(previewSize.height())});
        preview.shorts(258, {8, 8, 8});
        preview.shorts(259, {7}); // JPEG
        preview.shorts(262, {6}); // YCbCr
        preview.longs(273, {0});
        preview.shorts(277, {3});
        preview.longs(278, {quint32(previewSize.height())});
        preview.longs(279, {quint32(made.previewJpeg.size())});
        preview.shorts(284, {1});
    }

    // Layout: header, IFD0, the raw IFD, the preview IFD, then the thumbnail, the sensor data
    // and the preview. The sizes do not depend on the offsets, so one pass places everything.
    const quint32 ifd0At = 8;
    const quint32 rawAt = ifd0At + ifd0.size();
    const quint32 previewAt = rawAt + raw.size();
    const quint32 thumbAt = previewAt + (hasPreview ? preview.size() : 0);
    const quint32 sensorAt = thumbAt + quint32(thumb.size());
    const quint32 previewDataAt = sensorAt + quint32(sensor.size());
    ifd0.longs(273, {thumbAt});
    ifd0.longs(330,
               hasPreview ? std::vector<quint32>{rawAt, previewAt} : std::vector<quint32>{rawAt});
    raw.longs(273, {sensorAt});
    if (hasPreview)
        preview.longs(273, {previewDataAt});

    QByteArray file("II\x2a\x00", 4);
    const quint32 le = qToLittleEndian(ifd0At);
    file.append(reinterpret_cast<const char*>(&le), 4);
    file.append(ifd0.write(ifd0At, 0));
    file.append(raw.write(rawAt, 0));
    if (hasPreview)
        file.append(preview.write(previewAt, 0));
    file.append(thumb);
    file.append(sensor);
    if (hasPreview)
        file.append(made.previewJpeg);
    return file;
}

} // namespace

QByteArray dng(const Dng& made) {
    return build(made, quint32(made.width), quint32(made.height));
}

QByteArray dngDeclaringSensor(const Dng& made, quint32 width, quint32 height) {
    return build(made, width, height);
}

} // namespace raw_factory
