#include "core/photo/jpeg_codec.h"

#include "core/errors.h"
#include "core/photo/colour_profile.h"
#include "core/photo/exif_reader.h"
#include "core/photo/pixel_convert.h"
#include "core/photo/prepared_size.h"

#include <QIODevice>
#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jerror.h>
#include <jpeglib.h>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

// Progressive files with thousands of tiny scans are a known way to make a decoder spin.
constexpr int kMaxScans = 500;
// Bounds libjpeg's own buffers (progressive coefficients of a huge photo).
constexpr long kMaxDecoderMemory = 512L * 1024 * 1024;
constexpr qint64 kChunkBytes = 64 * 1024;

// libjpeg reports errors by calling error_exit, which must not return; ours jumps back to
// the setjmp of the call that is under way. `armed` is true only while such a call runs, so
// an error outside one stops the program instead of jumping through a stale buffer.
struct ErrorManager {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool armed;
    char message[JMSG_LENGTH_MAX + 64];
};

[[noreturn]] void failJump(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    if (!err->armed)
        std::abort();
    err->armed = false;
    std::longjmp(err->jump, 1);
}

// Warnings about oddities that every viewer shows past and that leave the pixels alone: stray
// bytes between segments, SOS fields of a sequential scan that an encoder left non-zero, an
// unexpected JFIF version or Adobe transform, a broken ICC chunk (the profile is then
// ignored). Everything else, a file cut short included, is damage.
bool harmlessWarning(int code) {
    switch (code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
        return true;
    default:
        return false;
    }
}

void onErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    failJump(cinfo);
}

void onEmitMessage(j_common_ptr cinfo, int level) {
    if (level >= 0)
        return; // trace messages
    if (harmlessWarning(cinfo->err->msg_code))
        return;
    auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    failJump(cinfo);
}

void onOutputMessage(j_common_ptr) {}

void onProgress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
        std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxScans);
        failJump(cinfo);
    }
}

void initErrors(ErrorManager& err) {
    jpeg_std_error(&err.pub);
    err.pub.error_exit = onErrorExit;
    err.pub.emit_message = onEmitMessage;
    err.pub.output_message = onOutputMessage;
    err.armed = false;
    err.message[0] = 0;
}

struct FeedSource {
    jpeg_source_mgr pub;
    const QByteArray* head;
    QIODevice* device;
    bool headServed;
    char* chunk;
    JOCTET fakeEoi[2];
};

void feedInit(j_decompress_ptr) {}

boolean feedFill(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<FeedSource*>(cinfo->src);
    if (!src->headServed) {
        src->headServed = true;
        if (!src->head->isEmpty()) {
            src->pub.next_input_byte = reinterpret_cast<const JOCTET*>(src->head->constData());
            src->pub.bytes_in_buffer = size_t(src->head->size());
            return TRUE;
        }
    }
    if (src->device) {
        const qint64 n = src->device->read(src->chunk, kChunkBytes);
        if (n > 0) {
            src->pub.next_input_byte = reinterpret_cast<const JOCTET*>(src->chunk);
            src->pub.bytes_in_buffer = size_t(n);
            return TRUE;
        }
    }
    // The file ended early. The warning is turned into an error by onEmitMessage; should it
    // ever return, a fake EOI keeps libjpeg from reading further.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->fakeEoi[0] = 0xFF;
    src->fakeEoi[1] = JPEG_EOI;
    src->pub.next_input_byte = src->fakeEoi;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
}

void feedSkip(j_decompress_ptr cinfo, long count) {
    auto* src = reinterpret_cast<FeedSource*>(cinfo->src);
    while (count > long(src->pub.bytes_in_buffer)) {
        count -= long(src->pub.bytes_in_buffer);
        (*src->pub.fill_input_buffer)(cinfo);
    }
    if (count > 0) {
        src->pub.next_input_byte += count;
        src->pub.bytes_in_buffer -= size_t(count);
    }
}

void feedTerm(j_decompress_ptr) {}

// What the decoder keeps of the segments it passes. libjpeg's own saving keeps every segment
// of a kind whole, so a file of junk APP2 segments would take its size in memory (twice with
// two workers); here the first EXIF block is kept (one segment, at most 64 KiB) and the ICC
// chunks up to kMaxIccProfileBytes in all and kMaxIccChunks in number. Past either bound no
// chunk is kept: the photo is prepared as one without a profile, as a profile that big
// would be refused anyway.
constexpr size_t kMaxIccChunks = 255; // the chunk count is one byte
constexpr unsigned kIccHeader = 14;   // "ICC_PROFILE\0", sequence number, count

struct SavedMarkers {
    std::vector<JOCTET> exif;
    std::vector<std::vector<JOCTET>> icc; // whole payloads, header included
    size_t iccBytes = 0;                  // profile bytes, headers not counted
    bool iccOverBound = false;
};

JOCTET nextByte(j_decompress_ptr cinfo) {
    jpeg_source_mgr* src = cinfo->src;
    // Our sources never suspend: at the end of the file they raise libjpeg's error.
    if (src->bytes_in_buffer == 0)
        (*src->fill_input_buffer)(cinfo);
    --src->bytes_in_buffer;
    return *src->next_input_byte++;
}

void readBytes(j_decompress_ptr cinfo, JOCTET* out, size_t count) {
    jpeg_source_mgr* src = cinfo->src;
    while (count > 0) {
        if (src->bytes_in_buffer == 0)
            (*src->fill_input_buffer)(cinfo);
        const size_t n = std::min(count, src->bytes_in_buffer);
        std::memcpy(out, src->next_input_byte, n);
        src->next_input_byte += n;
        src->bytes_in_buffer -= n;
        out += n;
        count -= n;
    }
}

