/*
 * Chooses the start locale, loads its texts and only then builds the wrapped widget. initialize()
 * leaves the saved and system names in file-level variables, and start() reads them, so it has to
 * finish before a LocaleScope is constructed. Without it both are empty and the choice ends at
 * English. The current locale is shared by the whole process, not held per scope, and nothing here
 * locks it.
 */
#include "translations/locale_scope.h"

#include "core/async/unhandled_errors.h"
#include "core/storage/preferences_store.h"
#include "translations/codegen_loader.h"
#include "translations/text_lookup.h"

#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// Empty both before initialize() has run and when no locale was saved; chooseStartLocale() then
// goes by the system name.
std::optional<QString> g_saved;
QString g_systemName;
QString g_systemOverride;
AppLocale g_current{QStringLiteral("en"), {}, {}};

// Obsolete language codes and their current forms.
QString canonicalLanguage(QString code) {
    // Lower-casing comes first because the table's keys are lower case: "IW" becomes "iw", then
    // "he". A code outside the table comes back lower-cased.
    code = code.toLower();
    static const QHash<QString, QString> replaced{
        {QStringLiteral("iw"), QStringLiteral("he")}, {QStringLiteral("in"), QStringLiteral("id")},
        {QStringLiteral("ji"), QStringLiteral("yi")}, {QStringLiteral("jw"), QStringLiteral("jv")},
        {QStringLiteral("mo"), QStringLiteral("ro")}, {QStringLiteral("tl"), QStringLiteral("fil")},
        {QStringLiteral("no"), QStringLiteral("nb")}, {QStringLiteral("sh"), QStringLiteral("sr")},
    };
    return replaced.value(code, code);
}

} // namespace

QString AppLocale::toString() const {
    QString text = language;
    // start() uses this text as the catalog key, so an empty part must not leave a stray "_"
    // behind.
    if (!script.isEmpty()) {
        text += QLatin1Char('_') + script;
    }
    if (!region.isEmpty()) {
        text += QLatin1Char('_') + region;
    }
    return text;
}

QList<AppLocale> LocaleScope::supportedLocales() {
    return {AppLocale{QStringLiteral("en"), {}, {}}, AppLocale{QStringLiteral("tr"), {}, {}}};
}

AppLocale LocaleScope::fallbackLocale() {
    return AppLocale{QStringLiteral("en"), {}, {}};
}

void LocaleScope::setSystemLocaleNameOverride(const QString& name) {
    g_systemOverride = name;
}

QCoro::Task<void> LocaleScope::initialize() {
    auto& preferences = PreferencesStore::shared();
    // The read below needs the store open, so this is awaited first.
    co_await preferences.open();
    g_saved = preferences.getString(kLocalePreferenceKey);
    g_systemName = g_systemOverride.isEmpty() ? QLocale::system().name() : g_systemOverride;
}

AppLocale LocaleScope::chooseStartLocale(const std::optional<QString>& saved,
                                         const QString& systemLocaleName) {
    // A saved value wins and is taken as it stands, without a check against supportedLocales().
    // split() gives at least one part even for an empty string, so parts[0] exists.
    if (saved) {
        const QStringList parts = saved->split(QLatin1Char('_'));
        if (parts.size() == 2) {
            return AppLocale{parts[0], {}, parts[1]};
        }
        if (parts.size() == 3) {
            return AppLocale{parts[0], parts[1], parts[2]};
        }
        return AppLocale{parts[0], {}, {}};
    }
    QString system = systemLocaleName;
    system.replace(QLatin1Char('-'), QLatin1Char('_'));
    // Cuts at the first "_" and then at the first ".", so "en-US" and "en.UTF-8" both give "en".
    const QString language =
        canonicalLanguage(system.section(QLatin1Char('_'), 0, 0).section(QLatin1Char('.'), 0, 0));
    for (const AppLocale& supported : supportedLocales()) {
        if (canonicalLanguage(supported.language) == language) {
            return supported;
        }
    }
    return fallbackLocale();
}

AppLocale LocaleScope::currentLocale() {
    return g_current;
}

void LocaleScope::setCurrentLocale(const AppLocale& locale) {
    g_current = locale;
}

LocaleScope::LocaleScope(std::function<QWidget*()> makeChild, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // A QCoro task runs at once up to its first suspension, so the current locale is already
    // chosen when the constructor returns.
    runUnawaited(start(std::move(makeChild)));
}

QCoro::Task<void> LocaleScope::start(std::function<QWidget*()> makeChild) {
    // The widget may be destroyed while the load is suspended; after the await no member may be
    // touched until this pointer is checked.
    QPointer<LocaleScope> self(this);
    g_current = chooseStartLocale(g_saved, g_systemName);
    const QString localeText = g_current.toString();
    const std::optional<TextSection> texts =
        co_await CodegenLoader().load(kTranslationsFolder, localeText);
    if (!self) {
        co_return;
    }
    if (!texts) {
        loadError_ = QStringLiteral("Unable to load the texts of locale \"%1\": the catalog has no "
                                    "section \"%1\" (supported: en, tr)")
                         .arg(localeText);
        auto* label = new QLabel(loadError_);
        label->setObjectName(QStringLiteral("localeErrorView"));
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        showChild(label);
    } else {
        // The texts go in before makeChild() runs, since the child may look them up while it is
        // being built.
        setCurrentTexts(*texts);
        child_ = makeChild();
        showChild(child_);
    }
    // Emitted after a failed load too; loadError() tells the outcomes apart.
    emit started();
}

void LocaleScope::showChild(QWidget* widget) {
    layout()->addWidget(widget);
}
