#include "core/storage/preferences_store.h"

#include "core/errors.h"
#include "core/storage/atomic_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

PreferencesStore& PreferencesStore::shared() {
    static auto* store = new PreferencesStore(defaultFilePath());
    return *store;
}

QString PreferencesStore::defaultFilePath() {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return dir + QStringLiteral("/Kestrova/preferences.json");
}

PreferencesStore::PreferencesStore(QString filePath) : filePath_(std::move(filePath)) {}

QCoro::Task<void> PreferencesStore::open() {
    if (open_) {
        co_return;
    }
    QFile file(filePath_);
    if (!file.exists()) {
        values_.clear();
        open_ = true;
        co_return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw StorageError(QStringLiteral("Cannot read the preferences file %1: %2")
                               .arg(filePath_, file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        throw StorageError(QStringLiteral("The preferences file %1 is damaged (%2); it was left "
                                          "untouched")
                               .arg(filePath_, parseError.error != QJsonParseError::NoError
                                                   ? parseError.errorString()
                                                   : QStringLiteral("not a JSON object")));
    }
    QMap<QString, QJsonValue> loaded;
    QJsonObject foreign;
    const QJsonObject object = document.object();
    const QString prefix = QString::fromLatin1(kKeyPrefix);
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Entries without our prefix are not ours: they are kept as they are on every write.
        if (it.key().startsWith(prefix)) {
            loaded.insert(it.key().mid(prefix.size()), it.value());
        } else {
            foreign.insert(it.key(), it.value());
        }
    }
    values_ = std::move(loaded);
    foreign_ = std::move(foreign);
    open_ = true;
}

void PreferencesStore::requireOpen() const {
    if (!open_) {
        throw StorageError(QStringLiteral("The preferences are not open"));
    }
}

std::optional<QString> PreferencesStore::getString(const QString& key) const {
    requireOpen();
    const auto it = values_.constFind(key);
    if (it == values_.constEnd()) {
        return std::nullopt;
    }
    if (!it->isString()) {
        throw StorageError(QStringLiteral("The preference \"%1\" is not a text").arg(key));
    }
    return it->toString();
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const {
    requireOpen();
    const auto it = values_.constFind(key);
    if (it == values_.constEnd()) {
        return std::nullopt;
    }
    if (!it->isBool()) {
        throw StorageError(QStringLiteral("The preference \"%1\" is not a boolean").arg(key));
    }
    return it->toBool();
}

std::optional<QJsonObject> PreferencesStore::getObject(const QString& key) const {
    requireOpen();
    const auto it = values_.constFind(key);
    if (it == values_.constEnd()) {
        return std::nullopt;
    }
    if (!it->isObject()) {
        throw StorageError(QStringLiteral("The preference \"%1\" is not a record").arg(key));
    }
    return it->toObject();
}

QCoro::Task<void> PreferencesStore::setObject(QString key, QJsonObject value) {
    co_await put(std::move(key), QJsonValue(value));
}

QCoro::Task<void> PreferencesStore::setString(QString key, QString value) {
    co_await put(std::move(key), QJsonValue(value));
}

QCoro::Task<void> PreferencesStore::setBool(QString key, bool value) {
    co_await put(std::move(key), QJsonValue(value));
}

QCoro::Task<void> PreferencesStore::remove(QString key) {
    requireOpen();
    if (!values_.contains(key)) {
        co_return;
    }
    QMap<QString, QJsonValue> next = values_;
    next.remove(key);
    write(next);
    values_ = std::move(next);
}

QCoro::Task<void> PreferencesStore::put(QString key, QJsonValue value) {
    requireOpen();
    QMap<QString, QJsonValue> next = values_;
    next.insert(key, value);
    write(next);
    values_ = std::move(next);
    co_return;
}

void PreferencesStore::write(const QMap<QString, QJsonValue>& values) const {
    QJsonObject object = foreign_;
    const QString prefix = QString::fromLatin1(kKeyPrefix);
    for (auto it = values.begin(); it != values.end(); ++it) {
        object.insert(prefix + it.key(), it.value());
    }
    try {
        // It holds the e-mail address: for the user's eyes only.
        makePrivateFolder(QFileInfo(filePath_).absolutePath());
        writeFileAtomically(filePath_, QJsonDocument(object).toJson(QJsonDocument::Indented),
                            kPrivateFileMode);
    } catch (const FileSystemError& e) {
        throw StorageError(
            QStringLiteral("Cannot write the preferences file %1: %2").arg(filePath_, e.message()));
    }
}