// A new buffer of `size` bytes at the end of `list`, or false when memory ran out. No C++
// exception may pass through libjpeg, and the buffer belongs to the decoder's state so that a
// jump out of libjpeg leaks nothing.
bool appendBuffer(std::vector<std::vector<JOCTET>>& list, size_t size) {
    try {
        list.emplace_back(size);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// libjpeg's marker processor for APP1 and APP2, with the bounds above. The segment's first
// bytes tell whether it is kept; the rest is read into the kept buffer or skipped.
boolean keepBoundedMarker(j_decompress_ptr cinfo) {
    auto* saved = static_cast<SavedMarkers*>(cinfo->client_data);
    const int marker = cinfo->unread_marker;
    size_t length = size_t(nextByte(cinfo)) << 8;
    length |= nextByte(cinfo);
    if (length <= 2)
        return TRUE; // no payload (a bogus length is passed over, as libjpeg does)
    length -= 2;
    JOCTET head[kIccHeader] = {};
    const size_t headLength = std::min<size_t>(length, kIccHeader);
    readBytes(cinfo, head, headLength);
    std::vector<JOCTET>* keep = nullptr;
    if (marker == JPEG_APP0 + 1) {
        if (saved->exif.empty() && length >= 6 && std::memcmp(head, "Exif\0\0", 6) == 0) {
            bool allocated = true;
            try {
                saved->exif.resize(length);
            } catch (const std::bad_alloc&) {
                allocated = false;
            }
            if (!allocated)
                ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
            keep = &saved->exif;
        }
    } else if (length >= kIccHeader && std::memcmp(head, "ICC_PROFILE\0", 12) == 0 &&
               !saved->iccOverBound) {
        const size_t profileBytes = length - kIccHeader;
        if (saved->icc.size() >= kMaxIccChunks ||
            saved->iccBytes + profileBytes > size_t(kMaxIccProfileBytes)) {
            saved->iccOverBound = true;
            std::vector<std::vector<JOCTET>>().swap(saved->icc);
            saved->iccBytes = 0;
        } else {
            if (!appendBuffer(saved->icc, length))
                ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 2);
            saved->iccBytes += profileBytes;
            keep = &saved->icc.back();
        }
    }
    if (!keep) {
        if (length > headLength)
            (*cinfo->src->skip_input_data)(cinfo, long(length - headLength));
        return TRUE;
    }
    std::memcpy(keep->data(), head, headLength);
    readBytes(cinfo, keep->data() + headLength, length - headLength);
    return TRUE;
}

// One decompressor with our error handling and input. Constructing it calls no libjpeg
// function; the owner calls setjmp on `err.jump` first and then open(), so even an error of
// jpeg_create_decompress comes back to an armed jump. The destructor frees everything
// (jpeg_destroy on a value-initialised struct is a no-op).
struct Decompressor {
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    FeedSource src{};
    jpeg_progress_mgr progress{};
    std::vector<char> chunk;
    JpegInput input;
    SavedMarkers saved;

    explicit Decompressor(JpegInput in) : chunk(size_t(kChunkBytes)), input(std::move(in)) {
        initErrors(err);
        cinfo.err = &err.pub;
    }
    ~Decompressor() { jpeg_destroy_decompress(&cinfo); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;

    // Inside the caller's setjmp: creates the decompressor and reads the header, keeping the
    // EXIF block for the orientation and the ICC chunks for the colour profile (bounded, see
    // SavedMarkers).
    void open() {
        err.armed = true;
        jpeg_create_decompress(&cinfo);
        cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
        progress.progress_monitor = onProgress;
        cinfo.progress = &progress;
        src.pub.init_source = feedInit;
        src.pub.fill_input_buffer = feedFill;
        src.pub.skip_input_data = feedSkip;
        src.pub.resync_to_restart = jpeg_resync_to_restart;
        src.pub.term_source = feedTerm;
        src.head = &input.head;
        src.device = input.device;
        src.headServed = false;
        src.chunk = chunk.data();
        cinfo.src = &src.pub;
        cinfo.client_data = &saved;
        jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 1, keepBoundedMarker);
        jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 2, keepBoundedMarker);
        jpeg_read_header(&cinfo, TRUE);
    }

    [[noreturn]] void throwFailure() const {
        throw FormatError(
            QStringLiteral("Damaged JPEG: %1").arg(QString::fromLocal8Bit(err.message)));
    }

    bool isCmyk() const {
        return cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    }
    bool invertedCmyk() const { return cinfo.saw_Adobe_marker; }

    ColourSamples samples() const {
        if (isCmyk())
            return invertedCmyk() ? ColourSamples::cmykInverted : ColourSamples::cmyk;
        return cinfo.jpeg_color_space == JCS_GRAYSCALE ? ColourSamples::grey : ColourSamples::rgb;
    }

    // The ICC profile of the APP2 chunks ("ICC_PROFILE\0", sequence number, count, data),
    // empty when there is none or its chunks do not fit together. Read from the saved
    // markers without libjpeg, so a broken profile is never a broken photo.
    QByteArray iccProfile() const {
        std::vector<const std::vector<JOCTET>*> chunks;
        for (const std::vector<JOCTET>& m : saved.icc) {
            const unsigned count = m[13];
            const unsigned sequence = m[12];
            if (count == 0 || sequence == 0 || sequence > count ||
                (!chunks.empty() && chunks.size() != count))
                return {};
            if (chunks.empty())
                chunks.assign(count, nullptr);
            if (chunks[sequence - 1])
                return {};
            chunks[sequence - 1] = &m;
        }
        QByteArray profile;
        for (const std::vector<JOCTET>* m : chunks) {
            if (!m)
                return {};
            profile.append(reinterpret_cast<const char*>(m->data() + kIccHeader),
                           qsizetype(m->size() - kIccHeader));
        }
        return profile;
    }
};

