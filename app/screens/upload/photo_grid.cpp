#include "screens/upload/photo_grid.h"

#include "core/async/worker_pool.h"
#include "core/photo/thumbnail_cache.h"

#include <QFuture>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>

namespace {

const QColor kPending(0xE5, 0xE5, 0xEA);
const QColor kUnreadable(0xD1, 0xD1, 0xD6);

qint64 costOf(const QImage& image) {
    return std::max<qint64>(1, image.sizeInBytes());
}

} // namespace

PhotoGrid::Geometry PhotoGrid::geometryFor(int width) {
    const qreal usable = qreal(width) - 2 * kMargin;
    Geometry g;
    if (usable <= 0) {
        return g;
    }
    g.columns = std::max(1, int(std::ceil((usable + kSpacing) / qreal(kMaxCell + kSpacing))));
    g.cell = (usable - qreal(g.columns - 1) * kSpacing) / qreal(g.columns);
    return g;
}

PhotoGrid::PhotoGrid(QWidget* parent)
    : QAbstractScrollArea(parent), pool_(std::make_unique<WorkerPool>(2)) {
    // Two decodes at a time (the pool above): enough to fill a screen quickly without starving
    // the upload run.
    cache_.setMaxCost(kCacheBytes);
    shown_.setMaxCost(16LL * 1024 * 1024);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    viewport()->setAutoFillBackground(false);
    setFocusPolicy(Qt::WheelFocus);
}

PhotoGrid::~PhotoGrid() {
    // Decodes still queued are dropped; the running ones finish before the pool goes.
    pool_->dropQueued();
    pool_.reset();
}

void PhotoGrid::setPhotos(const QStringList& paths) {
    if (paths == paths_) {
        return;
    }
    paths_ = paths;
    ++generation_;
    decodeCount_ = 0;
    wanted_.clear();
    inFlight_.clear();
    pool_->dropQueued();
    verticalScrollBar()->setValue(0);
    updateScrollRange();
    requestVisible();
    viewport()->update();
}

void PhotoGrid::setFill(bool fill) {
    if (fill == fill_) {
        return;
    }
    fill_ = fill;
    viewport()->update();
}

void PhotoGrid::setScrollLocked(bool locked) {
    locked_ = locked;
    verticalScrollBar()->setEnabled(!locked);
}

QRectF PhotoGrid::cellRect(int index) const {
    const Geometry g = geometry();
    const int row = index / g.columns;
    const int column = index % g.columns;
    return {kMargin + column * (g.cell + kSpacing), kMargin + row * (g.cell + kSpacing), g.cell,
            g.cell};
}

QList<int> PhotoGrid::visibleCells() const {
    QList<int> cells;
    const Geometry g = geometry();
    if (paths_.isEmpty() || g.cell <= 0) {
        return cells;
    }
    const qreal top = verticalScrollBar()->value();
    const qreal bottom = top + viewport()->height();
    const qreal pitch = g.cell + kSpacing;
    const int firstRow = std::max(0, int(std::floor((top - kMargin) / pitch)));
    const int rows = int((paths_.size() + g.columns - 1) / g.columns);
    for (int row = firstRow; row < rows; ++row) {
        const qreal y = kMargin + row * pitch;
        if (y >= bottom) {
            break;
        }
        if (y + g.cell <= top) {
            continue;
        }
        for (int column = 0; column < g.columns; ++column) {
            const int index = row * g.columns + column;
            if (index >= paths_.size()) {
                break;
            }
            cells << index;
        }
    }
    return cells;
}

bool PhotoGrid::hasThumbnail(int index) const {
    return index >= 0 && index < paths_.size() && cache_.contains(cacheKey(paths_[index]));
}

int PhotoGrid::decodeSide() const {
    // About twice the cell, so that a 3:2 photo still covers the square when it fills it;
    // rounded up so that small resizes reuse what is cached.
    const qreal wanted = std::max<qreal>(1, geometry().cell) * devicePixelRatioF() * 2;
    return std::max(50, int(std::ceil(wanted / 50.0)) * 50);
}

QString PhotoGrid::cacheKey(const QString& path) const {
    return path + QLatin1Char('@') + QString::number(decodeSide());
}

