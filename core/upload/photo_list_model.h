#pragma once

#include "core/upload/photo_item.h"

#include <QAbstractListModel>
#include <QList>
#include <QTimer>
#include <chrono>

class UploadSession;

// The photos of an upload session as a list model, one row per photo in the session's order
// (the folder's listing, then what a watch or a later run added). It holds nothing of its
// own: every answer is read from the session's one record of the photo at the moment it is
// asked.
//
// A run changes a photo many times a second while it is on the wire, and a run over thousands
// of photos changes thousands of rows: changes are gathered and told at most once per
// kBatchInterval for each row, as contiguous ranges, which is all a view needs to redraw.
// Rows that join the session are told at once.
class PhotoListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role {
        // Qt::DisplayRole: the photo's name as people read it.
        PathRole = Qt::UserRole + 1, // as the folder listing spells it
        StateRole,                   // PhotoState, as an int
        BytesSentRole,               // body bytes on the wire while uploading, else 0
        BytesTotalRole,              // the body's size while uploading, else 0
        CauseRole,        // why it was refused, failed or left uncertain; a note on a stored or
                          // skipped photo (sent again, same photo as another); else empty
        ThumbnailKeyRole, // changes when the file the thumbnail shows may have changed
        TouchedRole,      // a run of the session has taken the photo: its state means something
        RawPairRole,      // the name of the RAW beside a JPEG (one photo with it), else empty
        SelectedRole,     // the session's selection takes the photo (always, with "all photos")
        RatingRole,       // its stars, -1 rejected; an invalid QVariant when unrated or not read
        LabelRole,        // its colour label as written; empty when none
        PickedRole,       // flagged as a pick
        RejectedRole,     // rejected (a rating of -1 or a reject flag)
        SubfolderRole, // its folder below the chosen one ("101CANON"); empty in the folder itself
    };
    static constexpr std::chrono::milliseconds kBatchInterval{100};

    explicit PhotoListModel(const UploadSession& session, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Told by the session.
    void beginAppend(int count);
    void endAppend();
    // The row's record changed: told with the next batch.
    void noteChanged(int row);
    // Tells the gathered changes now (the batch's timer does it by itself).
    void flush();
    // Changes gathered and not yet told.
    bool hasPending() const { return !pending_.isEmpty(); }

  private:
    const UploadSession& session_;
    // One flag per row, and the rows flagged, so that noting a change is cheap and a row is
    // told once per batch however often it changed.
    QList<bool> flagged_;
    QList<int> pending_;
    QTimer batch_;
};
