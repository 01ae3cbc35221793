#pragma once

#include "core/upload/ledger.h"

#include <QString>
#include <optional>

// One photo's record in the event's ledger through its job, written at named moments:
// before each request leaves (committed first, so a crash from then on leaves it "sending"),
// and once what became of it is known. Keeps the ledger's calls out of the job's steps.
class LedgerTrail {
  public:
    // `earlier`: the entry of an earlier request whose reply was lost and never settled (the
    // photo goes again on it); none for a new photo.
    LedgerTrail(Ledger& ledger, QString folder, std::optional<qint64> earlier = {})
        : ledger_(ledger), folder_(std::move(folder)), entry_(earlier) {}

    // The request is about to leave.
    void beforeSend(const Ledger::Identity& identity);
    // The service said it keeps the photo.
    void stored(qint64 recordNumber);
    // The event's count proved it arrived.
    void storedByCount();
    void refused(const QString& message);
    // Nothing proves where it is: uncertain until it leaves again, and noted as maybe twice
    // on the event once it is sent again.
    void unproven();
    // Left uncertain (the run cannot settle it now; the next run reads the count first).
    void leftUncertain();
    // The request did not store the photo. Its entry goes, unless an earlier request whose
    // reply was lost may have stored it (`mayBeOnEvent`): then it stays uncertain, to be sent
    // again by the next run should this one not get it through.
    void notStored(bool mayBeOnEvent);

    std::optional<qint64> entry() const { return entry_; }

  private:
    Ledger& ledger_;
    QString folder_;
    std::optional<qint64> entry_;
};
