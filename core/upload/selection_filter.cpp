#include "core/upload/selection_filter.h"

#include <algorithm>

bool SelectionFilter::selects(const PhotoMarks& marks) const {
    switch (kind) {
    case Kind::All:
        return true;
    case Kind::MinRating:
        return !marks.isRejected() && marks.rating && *marks.rating >= minRating;
    case Kind::Label:
        return !marks.isRejected() && !marks.label.isEmpty() &&
               marks.label.compare(label, Qt::CaseInsensitive) == 0;
    case Kind::Picked:
        return !marks.isRejected() && marks.isPicked();
    case Kind::NotRejected:
        return !marks.isRejected();
    }
    return true;
}

QString SelectionFilter::toText() const {
    switch (kind) {
    case Kind::All:
        return QStringLiteral("all");
    case Kind::MinRating:
        return QStringLiteral("rating:%1").arg(minRating);
    case Kind::Label:
        return QStringLiteral("label:") + label;
    case Kind::Picked:
        return QStringLiteral("picked");
    case Kind::NotRejected:
        return QStringLiteral("not-rejected");
    }
    return QStringLiteral("all");
}

std::optional<SelectionFilter> SelectionFilter::fromText(const QString& text) {
    SelectionFilter f;
    if (text == QLatin1String("all"))
        return f;
    if (text == QLatin1String("picked")) {
        f.kind = Kind::Picked;
        return f;
    }
    if (text == QLatin1String("not-rejected")) {
        f.kind = Kind::NotRejected;
        return f;
    }
    if (text.startsWith(QLatin1String("rating:"))) {
        bool ok = false;
        const int stars = text.mid(7).toInt(&ok);
        if (!ok || stars < 1 || stars > 5)
            return std::nullopt;
        f.kind = Kind::MinRating;
        f.minRating = stars;
        return f;
    }
    if (text.startsWith(QLatin1String("label:"))) {
        const QString label = text.mid(6).trimmed();
        if (label.isEmpty() || label.size() > 64)
            return std::nullopt;
        f.kind = Kind::Label;
        f.label = label;
        return f;
    }
    return std::nullopt;
}