// An EXIF block that cannot be read leaves the photo as stored: viewers show it that way.
int orientationOf(const Decompressor& d) {
    if (d.saved.exif.empty())
        return 1;
    try {
        return readExifOrientation(d.saved.exif.data(), d.saved.exif.size());
    } catch (const FormatError&) {
        return 1;
    }
}

void checkDimensions(const jpeg_decompress_struct& cinfo) {
    if (std::uint64_t(cinfo.image_width) * cinfo.image_height > kMaxPhotoPixels)
        throw FormatError(QStringLiteral("Photo too large: %1 x %2 pixels")
                              .arg(cinfo.image_width)
                              .arg(cinfo.image_height));
}

void cmykRowToRgb(const JSAMPLE* cmyk, std::uint8_t* out, int width, int outStride, bool inverted) {
    for (int x = 0; x < width; ++x, cmyk += 4, out += outStride) {
        out[0] = pixel_convert::fromCmyk(cmyk[0], cmyk[3], inverted);
        out[1] = pixel_convert::fromCmyk(cmyk[1], cmyk[3], inverted);
        out[2] = pixel_convert::fromCmyk(cmyk[2], cmyk[3], inverted);
        if (outStride == 4)
            out[3] = 255;
    }
}

// One axis of the box grid seen in stored order. A bin is a run of stored pixels that one or
// more consecutive output pixels average over (several when enlarging).
struct StoredAxis {
    struct Bin {
        int begin, end, outFirst, outLast;
    };
    std::vector<Bin> bins;
    int maxLength = 1;
};

StoredAxis makeStoredAxis(int length, int newLength, bool reversed) {
    StoredAxis axis;
    const std::vector<BoxSpan> spans = boxSpans(length, newLength);
    for (int o = 0; o < newLength; ++o) {
        const auto& s = spans[size_t(o)];
        if (!axis.bins.empty() && axis.bins.back().begin == s.begin &&
            axis.bins.back().end == s.end)
            axis.bins.back().outLast = o;
        else
            axis.bins.push_back({s.begin, s.end, o, o});
        axis.maxLength = std::max(axis.maxLength, s.end - s.begin);
    }
    if (reversed) {
        for (auto& b : axis.bins) {
            const int begin = length - b.end;
            b.end = length - b.begin;
            b.begin = begin;
        }
        std::reverse(axis.bins.begin(), axis.bins.end());
    }
    return axis;
}

// floor(s / n) by multiplication; exact while s * n < 2^32, which the caller guarantees.
struct Reciprocals {
    std::vector<std::uint64_t> magic;
    bool exact = true;
    void prepare(std::uint64_t maxN) {
        exact = 255 * maxN * maxN < (std::uint64_t(1) << 32);
        if (exact) {
            magic.resize(size_t(maxN) + 1);
            for (std::uint64_t n = 1; n <= maxN; ++n)
                magic[size_t(n)] = ((std::uint64_t(1) << 32) + n - 1) / n;
        }
    }
    std::uint32_t divide(std::uint32_t s, std::uint32_t n) const {
        return exact ? std::uint32_t((std::uint64_t(s) * magic[n]) >> 32) : s / n;
    }
};

// Sums `count` rows of samples into the column sums, or into fresh sums when `Fresh` (the
// first rows of a band: the sums are written, not read). Summing a band's rows together reads
// and writes the sums once a band instead of once a row; the hot loop of the preparation.
template <bool Fresh>
void addRowsToSums(std::uint32_t* sums, const std::uint8_t* const* rows, int count, int n) {
    for (int i = 0; i < n; ++i) {
        std::uint32_t total = Fresh ? 0 : sums[i];
        for (int r = 0; r < count; ++r)
            total += rows[r][i];
        sums[i] = total;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same in 16 bits with AVX2, where the processor has it: twice the samples an
// instruction.
template <bool Fresh>
__attribute__((target("avx2"))) void
addRowsToSumsAvx2(std::uint16_t* sums, const std::uint8_t* const* rows, int count, int n) {
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256i* lo = reinterpret_cast<__m256i*>(sums + i);
        __m256i* hi = reinterpret_cast<__m256i*>(sums + i + 16);
        __m256i totalLo = Fresh ? _mm256_setzero_si256() : _mm256_loadu_si256(lo);
        __m256i totalHi = Fresh ? _mm256_setzero_si256() : _mm256_loadu_si256(hi);
        for (int r = 0; r < count; ++r) {
            const std::uint8_t* row = rows[r] + i;
            totalLo = _mm256_add_epi16(totalLo, _mm256_cvtepu8_epi16(_mm_loadu_si128(
                                                    reinterpret_cast<const __m128i*>(row))));
            totalHi = _mm256_add_epi16(totalHi, _mm256_cvtepu8_epi16(_mm_loadu_si128(
                                                    reinterpret_cast<const __m128i*>(row + 16))));
        }
        _mm256_storeu_si256(lo, totalLo);
        _mm256_storeu_si256(hi, totalHi);
    }
    for (; i < n; ++i) {
        std::uint16_t total = Fresh ? 0 : sums[i];
        for (int r = 0; r < count; ++r)
            total = std::uint16_t(total + rows[r][i]);
        sums[i] = total;
    }
}

// Static initialisers may run before libgcc's own has filled in what the processor has.
const bool kHaveAvx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

template <bool Fresh>
void addRowsToSums(std::uint16_t* sums, const std::uint8_t* const* rows, int count, int n) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (kHaveAvx2) {
        addRowsToSumsAvx2<Fresh>(sums, rows, count, n);
        return;
    }
#endif
    int i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        __m128i* lo = reinterpret_cast<__m128i*>(sums + i);
        __m128i* hi = reinterpret_cast<__m128i*>(sums + i + 8);
        __m128i totalLo = Fresh ? zero : _mm_loadu_si128(lo);
        __m128i totalHi = Fresh ? zero : _mm_loadu_si128(hi);
        for (int r = 0; r < count; ++r) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + i));
            totalLo = _mm_add_epi16(totalLo, _mm_unpacklo_epi8(bytes, zero));
            totalHi = _mm_add_epi16(totalHi, _mm_unpackhi_epi8(bytes, zero));
        }
        _mm_storeu_si128(lo, totalLo);
        _mm_storeu_si128(hi, totalHi);
    }
