#pragma once

#include "core/upload/photo_item.h"

#include <QAbstractScrollArea>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QStringList>
#include <functional>
#include <memory>

class QPainter;
class WorkerPool;

// The Upload screen's grid of photo thumbnails: square cells at most 100 px wide, 10 px
// apart, 8 px margin, filled row by row. Only the rows in view are painted and only their
// thumbnails are decoded, on worker threads, at about twice the cell's size (libjpeg's scaled
// decoding) and upright; a bounded cache keeps recent ones. A folder of hundreds of
// 24-megapixel photos thus never holds a full-size photo in memory and never blocks the window.
//
// During and after a run each cell carries its photo's mark (waiting, uploading with its
// progress, stored, refused...), drawn over the thumbnail at the cell's corner so that it reads
// the same whether photos fill their cells or are shown whole. The grid follows the photo on the
// wire until the user scrolls it.
class PhotoGrid : public QAbstractScrollArea {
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

    // What a cell shows of its photo's fate in a run; nothing while `shown` is false.
    struct Mark {
        bool shown = false;
        PhotoState state = PhotoState::Waiting;
        float progress = 0; // of the upload, 0..1, while uploading
        bool operator==(const Mark&) const = default;
    };

    // A new list drops the marks; a list that only grows at its end keeps them, and the
    // thumbnails and scroll position with them.
    void setPhotos(const QStringList& paths);
    const QStringList& photos() const { return paths_; }

    // Fill the square and cut (true), or show the whole photo, never enlarged (false).
    void setFill(bool fill);
    bool fill() const { return fill_; }

    void setMark(int index, const Mark& mark);
    Mark mark(int index) const;
    void clearMarks();
    // The text shown when the pointer rests on cell i (its name, state and cause).
    void setToolTipSource(std::function<QString(int)> source) {
        toolTipSource_ = std::move(source);
    }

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

  signals:
    // A thumbnail arrived (tests and the benchmark wait for these).
    void thumbnailReady(int index);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent* event) override;

  private:
    int decodeSide() const;
    QImage scaledForCell(const QImage& thumb, QSizeF cell, int side, qreal dpr) const;
    QString cacheKey(const QString& path) const;
    void updateScrollRange();
    void requestVisible();
    void startNext();
    void paintMark(QPainter& painter, const QRectF& cell, const Mark& mark) const;
    void updateCell(int index);

    QStringList paths_;
    bool fill_ = true;
    QList<Mark> marks_; // as many as paths_, or empty when none is shown
    std::function<QString(int)> toolTipSource_;
    bool userScrolled_ = false;
    QCache<QString, QImage> cache_;
    // Thumbnails already scaled and cut for their cell, so that a repaint only copies pixels.
    QCache<QString, QPixmap> shown_;
    QSet<QString> inFlight_;
    QStringList wanted_; // cache keys of cells in view, not yet decoded, in cell order
    QHash<QString, int> indexOfKey_;
    std::unique_ptr<WorkerPool> pool_;
    int generation_ = 0;
    int decodeCount_ = 0;
};
