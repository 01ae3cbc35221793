#pragma once

#include <QWidget>

class HttpClient;
class QComboBox;
class QLabel;

// The upload limit as the photographer sets it: a label and a choice of rates ("No limit",
// 500 kB/s ... 16 MB/s, and the stored rate when it is another). A choice takes effect at once
// for every upload of the application (the client's one limit, also while a run goes) and is
// stored in the preferences, so that the next start keeps it.
class UploadLimitControl : public QWidget {
    Q_OBJECT
  public:
    // The preference that holds the limit, as a rate text ("4M"; "0" for none).
    static inline const QString kPreferenceKey = QStringLiteral("uploadRateLimit");
    // The choices besides "No limit", in bytes per second.
    static const QList<qint64>& choices();

    // `client` must outlive the control.
    explicit UploadLimitControl(HttpClient& client, QWidget* parent = nullptr);

    // Shows the client's limit and the texts of the current language.
    void refresh();
    qint64 shownRate() const;

    // The stored limit, applied to `client` (at the application's start). A stored text that is
    // not a rate is left alone and no limit applies.
    static void applyStored(HttpClient& client);

  signals:
    void rateChosen(qint64 bytesPerSecond);

  private:
    void chosen(int index);

    HttpClient& client_;
    QLabel* label_;
    QComboBox* box_;
};