#endif
    for (; i < n; ++i) {
        std::uint16_t total = Fresh ? 0 : sums[i];
        for (int r = 0; r < count; ++r)
            total = std::uint16_t(total + rows[r][i]);
        sums[i] = total;
    }
}

// floor(t / n) for every t up to a bound, as (t * multiplier) >> (16 + shift) in 16 bits: a
// multiplication a lane where the vector units have no division. Found by trying the shifts
// and checking every t, so any divisor it gives is exact.
struct Divisor16 {
    enum class State : std::uint8_t { unknown, found, none };
    State state = State::unknown;
    std::uint16_t multiplier = 0;
    std::uint8_t shift = 0;

    std::uint32_t divide(std::uint32_t t) const { return (t * multiplier) >> (16 + shift); }
    static Divisor16 find(std::uint32_t n, std::uint32_t largest) {
        for (std::uint32_t shift = 0; shift < 16; ++shift) {
            const std::uint64_t multiplier = ((std::uint64_t(1) << (16 + shift)) + n - 1) / n;
            if (multiplier > 0xFFFF)
                break;
            Divisor16 d{State::found, std::uint16_t(multiplier), std::uint8_t(shift)};
            bool exact = true;
            for (std::uint32_t t = 0; exact && t <= largest; ++t)
                exact = d.divide(t) == t / n;
            if (exact)
                return d;
        }
        return Divisor16{State::none, 0, 0};
    }
};

// Box averages of `Width` column sums, at every sample from `i` to `count`: the sum
// s(i) + s(i + Channels) + ... divided by the box's pixel count, as bytes.
template <int Width, int Channels>
void quotientsAcross(const std::uint16_t* sums, int i, int count, Divisor16 d, std::uint8_t* q) {
    for (; i < count; ++i) {
        std::uint32_t total = sums[i];
        for (int k = 1; k < Width; ++k)
            total += sums[i + k * Channels];
        q[i] = std::uint8_t(d.divide(total));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
template <int Width, int Channels>
__attribute__((target("avx2"))) void quotientsAcrossAvx2(const std::uint16_t* sums, int count,
                                                         Divisor16 d, std::uint8_t* q) {
    const __m256i multiplier = _mm256_set1_epi16(short(d.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(d.shift);
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        __m256i total = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + i));
        for (int k = 1; k < Width; ++k)
            total = _mm256_add_epi16(total, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
                                                sums + i + k * Channels)));
        const __m256i quotient = _mm256_srl_epi16(_mm256_mulhi_epu16(total, multiplier), shift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + i),
                         _mm_packus_epi16(_mm256_castsi256_si128(quotient),
                                          _mm256_extracti128_si256(quotient, 1)));
    }
    quotientsAcross<Width, Channels>(sums, i, count, d, q);
}
#endif

template <int Width, int Channels>
void quotientsAcross(const std::uint16_t* sums, int count, Divisor16 d, std::uint8_t* q) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (kHaveAvx2) {
        quotientsAcrossAvx2<Width, Channels>(sums, count, d, q);
        return;
    }
#endif
    int i = 0;
#if defined(__SSE2__)
    const __m128i multiplier = _mm_set1_epi16(short(d.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(d.shift);
    for (; i + 8 <= count; i += 8) {
        __m128i total = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i));
        for (int k = 1; k < Width; ++k)
            total = _mm_add_epi16(
                total, _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i + k * Channels)));
        const __m128i quotient = _mm_srl_epi16(_mm_mulhi_epu16(total, multiplier), shift);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(q + i), _mm_packus_epi16(quotient, quotient));
    }
#endif
    quotientsAcross<Width, Channels>(sums, i, count, d, q);
}

// Everything the streaming decode allocates lives here, created before setjmp: a longjmp
// out of libjpeg must not skip a destructor.
struct StreamBuffers {
    StoredAxis rows;
    StoredAxis cols;
    std::vector<std::uint8_t> raw;
    std::vector<std::uint8_t> rgb;
    std::vector<std::uint16_t> sums16;
    std::vector<std::uint32_t> sums32;
    Reciprocals recip;
    QImage out;
    std::shared_ptr<const ColourConversion> colour;
    // Boxes of one width: the box averages at every sample of a band, and the divisors met.
    std::vector<std::uint8_t> quotients;
    std::vector<Divisor16> divisors;
};

