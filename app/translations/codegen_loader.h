#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <optional>

// A catalog section: group -> (name -> text).
using TextSection = QHash<QString, QHash<QString, QString>>;

// The built-in text catalog, one section per language, keyed by the locale's text form.
// It is compiled in; no translation file is read at run time.
class CodegenLoader {
  public:
    // The whole catalog: "en" and "tr".
    static const QHash<QString, TextSection>& catalog();

    // The section for a locale's text form, delivered asynchronously; nothing for a form that
    // is not a catalog key. The folder name is accepted for its callers and not used.
    QCoro::Task<std::optional<TextSection>> load(QString folder, QString localeText) const;
};
