#!/usr/bin/env bash
# Builds the libFuzzer targets of the photo parsers, the wire records and the HTTP replies with clang in
# build/fuzz and runs each for a few seconds from a small seed corpus. Exits non-zero when a
# target finds a crash, leak or hang. KESTROVA_FUZZ_SECONDS sets the time per target (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/fuzz
SECONDS_EACH=${KESTROVA_FUZZ_SECONDS:-10}
TARGETS=(fuzz_photo_exif fuzz_photo_psd fuzz_photo_sniff fuzz_photo_decode fuzz_photo_selection fuzz_records fuzz_http_reply)

CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTROVA_FUZZ=ON -DKESTROVA_BUILD_TESTS=OFF -DKESTROVA_BUILD_BENCH=OFF -DKESTROVA_BUILD_SERVICE=OFF \
  -DKESTROVA_SANITIZE=OFF >/dev/null
cmake --build "$BUILD" --target "${TARGETS[@]}" -j"$(nproc)"

# Seeds: one well-formed input of each kind, written fresh each run.
SEEDS=$BUILD/seeds
rm -rf "$SEEDS"
mkdir -p "$SEEDS"/{exif,psd,sniff,decode,selection,records,http_reply}
python3 - "$SEEDS" <<'PY'
import struct, sys, zlib, os
seeds = sys.argv[1]
def put(kind, name, data):
    open(os.path.join(seeds, kind, name), 'wb').write(data)
for order, fmt in ((b'II', '<'), (b'MM', '>')):
    tiff = order + struct.pack(fmt + 'HI', 42, 8) + struct.pack(fmt + 'H', 1) \
        + struct.pack(fmt + 'HHIHH', 274, 3, 1, 6, 0) + struct.pack(fmt + 'I', 0)
    put('exif', order.decode(), b'Exif\0\0' + tiff)