// The streaming box average of `Channels` samples a pixel (RGB, or CMYK inks that a colour
// profile converts after scaling). Column sums of one band of stored rows accumulate in
// `Acc` (16 bits while a band is short enough to never overflow it, which vectorises well).
// Holds only references, so it is trivially destructible.
template <typename Acc, int Channels> class BoxAccumulator {
  public:
    BoxAccumulator(const StoredAxis& rows, const StoredAxis& cols, bool swapped, int storedWidth,
                   QImage* out, const Reciprocals& recip, std::vector<Acc>& colSums,
                   std::vector<std::uint8_t>& quotients, std::vector<Divisor16>& divisors)
        : rows_(rows), cols_(cols), swapped_(swapped), rowSamples_(storedWidth * Channels),
          out_(out), recip_(recip), colSums_(colSums), quotients_(quotients), divisors_(divisors) {
        colSums_.assign(size_t(storedWidth) * Channels, Acc(0));
        // A photo shrunk by a whole factor (a 24 MP photo to 2000 px: three columns a box)
        // has every box equally wide, each one output pixel.
        if constexpr (std::is_same_v<Acc, std::uint16_t>) {
            const int width =
                cols_.bins.empty() ? 0 : cols_.bins.front().end - cols_.bins.front().begin;
            bool uniform = width >= 2 && width <= 4;
            for (size_t i = 0; uniform && i < cols_.bins.size(); ++i) {
                const StoredAxis::Bin& bin = cols_.bins[i];
                uniform = bin.end - bin.begin == width && bin.outFirst == bin.outLast;
            }
            if (uniform) {
                uniformWidth_ = width;
                // Four bytes are read at a box's first sample: a byte to spare at the end.
                quotients_.assign(size_t(rowSamples_) + 4, 0);
                // Boxes in steps of their width, to output pixels one after another (or one
                // before another, mirrored): written without looking at the bins.
                const StoredAxis::Bin& first = cols_.bins.front();
                const int count = int(cols_.bins.size());
                const int direction = count > 1 && cols_.bins[1].outFirst < first.outFirst ? -1 : 1;
                bool regular = true;
                for (int k = 0; regular && k < count; ++k) {
                    const StoredAxis::Bin& bin = cols_.bins[size_t(k)];
                    regular = bin.begin == first.begin + k * width &&
                              bin.outFirst == first.outFirst + direction * k;
                }
                regularDirection_ = regular ? direction : 0;
            }
        }
    }

    // Consecutive stored rows from `firstRow` on. The rows of one band within them are
    // summed together.
    void addRows(int firstRow, const std::uint8_t* const* samples, int count) {
        int i = 0;
        while (i < count) {
            const int storedRow = firstRow + i;
            while (nextBin_ < rows_.bins.size() && rows_.bins[nextBin_].end <= storedRow)
                ++nextBin_; // cannot happen with a well-formed grid, kept as a guard
            if (nextBin_ >= rows_.bins.size())
                return;
            const StoredAxis::Bin& bin = rows_.bins[nextBin_];
            if (storedRow < bin.begin) {
                ++i;
                continue;
            }
            const int n = std::min(count - i, bin.end - storedRow);
            if (bandStarted_)
                addRowsToSums<false>(colSums_.data(), samples + i, n, rowSamples_);
            else
                addRowsToSums<true>(colSums_.data(), samples + i, n, rowSamples_);
            bandStarted_ = true;
            i += n;
            if (storedRow + n == bin.end) {
                flushBand(bin);
                bandStarted_ = false; // the next band's first rows overwrite the sums
                ++nextBin_;
            }
        }
    }

  private:
    template <int Width> static void addColumns(const Acc* p, std::uint32_t* total) {
        for (int i = 0; i < Width; ++i)
            for (int c = 0; c < Channels; ++c)
                total[c] += p[i * Channels + c];
    }

    // The band of equally wide boxes: the same sums and divisions as flushBand's general
    // path, the box sums taken across all columns at once and divided in 16-bit lanes (the
    // divisor is the same for the whole band). False when the sums or the divisor do not fit
    // in 16 bits.
    bool flushUniformBand(const StoredAxis::Bin& rowBin, std::uint32_t rowCount) {
        const std::uint32_t width = std::uint32_t(uniformWidth_);
        const std::uint32_t largest = width * 255u * rowCount;
        if (largest > 0xFFFF)
            return false;
        const std::uint32_t n = rowCount * width;
        if (divisors_.size() <= n)
            divisors_.resize(n + 1);
        if (divisors_[n].state == Divisor16::State::unknown)
            divisors_[n] = Divisor16::find(n, largest);
        const Divisor16 divisor = divisors_[n];
        if (divisor.state != Divisor16::State::found)
            return false;
        const std::uint16_t* sums = reinterpret_cast<const std::uint16_t*>(colSums_.data());
        std::uint8_t* q = quotients_.data();
        const int count = rowSamples_ - (uniformWidth_ - 1) * Channels;
        switch (uniformWidth_) {
        case 2:
            quotientsAcross<2, Channels>(sums, count, divisor, q);
            break;
        case 3:
            quotientsAcross<3, Channels>(sums, count, divisor, q);
            break;
        default:
            quotientsAcross<4, Channels>(sums, count, divisor, q);
            break;
        }
        const qsizetype stride = out_->bytesPerLine();
        std::uint8_t* base = out_->bits();
        if (rowBin.outFirst == rowBin.outLast) {
            // One output line (a row, or a column when turned): a pixel a box.
            std::uint8_t* line = swapped_ ? base + qsizetype(rowBin.outFirst) * 4
                                          : base + qsizetype(rowBin.outFirst) * stride;
            const qsizetype step = swapped_ ? stride : 4;
            if (regularDirection_ != 0) {
                const StoredAxis::Bin& first = cols_.bins.front();
                const std::uint8_t* from = q + Channels * first.begin;
                std::uint8_t* to = line + qsizetype(first.outFirst) * step;
                const qsizetype toStep = regularDirection_ * step;
                const int fromStep = Channels * uniformWidth_;
                for (size_t k = 0, e = cols_.bins.size(); k < e; ++k) {
                    putOpaque(to, from);
                    from += fromStep;
                    to += toStep;
                }
                return true;
            }
            for (const auto& colBin : cols_.bins)
                putOpaque(line + qsizetype(colBin.outFirst) * step, q + Channels * colBin.begin);
            return true;
        }
        for (const auto& colBin : cols_.bins) {
            // Rows of the stored band are output rows, or output columns when turned by 90°.
            const auto& yRange = swapped_ ? colBin : rowBin;
            const auto& xRange = swapped_ ? rowBin : colBin;
            for (int oy = yRange.outFirst; oy <= yRange.outLast; ++oy) {
                std::uint8_t* px = base + oy * stride + qsizetype(xRange.outFirst) * 4;
                for (int ox = xRange.outFirst; ox <= xRange.outLast; ++ox, px += 4)
                    putOpaque(px, q + Channels * colBin.begin);
            }
        }
        return true;
    }

    // The pixel of the three averages at `rgb` (a fourth byte is read and replaced), opaque.
    static void putOpaque(std::uint8_t* px, const std::uint8_t* rgb) {
        std::uint32_t value;
        std::memcpy(&value, rgb, 4);
        if constexpr (std::endian::native == std::endian::little)
            value |= 0xFF000000u;
        else
            value |= 0xFFu;
        std::memcpy(px, &value, 4);
    }

    void flushBand(const StoredAxis::Bin& rowBin) {
        const std::uint32_t rowCount = std::uint32_t(rowBin.end - rowBin.begin);
        if constexpr (Channels == 3) {
            if (uniformWidth_ && flushUniformBand(rowBin, rowCount))
                return;
        }
        const Acc* sums = colSums_.data();
        const qsizetype stride = out_->bytesPerLine();
        std::uint8_t* base = out_->bits();
        for (const auto& colBin : cols_.bins) {
            std::uint32_t total[Channels] = {};
            const Acc* first = sums + Channels * colBin.begin;
            const int width = colBin.end - colBin.begin;
            // Boxes are a few columns wide: summed unrolled at their width, as a loop the
            // compiler vectorises spends longer setting up than adding.
            switch (width) {
            case 1:
                addColumns<1>(first, total);
                break;
            case 2:
                addColumns<2>(first, total);
                break;
            case 3:
                addColumns<3>(first, total);
                break;
            case 4:
                addColumns<4>(first, total);
                break;
            default:
                for (const Acc *p = first, *e = first + Channels * width; p < e; p += Channels) {
                    for (int c = 0; c < Channels; ++c)
                        total[c] += p[c];
                }
            }
            const std::uint32_t n = rowCount * std::uint32_t(width);
            std::uint8_t value[4] = {0, 0, 0, 255};
            for (int c = 0; c < Channels; ++c)
                value[c] = std::uint8_t(std::min<std::uint32_t>(recip_.divide(total[c], n), 255));
            // Rows of the stored band are output rows, or output columns when turned by 90°.
            const auto& yRange = swapped_ ? colBin : rowBin;
            const auto& xRange = swapped_ ? rowBin : colBin;
            for (int oy = yRange.outFirst; oy <= yRange.outLast; ++oy) {
                std::uint8_t* px = base + oy * stride + qsizetype(xRange.outFirst) * 4;
                for (int ox = xRange.outFirst; ox <= xRange.outLast; ++ox, px += 4)
                    std::memcpy(px, value, 4);
            }
        }
    }

    const StoredAxis& rows_;
    const StoredAxis& cols_;
    bool swapped_;
    int rowSamples_;
    QImage* out_;
    const Reciprocals& recip_;
    std::vector<Acc>& colSums_;
    std::vector<std::uint8_t>& quotients_;
    std::vector<Divisor16>& divisors_;
    int uniformWidth_ = 0;     // the width of every box, or 0 when they differ
    int regularDirection_ = 0; // 1 or -1 when boxes go in steps to output pixels in steps

    size_t nextBin_ = 0;
    bool bandStarted_ = false; // whether the sums hold rows of the band under way
};

