#include "screens/upload/upload_limit_control.h"

#include "core/async/unhandled_errors.h"
#include "core/errors.h"
#include "core/net/network_manager.h"
#include "core/net/token_bucket.h"
#include "core/storage/preferences_store.h"
#include "translations/venue_messages.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

const QList<qint64>& UploadLimitControl::choices() {
    static const QList<qint64> rates{500'000,   1'000'000, 2'000'000,
                                     4'000'000, 8'000'000, 16'000'000};
    return rates;
}

UploadLimitControl::UploadLimitControl(HttpClient& client, QWidget* parent)
    : QWidget(parent), client_(client), label_(new QLabel), box_(new QComboBox) {
    setObjectName(QStringLiteral("uploadLimitControl"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    label_->setObjectName(QStringLiteral("uploadLimitLabel"));
    box_->setObjectName(QStringLiteral("uploadLimitChoice"));
    box_->setCursor(Qt::PointingHandCursor);
    box_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    label_->setBuddy(box_);
    row->addWidget(label_);
    row->addWidget(box_);
    connect(box_, &QComboBox::activated, this, &UploadLimitControl::chosen);
    refresh();
}

void UploadLimitControl::refresh() {
    const qint64 rate = client_.uploadRate();
    QList<qint64> rates{0};
    rates += choices();
    if (!rates.contains(rate)) {
        rates << rate;
        std::sort(rates.begin(), rates.end());
    }
    const QSignalBlocker quiet(box_);
    box_->clear();
    for (const qint64 r : rates)
        box_->addItem(r == 0 ? VenueMessages::noLimit() : VenueMessages::perSecond(r), r);
    box_->setCurrentIndex(int(rates.indexOf(rate)));
    label_->setText(VenueMessages::uploadLimit());
    box_->setAccessibleName(VenueMessages::uploadLimit());
    box_->setToolTip(VenueMessages::uploadLimitHint());
}

qint64 UploadLimitControl::shownRate() const {
    return box_->currentData().toLongLong();
}

void UploadLimitControl::chosen(int index) {
    const qint64 rate = box_->itemData(index).toLongLong();
    client_.setUploadRate(rate);
    if (PreferencesStore& preferences = PreferencesStore::shared(); preferences.isOpen())
        runUnawaited(preferences.setString(kPreferenceKey, RateText::format(rate)));
    emit rateChosen(rate);
}

void UploadLimitControl::applyStored(HttpClient& client) {
    PreferencesStore& preferences = PreferencesStore::shared();
    if (!preferences.isOpen())
        return;
    std::optional<QString> stored;
    try {
        stored = preferences.getString(kPreferenceKey);
    } catch (const StorageError&) {
        return; // not a text: someone else's value, left as it is
    }
    if (!stored)
        return;
    if (const std::optional<qint64> rate = RateText::parse(*stored))
        client.setUploadRate(*rate);
}
