#pragma once

#include <QAbstractScrollArea>
#include <QCache>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QStringList>
#include <memory>

class WorkerPool;

// The Upload screen's grid of photo thumbnails: square cells at most 100 px wide, 10 px
// apart, 8 px margin, filled row by row. Only the rows in view are painted and only their
// thumbnails are decoded, on worker threads, at about twice the cell's size (libjpeg's scaled
// decoding) and upright; a bounded cache keeps recent ones. A folder of hundreds of
// 24-megapixel photos thus never holds a full-size photo in memory and never blocks the window.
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

    void setPhotos(const QStringList& paths);
    const QStringList& photos() const { return paths_; }

    // Fill the square and cut (true), or show the whole photo, never enlarged (false).
    void setFill(bool fill);
    bool fill() const { return fill_; }

    // While locked the grid does not scroll by wheel, keys or scroll bar.
    void setScrollLocked(bool locked);
    bool scrollLocked() const { return locked_; }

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

  private:
    int decodeSide() const;
    QImage scaledForCell(const QImage& thumb, QSizeF cell, int side, qreal dpr) const;
    QString cacheKey(const QString& path) const;
    void updateScrollRange();
    void requestVisible();
    void startNext();

    QStringList paths_;
    bool fill_ = true;
    bool locked_ = false;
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