// Reads every scanline into the box average. CMYK rows become RGB by the plain formula,
// unless `inks` keeps them as inks for a profile to convert.
template <typename Acc, int Channels>
void streamRows(Decompressor& d, StreamBuffers& b, bool swapped, std::vector<Acc>& sums) {
    std::vector<std::uint8_t>& raw = b.raw;
    std::vector<std::uint8_t>& rgb = b.rgb;
    jpeg_decompress_struct& cinfo = d.cinfo;
    const int width = int(cinfo.output_width);
    const bool cmyk = d.isCmyk();
    const bool toRgb = cmyk && Channels == 3;
    const bool inverted = d.invertedCmyk();
    const size_t rawStride = size_t(width) * (cmyk ? 4 : 3);
    constexpr int kBatch = 8;
    // libjpeg-turbo's colour conversion writes rows that start on a 32-byte boundary with
    // non-temporal stores, which send them past the caches to memory, and the box sums would
    // read them back from there. Rows that start off that boundary stay in the cache.
    constexpr size_t kRowAlignment = 64;
    constexpr size_t kRowOffset = 8;
    const size_t rowStride = (rawStride + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    raw.resize(rowStride * kBatch + kRowAlignment + kRowOffset);
    const size_t misalignment = reinterpret_cast<std::uintptr_t>(raw.data()) % kRowAlignment;
    std::uint8_t* rawBase =
        raw.data() + (kRowAlignment - misalignment) % kRowAlignment + kRowOffset;
    if (toRgb)
        rgb.resize(size_t(width) * 3 * kBatch);
    JSAMPROW rowPointers[kBatch];
    std::uint8_t* rgbRows[kBatch];
    const std::uint8_t* samples[kBatch];
    for (int i = 0; i < kBatch; ++i) {
        rowPointers[i] = rawBase + rowStride * size_t(i);
        rgbRows[i] = toRgb ? rgb.data() + size_t(width) * 3 * size_t(i) : nullptr;
        samples[i] = toRgb ? rgbRows[i] : rowPointers[i];
    }
    b.recip.prepare(std::uint64_t(b.rows.maxLength) * std::uint64_t(b.cols.maxLength));
    BoxAccumulator<Acc, Channels> acc(b.rows, b.cols, swapped, width, &b.out, b.recip, sums,
                                      b.quotients, b.divisors);
    while (cinfo.output_scanline < cinfo.output_height) {
        const int first = int(cinfo.output_scanline);
        // libjpeg hands out a row group a call (two rows of a 4:2:0 photo); the batch is filled
        // so that the rows of a box are summed in one pass.
        int got = 0;
        while (got < kBatch && cinfo.output_scanline < cinfo.output_height) {
            const int n =
                int(jpeg_read_scanlines(&cinfo, rowPointers + got, JDIMENSION(kBatch - got)));
            if (n == 0)
                break;
            got += n;
        }
        if (toRgb) {
            for (int i = 0; i < got; ++i)
                cmykRowToRgb(rowPointers[i], rgbRows[i], width, 3, inverted);
        }
        acc.addRows(first, samples, got);
    }
}

template <int Channels> void streamAll(Decompressor& d, StreamBuffers& b, bool swapped) {
    if (b.rows.maxLength * 255 <= 0xFFFF)
        streamRows<std::uint16_t, Channels>(d, b, swapped, b.sums16);
    else
        streamRows<std::uint32_t, Channels>(d, b, swapped, b.sums32);
}

} // namespace

