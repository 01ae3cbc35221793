#include "core/upload/ledger_trail.h"

void LedgerTrail::beforeSend(const Ledger::Identity& identity) {
    if (entry_)
        ledger_.markSending(*entry_, identity);
    else
        entry_ = ledger_.recordSending(identity, folder_);
}

void LedgerTrail::stored(qint64 recordNumber) {
    ledger_.markStored(entry_.value_or(0), recordNumber);
}

void LedgerTrail::storedByCount() {
    ledger_.markStoredByCount(entry_.value_or(0));
}

void LedgerTrail::refused(const QString& message) {
    // The entry keeps its "may be on the event" mark (Ledger::noteSentAgain) through the
    // refusal: the next send of it is announced as one sent again.
    ledger_.markRefused(entry_.value_or(0), message);
}

void LedgerTrail::unproven() {
    ledger_.markUncertain(entry_.value_or(0));
    ledger_.noteSentAgain(entry_.value_or(0));
}

void LedgerTrail::leftUncertain() {
    ledger_.markUncertain(entry_.value_or(0));
}

void LedgerTrail::notStored(bool mayBeOnEvent) {
    if (mayBeOnEvent) {
        ledger_.markUncertain(entry_.value_or(0));
    } else {
        ledger_.remove(entry_.value_or(0));
        entry_.reset();
    }
}
