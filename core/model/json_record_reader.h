#pragma once

#include "core/errors.h"
#include "core/model/date_time.h"

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

// Strict reading of one JSON object into a record. The service distinguishes integers from
// reals by how the number is written (5 versus 5.0), so every number is checked against the
// kind the record expects; a missing key reads as null; every failure is a FormatError that
// names the record and the key.
class JsonRecordReader {
  public:
    JsonRecordReader(const char* record, const nlohmann::json& object);

    qint64 requiredInt(const char* key) const;
    std::optional<qint64> optionalInt(const char* key) const;
    double requiredReal(const char* key) const;
    QString requiredText(const char* key) const;
    std::optional<QString> optionalText(const char* key) const;
    bool requiredBool(const char* key) const;
    std::optional<bool> optionalBool(const char* key) const;
    DateTime requiredDateTime(const char* key) const;
    // Whatever value is there, null (also for a missing key) included.
    nlohmann::json anyValue(const char* key) const;

    // An array of objects read element by element with `read`; a missing or null value is an
    // empty list only when `nullIsEmpty` says so.
    template <typename Element, typename ReadElement>
    QList<Element> objectArray(const char* key, bool nullIsEmpty, ReadElement read) const {
        const nlohmann::json& value = valueOf(key);
        QList<Element> result;
        if (value.is_null() && nullIsEmpty) {
            return result;
        }
        if (!value.is_array()) {
            fail(key, "must be an array", value);
        }
        result.reserve(qsizetype(value.size()));
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!value[i].is_object()) {
                fail(key, ("element " + std::to_string(i) + " must be an object").c_str(),
                     value[i]);
            }
            try {
                result.append(read(value[i]));
            } catch (const FormatError& error) {
                failElement(key, i, error);
            }
        }
        return result;
    }

    // Parses a reply text and requires the top-level value to be an object.
    static nlohmann::json parseObject(const char* record, const QString& text);

    [[noreturn]] void fail(const char* key, const char* what, const nlohmann::json& value) const;

  private:
    // An element's failure is re-thrown with the array's key and the element's index in front.
    [[noreturn]] void failElement(const char* key, std::size_t index,
                                  const FormatError& error) const;
    const nlohmann::json& valueOf(const char* key) const;

    const char* record_;
    const nlohmann::json& object_;
};
