#pragma once

#include "core/upload/photo_item.h"

#include <QCache>
#include <QHash>
#include <QImage>
#include <QListView>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <memory>

class QIdentityProxyModel;
class QPainter;
class WorkerPool;

// The Upload screen's grid of photo thumbnails, a view of the session's photo model: square
// cells at most 100 px wide, 10 px apart, 8 px margin, filled row by row. Only the rows in view
// are painted and only their thumbnails are decoded, on worker threads, at about twice the
// cell's size (libjpeg's scaled decoding) and upright; a bounded cache keeps recent ones. A
// folder of hundreds of 24-megapixel photos thus never holds a full-size photo in memory and
// never blocks the window.
//
// Each cell a run has taken carries its photo's mark (waiting, uploading with its progress,
// stored, refused...), drawn over the thumbnail at the cell's corner so that it reads the same
// whether photos fill their cells or are shown whole. The grid follows the photo on the wire
// until the user scrolls it.
//
// It is an item view, so the keyboard and a screen reader reach every cell: the arrow keys
// move between cells, and each cell's accessible name tells its photo's name and state ("a.JPG,
// Uploaded"). It holds no state of a photo: every mark and text is read from the model.
class PhotoGrid : public QListView {
    Q_OBJECT
  public:
    static constexpr int kMaxCell = 100;
    static constexpr int kSpacing = 10;
    static constexpr int kMargin = 8;
    // Upper bound of the thumbnail cache.
    static constexpr qint64 kCacheBytes = 64LL * 1024 * 1024;

    struct Geometry {
        int columns = 1;
        qreal cell = 0; // side of a square cell
    };
    // Columns and cell side for a viewport of this width.
    static Geometry geometryFor(int width);

    explicit PhotoGrid(QWidget* parent = nullptr);
    ~PhotoGrid() override;

    // The photos shown (a PhotoListModel, or none). The grid reads it through a layer of its
    // own that adds the cells' texts in the current language.
    void setPhotoModel(QAbstractItemModel* photos);
    QAbstractItemModel* photoModel() const { return photos_; }
    // The photos' paths, in cell order.
    QStringList photos() const;
    int count() const;

    // Fill the square and cut (true), or show the whole photo, never enlarged (false).
    void setFill(bool fill);
    bool fill() const { return fill_; }

    // What a cell shows of its photo's fate in a run; nothing while `shown` is false.
    struct Mark {
        bool shown = false;
        PhotoState state = PhotoState::Waiting;
        float progress = 0; // of the upload, 0..1, while uploading
        bool operator==(const Mark&) const = default;
    };
    // Read from the model.
    Mark mark(int index) const;
    // The texts of cell i: its accessible name ("a.JPG, Uploaded") and its tooltip (the name,
    // then on a line of its own the state and its cause).
    QString accessibleText(int index) const;
    QString toolTipText(int index) const;

    // Brings cell i into view, unless the user scrolled since the last resetFollow().
    void follow(int index);
    // The grid follows again (a new run).
    void resetFollow() { userScrolled_ = false; }
    bool userScrolled() const { return userScrolled_; }
    // The cell under a point of the viewport, or -1.
    int cellAt(QPoint point) const;

    Geometry geometry() const { return geometryFor(viewport()->width()); }
    // The rectangle of cell i in content coordinates (before scrolling).
    QRectF cellRect(int index) const;
    // Indexes of the cells at least partly in view.
    QList<int> visibleCells() const;
    // The thumbnail of photo i when decoded and still cached.
    bool hasThumbnail(int index) const;
    // How many thumbnails were decoded since the photos were set.
    int decodeCount() const { return decodeCount_; }

    // The item view's geometry, in the grid's own terms.
    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;

  signals:
    // A thumbnail arrived (tests and the benchmark wait for these).
    void thumbnailReady(int index);

  protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override { return 0; }
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect&, QItemSelectionModel::SelectionFlags) override {}
    QRegion visualRegionForSelection(const QItemSelection&) const override { return {}; }
    void updateGeometries() override;
    void doItemsLayout() override;
    void reset() override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                     const QList<int>& roles = QList<int>()) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

  private:
    QString pathAt(int index) const;
    QString keyAt(int index) const; // the thumbnail's key without its size
    int decodeSide() const;
    QImage scaledForCell(const QImage& thumb, QSizeF cell, int side, qreal dpr) const;
    QString cacheKey(int index) const;
    void updateScrollRange();
    void requestVisible();
    void startNext();
    // Forgets what was decoded for another list (a new model, a reset).
    void startOver();
    void paintMark(QPainter& painter, const QRectF& cell, const Mark& mark) const;
    // A JPEG with its RAW beside it: a "RAW" tag in the cell's top right corner.
    void paintPairTag(QPainter& painter, const QRectF& cell) const;
    // The photographer's culling: a photo the selection leaves out is dimmed, and its stars,
    // label or flag are shown at its top.
    void paintCulling(QPainter& painter, const QRectF& cell, int index) const;

  public:
    // Cell i's culling as words ("3 stars, Red, not selected"); empty when it has none.
    QString cullingText(int index) const;
    // As painted at the cell's top ("★★★ · Red"); empty when it has none.
    QString cullingBadge(int index) const;

  private:
    void updateCell(int index);

    QPointer<QAbstractItemModel> photos_;
    QIdentityProxyModel* texts_ = nullptr;
    bool fill_ = true;
    bool userScrolled_ = false;
    // The keyboard's cell is ringed once the keyboard reached the grid (Tab, or a key), not
    // when a click elsewhere left the focus here.
    bool ringShown_ = false;
    QCache<QString, QImage> cache_;
    // Thumbnails already scaled and cut for their cell, so that a repaint only copies pixels.
    QCache<QString, QPixmap> shown_;
    QSet<QString> inFlight_;
    // Cells in view whose thumbnails are not decoded yet, in cell order.
    QList<int> wanted_;
    std::unique_ptr<WorkerPool> pool_;
    int generation_ = 0;
    int decodeCount_ = 0;
};
