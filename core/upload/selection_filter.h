#pragma once

#include "core/photo/selection_reader.h"

#include <QString>
#include <optional>

// Which photos of a folder go: the photographer's choice on the Upload screen, in the station's
// options and in the remembered preferences. A photo left out stays listed and is not sent.
struct SelectionFilter {
    enum class Kind {
        All,         // every photo (the default)
        MinRating,   // rated minRating stars or more (and not rejected)
        Label,       // with this colour label (and not rejected)
        Picked,      // flagged as a pick (and not rejected)
        NotRejected, // every photo but the rejected
    };
    Kind kind = Kind::All;
    int minRating = 1; // 1..5
    QString label;     // compared without regard to case

    bool isAll() const { return kind == Kind::All; }
    bool selects(const PhotoMarks& marks) const;
    bool operator==(const SelectionFilter&) const = default;

    // The stored form ("all", "rating:3", "label:Red", "picked", "not-rejected"), for the
    // preferences; nothing for text that names no choice.
    QString toText() const;
    static std::optional<SelectionFilter> fromText(const QString& text);
};
