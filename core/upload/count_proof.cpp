#include "core/upload/count_proof.h"

CountJudgement judgeCount(const CountReading& r) {
    CountJudgement judgement;
    // What our own uploads explain: the last reading and the uploads confirmed since, and up
    // to `pending` requests that may or may not have arrived. Before any reading, none of the
    // event's photos are ours to explain.
    const qint64 ours = r.lastCount ? *r.lastCount + r.confirmedSinceLast : 0;
    judgement.foreignUploads = r.count < ours || r.count > ours + r.pending;
    if (r.pending <= 0)
        return judgement;
    const bool alone = !r.foreignUploadsSeen && !judgement.foreignUploads;
    if (alone && r.inTime && r.count == ours + r.pending)
        judgement.verdict = CountVerdict::Stored;
    else if (alone && r.inTime && r.count == ours)
        judgement.verdict = CountVerdict::NotStored;
    else
        judgement.verdict = CountVerdict::Unproven;
    return judgement;
}