QImage decodeJpegPrepared(JpegInput input, QSize* uprightSize, int givenOrientation) {
    Decompressor d(std::move(input));
    StreamBuffers b;
    int orientation = 1;
    bool swapped = false;
    QSize upright;
    QSize target;
    if (setjmp(d.err.jump))
        d.throwFailure();

    d.open();
    checkDimensions(d.cinfo);
    orientation =
        givenOrientation >= 1 && givenOrientation <= 8 ? givenOrientation : orientationOf(d);
    swapped = orientation >= 5;
    const int storedWidth = int(d.cinfo.image_width);
    const int storedHeight = int(d.cinfo.image_height);
    upright = swapped ? QSize(storedHeight, storedWidth) : QSize(storedWidth, storedHeight);
    target = checkedPreparedTargetSize(upright);
    if (uprightSize)
        *uprightSize = upright;

    // Which stored axis runs against the upright one (see the EXIF orientation table).
    const bool storedRowsReversed =
        orientation == 3 || orientation == 4 || orientation == 6 || orientation == 7;
    const bool storedColsReversed =
        orientation == 2 || orientation == 3 || orientation == 7 || orientation == 8;
    b.rows = swapped ? makeStoredAxis(storedHeight, target.width(), storedRowsReversed)
                     : makeStoredAxis(storedHeight, target.height(), storedRowsReversed);
    b.cols = swapped ? makeStoredAxis(storedWidth, target.height(), storedColsReversed)
                     : makeStoredAxis(storedWidth, target.width(), storedColsReversed);
    b.out = QImage(target, QImage::Format_RGBA8888);
    if (b.out.isNull())
        throw FormatError(QStringLiteral("Not enough memory for the prepared copy"));
    b.colour = ColourConversion::toSrgb(d.iccProfile(), d.samples());

    d.cinfo.out_color_space = d.isCmyk() ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&d.cinfo);
    // With a profile, CMYK inks are averaged as they are and converted after scaling.
    if (d.isCmyk() && b.colour)
        streamAll<4>(d, b, swapped);
    else
        streamAll<3>(d, b, swapped);
    jpeg_finish_decompress(&d.cinfo);
    d.err.armed = false;
    if (b.colour)
        return b.colour->apply(std::move(b.out));
    return std::move(b.out);
}

QImage decodeJpegWhole(JpegInput input, int minLongSide, int* orientation,
                       std::shared_ptr<const ColourConversion>* colour) {
    Decompressor d(std::move(input));
    QImage image;
    std::vector<std::uint8_t> raw;
    bool inks = false;
    if (setjmp(d.err.jump))
        d.throwFailure();

    d.open();
    checkDimensions(d.cinfo);
    if (orientation)
        *orientation = orientationOf(d);
    if (colour) {
        *colour = ColourConversion::toSrgb(d.iccProfile(), d.samples());
        inks = d.isCmyk() && *colour;
    }
    const unsigned longSide = std::max(d.cinfo.image_width, d.cinfo.image_height);
    unsigned denom = 1;
    if (minLongSide > 0) {
        while (denom < 8 && longSide / (denom * 2) >= unsigned(minLongSide))
            denom *= 2;
    }
    d.cinfo.scale_num = 1;
    d.cinfo.scale_denom = denom;
    // CMYK becomes RGB by the plain formula, unless kept as inks for the profile.
    const bool formula = d.isCmyk() && !inks;
    d.cinfo.out_color_space = d.isCmyk() ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(&d.cinfo);
    image = QImage(int(d.cinfo.output_width), int(d.cinfo.output_height), QImage::Format_RGBA8888);
    if (image.isNull())
        throw FormatError(QStringLiteral("Not enough memory for a %1 x %2 photo")
                              .arg(d.cinfo.output_width)
                              .arg(d.cinfo.output_height));
    if (formula)
        raw.resize(size_t(d.cinfo.output_width) * 4);
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        const int y = int(d.cinfo.output_scanline);
        JSAMPROW row = formula ? raw.data() : image.scanLine(y);
        jpeg_read_scanlines(&d.cinfo, &row, 1);
        if (formula)
            cmykRowToRgb(raw.data(), image.scanLine(y), int(d.cinfo.output_width), 4,
                         d.invertedCmyk());
    }
    jpeg_finish_decompress(&d.cinfo);
    d.err.armed = false;
    return image;
}

