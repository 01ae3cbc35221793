#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

// A locale as language, optional script and optional region.
struct AppLocale {
    QString language;
    QString script;
    QString region;

    // Language, then "_" script, then "_" region, each only where present ("en", "tr_TR").
    QString toString() const;
    bool operator==(const AppLocale&) const = default;
};

// Holds the locale settings and the current locale, and wraps the root of the user interface:
// before its child is shown it loads the current locale's texts; when they cannot be loaded it
// shows a plain error view instead.
class LocaleScope : public QWidget {
    Q_OBJECT
  public:
    static inline const QString kTranslationsFolder = QStringLiteral("assets/translations");
    static inline const QString kLocalePreferenceKey = QStringLiteral("locale");

    // "en" then "tr".
    static QList<AppLocale> supportedLocales();
    static AppLocale fallbackLocale();

    // Opens the preferences, reads the saved "locale" and the system's locale.
    static QCoro::Task<void> initialize();
    // The system locale name used by initialize(); tests replace it (empty: ask the system).
    static void setSystemLocaleNameOverride(const QString& name);

    // The start locale from a saved value and the system locale's name (tr_TR, en-US, C).
    static AppLocale chooseStartLocale(const std::optional<QString>& saved,
                                       const QString& systemLocaleName);

    // The locale chosen when the scope was started (fallback until then).
    static AppLocale currentLocale();
    // Sets the current locale without a scope (tests of texts and screens in each language).
    static void setCurrentLocale(const AppLocale& locale);

    // Starts the scope: chooses the current locale, loads its texts, then shows makeChild().
    explicit LocaleScope(std::function<QWidget*()> makeChild, QWidget* parent = nullptr);

    // The shown child, or nullptr while loading or when the error view is shown.
    QWidget* child() const { return child_; }
    // The load error's description when the error view is shown.
    QString loadError() const { return loadError_; }

  signals:
    void started();

  private:
    QCoro::Task<void> start(std::function<QWidget*()> makeChild);
    void showChild(QWidget* widget);

    QWidget* child_ = nullptr;
    QString loadError_;
};
