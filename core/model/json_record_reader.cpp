/*
 * Looks up keys in one JSON object and converts their values, throwing FormatError when the kind
 * does not fit. The readers go through valueOf, which makes a missing key look like null; the
 * optional ones turn null into an empty result, while most required ones refuse null and then
 * reuse their optional twin. A reply text passes parseObject first, and the caller keeps the
 * parsed object alive while a reader works on it.
 */
#include "core/model/json_record_reader.h"

#include "core/errors.h"

#include <limits>

namespace {

// A static value, so that valueOf can return a reference for a missing key.
const nlohmann::json& nullValue() {
    static const nlohmann::json value;
    return value;
}

// Describes the kind of a value for messages without quoting its content.
const char* kindOf(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "an integer";
    case nlohmann::json::value_t::number_float:
        return "a real number";
    case nlohmann::json::value_t::string:
        return "a text";
    case nlohmann::json::value_t::array:
        return "an array";
    case nlohmann::json::value_t::object:
        return "an object";
    default:
        return "an unsupported value";
    }
}

} // namespace

// Keeps only the pointer and the reference, so both the name and the object must outlive the
// reader. Nothing is checked until the first read.
JsonRecordReader::JsonRecordReader(const char* record, const nlohmann::json& object)
    : record_(record), object_(object) {}

const nlohmann::json& JsonRecordReader::valueOf(const char* key) const {
    if (!object_.is_object()) {
        throw FormatError(QStringLiteral("%1: not a JSON object").arg(QLatin1String(record_)));
    }
    // Uses find because operator[] on a const object requires the key to exist.
    const auto it = object_.find(key);
    return it == object_.end() ? nullValue() : *it;
}

void JsonRecordReader::fail(const char* key, const char* what, const nlohmann::json& value) const {
    throw FormatError(QStringLiteral("%1: \"%2\" %3, found %4")
                          .arg(QLatin1String(record_), QLatin1String(key), QLatin1String(what),
                               QLatin1String(kindOf(value))));
}

void JsonRecordReader::failElement(const char* key, std::size_t index,
                                   const FormatError& error) const {
    // Messages nest from the outside in, with the index counted from 0: LoginResponse: "YetkiList"
    // element 2: YetkiList: "Suid" is required, found null. The inner message is inserted last, so
    // a percent sign in it is not taken for a placeholder.
    throw FormatError(QStringLiteral("%1: \"%2\" element %3: %4")
                          .arg(QLatin1String(record_), QLatin1String(key))
                          .arg(qulonglong(index))
                          .arg(error.message()));
}

std::optional<qint64> JsonRecordReader::optionalInt(const char* key) const {
    const nlohmann::json& value = valueOf(key);
    if (value.is_null()) {
        return std::nullopt;
    }
    // Has to come before the is_number_integer test, which is true for unsigned values too. There
    // 9223372036854775808 would wrap to a negative number; here it fails.
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > std::uint64_t(std::numeric_limits<qint64>::max())) {
            fail(key, "must be a 64-bit integer", value);
        }
        return qint64(n);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    // Reached by 5.0 and by texts or other kinds. fail never returns, so no return follows.
    fail(key, "must be an integer (written without fraction or exponent)", value);
}

qint64 JsonRecordReader::requiredInt(const char* key) const {
    if (valueOf(key).is_null()) {
        fail(key, "is required", valueOf(key));
    }
    // optionalInt is empty only for null, which was refused above, so the dereference holds.
    return *optionalInt(key);
}

double JsonRecordReader::requiredReal(const char* key) const {
    const nlohmann::json& value = valueOf(key);
    // Integers are refused as well: 5 fails where 5.0 passes.
    if (!value.is_number_float()) {
        fail(key,
             value.is_null() ? "is required"
                             : "must be a real number (written with a fraction or an exponent)",
             value);
    }
    return value.get<double>();
}

std::optional<QString> JsonRecordReader::optionalText(const char* key) const {
    const nlohmann::json& value = valueOf(key);
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_string()) {
        fail(key, "must be a text", value);
    }
    // get_ref reads the string in place instead of copying it out of the JSON value first.
    return QString::fromStdString(value.get_ref<const std::string&>());
}

QString JsonRecordReader::requiredText(const char* key) const {
    if (valueOf(key).is_null()) {
        fail(key, "is required", valueOf(key));
    }
    return *optionalText(key);
}

std::optional<bool> JsonRecordReader::optionalBool(const char* key) const {
    const nlohmann::json& value = valueOf(key);
    if (value.is_null()) {
        return std::nullopt;
    }
    if (!value.is_boolean()) {
        fail(key, "must be a boolean", value);
    }
    return value.get<bool>();
}

bool JsonRecordReader::requiredBool(const char* key) const {
    if (valueOf(key).is_null()) {
        fail(key, "is required", valueOf(key));
    }
    return *optionalBool(key);
}

// Null and non-text values fail in requiredText; a text that does not parse is quoted in the
// message.
DateTime JsonRecordReader::requiredDateTime(const char* key) const {
    const QString text = requiredText(key);
    const auto parsed = DateTime::tryParse(text);
    if (!parsed) {
        throw FormatError(QStringLiteral("%1: \"%2\" is not a date-time: \"%3\"")
                              .arg(QLatin1String(record_), QLatin1String(key), text));
    }
    return *parsed;
}

// Returns a copy, which stays valid after the parsed object is gone.
nlohmann::json JsonRecordReader::anyValue(const char* key) const {
    return valueOf(key);
}

nlohmann::json JsonRecordReader::parseObject(const char* record, const QString& text) {
    nlohmann::json document;
    try {
        // The library's own exceptions are turned into FormatError, so callers meet one family of
        // errors for bad JSON and bad records.
        document = nlohmann::json::parse(text.toStdString());
    } catch (const nlohmann::json::exception& error) {
        throw FormatError(QStringLiteral("%1: the reply is not valid JSON (%2)")
                              .arg(QLatin1String(record), QString::fromUtf8(error.what())));
    }
    if (!document.is_object()) {
        throw FormatError(QStringLiteral("%1: the reply is not a JSON object, found %2")
                              .arg(QLatin1String(record), QLatin1String(kindOf(document))));
    }
    return document;
}