void PhotoGrid::updateScrollRange() {
    const Geometry g = geometry();
    const int rows = int((paths_.size() + g.columns - 1) / g.columns);
    const qreal content = rows == 0 ? 0 : 2 * kMargin + rows * g.cell + (rows - 1) * kSpacing;
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, std::max(0, int(std::ceil(content)) - viewport()->height()));
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(std::max(1, int(g.cell + kSpacing) / 2));
}

void PhotoGrid::requestVisible() {
    wanted_.clear();
    for (int index : visibleCells()) {
        const QString key = cacheKey(paths_[index]);
        if (!cache_.contains(key) && !inFlight_.contains(key)) {
            wanted_ << paths_[index];
        }
    }
    startNext();
}

void PhotoGrid::startNext() {
    while (!wanted_.isEmpty() && inFlight_.size() < pool_->threadCount()) {
        const QString path = wanted_.takeFirst();
        const int side = decodeSide();
        const QString key = path + QLatin1Char('@') + QString::number(side);
        if (cache_.contains(key) || inFlight_.contains(key)) {
            continue;
        }
        inFlight_.insert(key);
        ++decodeCount_;
        const int generation = generation_;
        pool_->submit([path, side] { return loadThumbnail(path, side); })
            .then(this, [this, key, path, generation](const QImage& image) {
                if (generation != generation_) {
                    return;
                }
                inFlight_.remove(key);
                cache_.insert(key, new QImage(image), costOf(image));
                const int index = int(paths_.indexOf(path));
                if (index >= 0) {
                    emit thumbnailReady(index);
                }
                viewport()->update();
                requestVisible();
            });
    }
}

void PhotoGrid::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    const int side = decodeSide();
    const qreal offset = verticalScrollBar()->value();
    for (int index : visibleCells()) {
        const QRectF cell = cellRect(index).translated(0, -offset);
        const QImage* thumb =
            cache_.object(paths_[index] + QLatin1Char('@') + QString::number(side));
        if (!thumb || thumb->isNull()) {
            painter.fillRect(cell, thumb ? kUnreadable : kPending);
            continue;
        }
        const qreal dpr = devicePixelRatioF();
        const QString shownKey = QStringLiteral("%1@%2@%3x%4")
                                     .arg(paths_[index])
                                     .arg(side)
                                     .arg(fill_ ? 'f' : 'w')
                                     .arg(qRound(cell.width() * dpr));
        const QPixmap* pixmap = shown_.object(shownKey);
        if (!pixmap) {
            auto* made =
                new QPixmap(QPixmap::fromImage(scaledForCell(*thumb, cell.size(), side, dpr)));
            made->setDevicePixelRatio(dpr);
            shown_.insert(shownKey, made,
                          std::max<qint64>(1, qint64(made->width()) * made->height() * 4));
            pixmap = made;
        }
        const QSizeF shownSize = pixmap->deviceIndependentSize();
        const QPointF at(cell.x() + (cell.width() - shownSize.width()) / 2,
                         cell.y() + (cell.height() - shownSize.height()) / 2);
        painter.drawPixmap(at, *pixmap);
    }
}

QImage PhotoGrid::scaledForCell(const QImage& thumb, QSizeF cell, int side, qreal dpr) const {
    const QSizeF size = thumb.size();
    const QSize target = (cell * dpr).toSize();
    if (target.isEmpty()) {
        return {};
    }
    if (fill_) {
        // Cover the square and cut what lies outside it.
        const int s = int(std::min(size.width(), size.height()));
        const QImage square =
            thumb.copy(int((size.width() - s) / 2), int((size.height() - s) / 2), s, s);
        return square.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // The whole photo, scaled down to fit; a photo smaller than the cell keeps its size (a
    // thumbnail below the decoding size is the whole photo).
    const bool wholePhoto = std::max(size.width(), size.height()) < side;
    qreal scale = std::min(target.width() / size.width(), target.height() / size.height());
    if (wholePhoto) {
        scale = std::min(scale, dpr);
    }
    const QSize shown = (size * scale).toSize().expandedTo(QSize(1, 1));
    return thumb.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

void PhotoGrid::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    updateScrollRange();
    requestVisible();
}

void PhotoGrid::wheelEvent(QWheelEvent* event) {
    if (locked_) {
        event->ignore();
        return;
    }
    QAbstractScrollArea::wheelEvent(event);
}

void PhotoGrid::keyPressEvent(QKeyEvent* event) {
    if (locked_) {
        event->ignore();
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void PhotoGrid::scrollContentsBy(int, int) {
    viewport()->update();
    requestVisible();
}
