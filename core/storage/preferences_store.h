#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <optional>

// The ordinary per-user preferences: texts and booleans in a JSON file in the per-user
// app-data folder. Opened once; all values are held in memory; every write goes through to
// the file at once, atomically, so nothing is pending at exit and a crash never leaves a
// half-written file. In the file every key carries the prefix "kestrova.".
class PreferencesStore {
  public:
    static constexpr const char* kKeyPrefix = "kestrova.";

    // The process-wide store on the default file.
    static PreferencesStore& shared();
    static QString defaultFilePath();

    explicit PreferencesStore(QString filePath);

    // Loads the file (a missing file is an empty store). A file that cannot be read or is not
    // a JSON object fails with StorageError and is left exactly as it is. Later calls reuse
    // what the first successful one loaded.
    QCoro::Task<void> open();
    bool isOpen() const { return open_; }
    QString filePath() const { return filePath_; }

    // Reads need an open store. A value of the other type fails with StorageError.
    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    // A small record of its own (a JSON object in the file).
    std::optional<QJsonObject> getObject(const QString& key) const;

    QCoro::Task<void> setString(QString key, QString value);
    QCoro::Task<void> setBool(QString key, bool value);
    QCoro::Task<void> setObject(QString key, QJsonObject value);
    QCoro::Task<void> remove(QString key);

  private:
    void requireOpen() const;
    void write(const QMap<QString, QJsonValue>& values) const;
    QCoro::Task<void> put(QString key, QJsonValue value);

    QString filePath_;
    bool open_ = false;
    QMap<QString, QJsonValue> values_; // keys without the prefix
    QJsonObject foreign_;              // entries of the file that are not ours, kept as found
};