def psd(mode, channels, depth, rle, w=5, h=3):
    head = b'8BPS' + struct.pack('>H', 1) + b'\0' * 6 + struct.pack('>HIIHH', channels, h, w, depth, mode)
    head += struct.pack('>III', 0, 0, 0) + struct.pack('>H', 1 if rle else 0)
    row = bytes(range(w * depth // 8))
    if rle:
        packed = bytes([len(row) - 1]) + row
        return head + struct.pack('>H', len(packed)) * (channels * h) + packed * (channels * h)
    return head + row * (channels * h)
put('psd', 'rgb_rle', psd(3, 3, 8, True))
put('psd', 'grey_raw', psd(1, 1, 8, False))
put('psd', 'cmyk16', psd(4, 4, 16, True))
def png(w, h):
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
    raw = b''.join(b'\0' + b'\x80\x40\x20' * w for _ in range(h))
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) \
        + chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')
tga = bytes([0, 0, 2]) + b'\0' * 9 + struct.pack('<HH', 4, 2) + bytes([24, 0x20]) + b'\x10\x20\x30' * 8
bmp_pixels = b'\x10\x20\x30' * 2 + b'\0\0'
bmp = b'BM' + struct.pack('<IHHI', 54 + len(bmp_pixels) * 2, 0, 0, 54) \
    + struct.pack('<IiiHHIIiiII', 40, 2, 2, 1, 24, 0, 0, 0, 0, 0, 0) + bmp_pixels * 2
put('records', 'events', b'{"ToplamKayitSayisi":1,"Veri":[{"EtkinlikId":4,"EtkinlikSahibiId":1,"EtkinlikBaslik":"Yaz D\xc3\xbc\xc4\x9f\xc3\xbcn\xc3\xbc","EtkinlikBaslangicTarihi":"2026-06-01T18:00:00","EtkinlikBitisTarihi":"2026-06-02 02:00:00.1234567+03:00","EtkinlikDizini":"e/4","YuklenenResimSayisi":0,"Kredi":1.5e1,"Karekod":"https://example.invalid/e/4","AdSoyad":"A"}]}')
put('records', 'login', b'{"Token":"t","BasariDurumu":true,"SonGuncellenmeZamani":"2026-12-16T10:00:00Z","YetkiList":[{"KontrolNoktasiId":1,"Suid":2}]}')
# Culling marks: the first byte picks an XMP packet (0), an EXIF block (1) or a photo file (2).
xmp = (b'<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
       b'<rdf:Description rdf:about="" xmlns:xmp="http://ns.adobe.com/xap/1.0/" '
       b'xmlns:xmpDM="http://ns.adobe.com/xmp/1.0/DynamicMedia/" xmp:Rating="3" xmp:Label="Red" '
       b'xmpDM:pick="1"/></rdf:RDF></x:xmpmeta>')
put('selection', 'packet', b'\0' + xmp)
# The other shapes the quick reader takes: elements, another prefix for a known namespace,
# arrays, structures, fields as attributes, two Descriptions.
shapes = (b'<?xpacket begin="\xef\xbb\xbf" id="W5M0MpCehiHzreSzNTczkc9d"?>\n<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="t">'
          b'<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">'
          b'<rdf:Description rdf:about="" xmlns:xap="http://ns.adobe.com/xap/1.0/" xmlns:dc="http://purl.org/dc/elements/1.1/" '
          b'xmlns:photomechanic="http://ns.camerabits.com/photomechanic/1.0/" photomechanic:Tagged="True">'
          b'<xap:Rating>4</xap:Rating><dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:li></rdf:Bag></dc:subject>'
          b'<dc:title><rdf:Alt><rdf:li xml:lang="x-default">T</rdf:li></rdf:Alt></dc:title></rdf:Description>'
          b'<rdf:Description rdf:about="" xmlns:xmpMM="http://ns.adobe.com/xap/1.0/mm/" '
          b'xmlns:stEvt="http://ns.adobe.com/xap/1.0/sType/ResourceEvent#" xmlns:stRef="http://ns.adobe.com/xap/1.0/sType/ResourceRef#" '
          b'xmlns:digiKam="http://www.digikam.org/ns/1.0/"><digiKam:PickLabel>3</digiKam:PickLabel>'
          b'<xmpMM:History><rdf:Seq><rdf:li stEvt:action="saved" stEvt:when="2026-06-01"/>'
          b'<rdf:li rdf:parseType="Resource"><stEvt:action>derived</stEvt:action></rdf:li></rdf:Seq></xmpMM:History>'
          b'<xmpMM:DerivedFrom stRef:documentID="x"/><xmpMM:Ingredients rdf:parseType="Resource"><stRef:filePath>p</stRef:filePath>'
          b'</xmpMM:Ingredients></rdf:Description></rdf:RDF></x:xmpmeta>\n<?xpacket end="w"?>')
put('selection', 'shapes', b'\0' + shapes)
put('selection', 'exif', b'\1' + b'II*\0\x08\0\0\0\x01\0\x46\x47\x03\0\x01\0\0\0\x04\0\0\0\0\0\0\0')
app1 = b'http://ns.adobe.com/xap/1.0/\0' + xmp
put('selection', 'photo', b'\2' + b'\xFF\xE1' + struct.pack('>H', len(app1) + 2) + app1 + b'\xFF\xDA\0\x02')
put('records', 'upload', b'{"BasariDurumu":false,"Mesaj":"x","KayitNo":0}')
put('records', 'date', b'+012026-12-16T10:00:00,5Z')
# HTTP replies: the first byte picks the method (odd: HEAD) and the slicing.
put('http_reply', 'length', b'\x04HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: keep-alive\r\n\r\n{"Mesaj":""}')
put('http_reply', 'chunked', b'\x08HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\nHTTP')
put('http_reply', 'close', b'\x02HTTP/1.0 503 Service Unavailable\r\nRetry-After: 99999999999999999\r\n\r\nbusy')
put('http_reply', 'head', b'\x01HTTP/1.1 200 OK\r\nContent-Length: 4000\r\nContent-Length: 4000\r\n\r\n')
for name, data in (('png', png(3, 2)), ('tga', tga), ('bmp', bmp), ('psd', psd(3, 3, 8, True))):
    put('sniff', name, data)
    put('decode', name, data)
PY
# A real JPEG with EXIF for the decoder, when ImageMagick is there to make one.
if command -v convert >/dev/null; then
  convert -size 24x16 gradient:red-blue -quality 80 "$SEEDS/decode/a.jpg" 2>/dev/null || true
fi

status=0
for target in "${TARGETS[@]}"; do
  kind=${target#fuzz_photo_}
  kind=${kind#fuzz_}
  corpus=$BUILD/corpus/$kind
  mkdir -p "$corpus"
  echo "== $target (${SECONDS_EACH}s)"
  # A fixed seed keeps the smoke run repeatable; longer hunts set KESTROVA_FUZZ_SEED=0 (random).
  if ! "$BUILD/bin/$target" -seed="${KESTROVA_FUZZ_SEED:-1}" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=0 -artifact_prefix="$BUILD/crash-$kind-" "$corpus" "$SEEDS/$kind" \
       >"$BUILD/$kind.log" 2>&1; then
    echo "!! $target failed; see $BUILD/$kind.log"
    tail -30 "$BUILD/$kind.log"
    status=1
  fi
done
exit $status