namespace {

// The first buffer of the compressed copy; it doubles as needed.
constexpr qsizetype kFirstOutputBytes = 256 * 1024;

// Compressed bytes go into a QByteArray we own: no buffer of libjpeg's outlives an error.
struct ByteArrayDestination {
    jpeg_destination_mgr pub;
    QByteArray* bytes;
};

void destinationInit(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<ByteArrayDestination*>(cinfo->dest);
    dest->pub.next_output_byte = reinterpret_cast<JOCTET*>(dest->bytes->data());
    dest->pub.free_in_buffer = size_t(dest->bytes->size());
}

boolean destinationGrow(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<ByteArrayDestination*>(cinfo->dest);
    const qsizetype used = dest->bytes->size();
    bool grown = false;
    // No C++ exception may pass through libjpeg; a failed growth is libjpeg's own error.
    try {
        dest->bytes->resize(used * 2);
        grown = true;
    } catch (const std::bad_alloc&) {
    }
    if (!grown)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    dest->pub.next_output_byte = reinterpret_cast<JOCTET*>(dest->bytes->data()) + used;
    dest->pub.free_in_buffer = size_t(used);
    return TRUE;
}

void destinationTerm(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<ByteArrayDestination*>(cinfo->dest);
    dest->bytes->resize(dest->bytes->size() - qsizetype(dest->pub.free_in_buffer));
}

} // namespace

// Owns the compressor, its error handling and its output. Like Decompressor, every method
// that calls libjpeg arms its own setjmp first.
struct JpegWriter::State {
    jpeg_compress_struct cinfo{};
    ErrorManager err{};
    ByteArrayDestination dest{};
    QByteArray bytes;
    bool failed = false;

    State() {
        initErrors(err);
        cinfo.err = &err.pub;
    }
    ~State() { jpeg_destroy_compress(&cinfo); }

    [[noreturn]] void throwFailure() {
        failed = true;
        throw FormatError(
            QStringLiteral("JPEG encoding failed: %1").arg(QString::fromLocal8Bit(err.message)));
    }
    void checkUsable() const {
        if (failed)
            throw FormatError(QStringLiteral("JPEG encoding failed earlier"));
    }
};

JpegWriter::JpegWriter(int width, int height, int quality) : s_(std::make_unique<State>()) {
    if (width < 1 || height < 1 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        throw FormatError(
            QStringLiteral("Cannot encode an image of %1 x %2 pixels").arg(width).arg(height));
    State& s = *s_;
    s.bytes.resize(kFirstOutputBytes);
    if (setjmp(s.err.jump))
        s.throwFailure();
    s.err.armed = true;
    jpeg_create_compress(&s.cinfo);
    s.dest.pub.init_destination = destinationInit;
    s.dest.pub.empty_output_buffer = destinationGrow;
    s.dest.pub.term_destination = destinationTerm;
    s.dest.bytes = &s.bytes;
    s.cinfo.dest = &s.dest.pub;
    s.cinfo.image_width = JDIMENSION(width);
    s.cinfo.image_height = JDIMENSION(height);
    s.cinfo.input_components = 4;
    s.cinfo.in_color_space = JCS_EXT_RGBX; // alpha is ignored
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    for (int i = 0; i < s.cinfo.num_components; ++i) {
        s.cinfo.comp_info[i].h_samp_factor = 1;
        s.cinfo.comp_info[i].v_samp_factor = 1;
    }
    s.cinfo.optimize_coding = FALSE;
    s.cinfo.restart_interval = 0;
    s.cinfo.dct_method = JDCT_ISLOW;
    s.cinfo.write_JFIF_header = TRUE;
    s.cinfo.JFIF_major_version = 1;
    s.cinfo.JFIF_minor_version = 1;
    s.cinfo.density_unit = 0;
    s.cinfo.X_density = 1;
    s.cinfo.Y_density = 1;
    s.cinfo.write_Adobe_marker = FALSE;
    jpeg_start_compress(&s.cinfo, TRUE);
    s.err.armed = false;
}

JpegWriter::~JpegWriter() = default;

void JpegWriter::writeRow(const std::uint8_t* rgbx) {
    State& s = *s_;
    s.checkUsable();
    if (setjmp(s.err.jump))
        s.throwFailure();
    s.err.armed = true;
    JSAMPROW row = const_cast<JSAMPROW>(rgbx);
    jpeg_write_scanlines(&s.cinfo, &row, 1);
    s.err.armed = false;
}

QByteArray JpegWriter::finish() {
    State& s = *s_;
    s.checkUsable();
    if (setjmp(s.err.jump))
        s.throwFailure();
    s.err.armed = true;
    jpeg_finish_compress(&s.cinfo);
    s.err.armed = false;
    s.failed = true; // finished: nothing more may be written
    return std::move(s.bytes);
}

QByteArray encodeJpegRaw(const QImage& source, int quality) {
    if (source.isNull() || source.width() > JPEG_MAX_DIMENSION ||
        source.height() > JPEG_MAX_DIMENSION)
        throw FormatError(QStringLiteral("Cannot encode an image of %1 x %2 pixels")
                              .arg(source.width())
                              .arg(source.height()));
    const QImage image =
        source.format() == QImage::Format_RGBA8888 || source.format() == QImage::Format_RGBX8888
            ? source
            : source.convertToFormat(QImage::Format_RGBA8888);
    JpegWriter writer(image.width(), image.height(), quality);
    for (int y = 0; y < image.height(); ++y)
        writer.writeRow(image.constScanLine(y));
    return writer.finish();
}
