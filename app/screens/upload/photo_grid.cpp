#include "screens/upload/photo_grid.h"

#include "core/async/worker_pool.h"
#include "core/photo/thumbnail_cache.h"
#include "core/upload/photo_list_model.h"
#include "translations/app_messages.h"
#include "translations/text_lookup.h"

#include <QAccessible>
#include <QFontMetricsF>
#include <QFuture>
#include <QHelpEvent>
#include <QIdentityProxyModel>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <cmath>

namespace {

const QColor kPending(0xE5, 0xE5, 0xEA);
const QColor kUnreadable(0xD1, 0xD1, 0xD6);

// Marks: a badge at the cell's lower right corner, in colours that read on any photo.
const QColor kStoredColour(0x2E, 0x7D, 0x32);
const QColor kSkippedColour(0x1F, 0x6F, 0xB2);
const QColor kRefusedColour(0xE6, 0x7E, 0x00);
const QColor kFailedColour(0xC6, 0x28, 0x28);
const QColor kUncertainColour(0x8E, 0x6A, 0x00);
const QColor kGreyColour(0x6E, 0x6E, 0x73);
const QColor kActiveColour(0x2C, 0x52, 0x82);

// The photo model as the grid shows it: each cell's accessible name and tooltip, worded in the
// current language from the photo's record, over the model's own roles.
class CellTexts : public QIdentityProxyModel {
  public:
    explicit CellTexts(const PhotoGrid& grid) : QIdentityProxyModel(nullptr), grid_(grid) {}

    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::AccessibleTextRole)
            return grid_.accessibleText(index.row());
        if (role == Qt::ToolTipRole)
            return grid_.toolTipText(index.row());
        return QIdentityProxyModel::data(index, role);
    }

  private:
    const PhotoGrid& grid_;
};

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
    : QListView(parent), texts_(new CellTexts(*this)), pool_(std::make_unique<WorkerPool>(2)) {
    texts_->setParent(this);
    // Two decodes at a time (the pool above): enough to fill a screen quickly without starving
    // the upload run.
    cache_.setMaxCost(kCacheBytes);
    shown_.setMaxCost(16LL * 1024 * 1024);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setFrameShape(QFrame::NoFrame);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(true);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::WheelFocus);
    // Wheel, keys and the bar itself all act through the bar's actions; the grid's own
    // scrolling does not. After the user's first, the grid stays where the user put it.
    connect(verticalScrollBar(), &QScrollBar::actionTriggered, this,
            [this] { userScrolled_ = true; });
}

PhotoGrid::~PhotoGrid() {
    // Decodes still queued are dropped; the running ones finish before the pool goes.
    pool_->dropQueued();
    pool_.reset();
}

void PhotoGrid::setPhotoModel(QAbstractItemModel* photos) {
    if (photos == photos_)
        return;
    photos_ = photos;
    texts_->setSourceModel(photos);
    if (!model())
        setModel(texts_);
    startOver();
}

QStringList PhotoGrid::photos() const {
    QStringList paths;
    for (int i = 0; i < count(); ++i)
        paths << pathAt(i);
    return paths;
}

int PhotoGrid::count() const {
    return photos_ ? photos_->rowCount() : 0;
}

QString PhotoGrid::pathAt(int index) const {
    return photos_->index(index, 0).data(PhotoListModel::PathRole).toString();
}

QString PhotoGrid::keyAt(int index) const {
    return photos_->index(index, 0).data(PhotoListModel::ThumbnailKeyRole).toString();
}

PhotoGrid::Mark PhotoGrid::mark(int index) const {
    if (index < 0 || index >= count())
        return {};
    const QModelIndex at = photos_->index(index, 0);
    Mark m;
    m.shown = at.data(PhotoListModel::TouchedRole).toBool();
    if (!m.shown)
        return {};
    m.state = PhotoState(at.data(PhotoListModel::StateRole).toInt());
    const qint64 total = at.data(PhotoListModel::BytesTotalRole).toLongLong();
    const qint64 sent = at.data(PhotoListModel::BytesSentRole).toLongLong();
    m.progress = total > 0 ? float(double(sent) / double(total)) : 0.0f;
    return m;
}

QString PhotoGrid::accessibleText(int index) const {
    if (index < 0 || index >= count())
        return {};
    const QModelIndex at = photos_->index(index, 0);
    return AppMessages::describePhoto(
               at.data().toString(), PhotoState(at.data(PhotoListModel::StateRole).toInt()),
               at.data(PhotoListModel::TouchedRole).toBool(),
               at.data(PhotoListModel::BytesSentRole).toLongLong(),
               at.data(PhotoListModel::BytesTotalRole).toLongLong(),
               at.data(PhotoListModel::CauseRole).toString(), QStringLiteral(", "),
               at.data(PhotoListModel::RawPairRole).toString()) +
           (cullingText(index).isEmpty() ? QString() : QStringLiteral(", ") + cullingText(index));
}

QString PhotoGrid::toolTipText(int index) const {
    if (index < 0 || index >= count())
        return {};
    const QModelIndex at = photos_->index(index, 0);
    return AppMessages::describePhoto(
               at.data().toString(), PhotoState(at.data(PhotoListModel::StateRole).toInt()),
               at.data(PhotoListModel::TouchedRole).toBool(),
               at.data(PhotoListModel::BytesSentRole).toLongLong(),
               at.data(PhotoListModel::BytesTotalRole).toLongLong(),
               at.data(PhotoListModel::CauseRole).toString(), QStringLiteral("\n"),
               at.data(PhotoListModel::RawPairRole).toString()) +
           (cullingText(index).isEmpty() ? QString() : QStringLiteral("\n") + cullingText(index));
}

namespace {

// A label as the catalog words it, when it is one of the five every culling tool offers.
QString shownLabel(const QString& label) {
    for (const char* known : {"Red", "Yellow", "Green", "Blue", "Purple"}) {
        if (label.compare(QLatin1String(known), Qt::CaseInsensitive) == 0)
            return lookUpText(QStringLiteral("uploadView.label") + QLatin1String(known));
    }
    return label;
}

} // namespace

QString PhotoGrid::cullingText(int index) const {
    if (index < 0 || index >= count())
        return {};
    const QModelIndex at = photos_->index(index, 0);
    QStringList words;
    const QVariant rating = at.data(PhotoListModel::RatingRole);
    if (at.data(PhotoListModel::RejectedRole).toBool())
        words << lookUpText(QStringLiteral("uploadView.markRejected"));
    else if (rating.isValid() && rating.toInt() > 0)
        words << lookUpText(QStringLiteral("uploadView.markStars")).arg(rating.toInt());
    if (const QString label = at.data(PhotoListModel::LabelRole).toString(); !label.isEmpty())
        words << shownLabel(label);
    if (at.data(PhotoListModel::PickedRole).toBool())
        words << lookUpText(QStringLiteral("uploadView.markPicked"));
    if (!at.data(PhotoListModel::SelectedRole).toBool())
        words << lookUpText(QStringLiteral("uploadView.cellNotSelected"));
    if (const QString sub = at.data(PhotoListModel::SubfolderRole).toString(); !sub.isEmpty())
        words.prepend(sub);
    return words.join(QStringLiteral(", "));
}

QString PhotoGrid::cullingBadge(int index) const {
    if (index < 0 || index >= count())
        return {};
    const QModelIndex at = photos_->index(index, 0);
    QStringList parts;
    const QVariant rating = at.data(PhotoListModel::RatingRole);
    if (at.data(PhotoListModel::RejectedRole).toBool())
        parts << QStringLiteral("\u2715"); // ✕
    else if (rating.isValid() && rating.toInt() > 0)
        parts << QString(rating.toInt(), QChar(0x2605)); // ★
    if (at.data(PhotoListModel::PickedRole).toBool())
        parts << QStringLiteral("\u2691"); // ⚑
    if (const QString label = at.data(PhotoListModel::LabelRole).toString(); !label.isEmpty())
        parts << shownLabel(label);
    return parts.join(QStringLiteral(" \u00B7 "));
}

void PhotoGrid::startOver() {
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

void PhotoGrid::updateCell(int index) {
    const QRectF cell = cellRect(index).translated(0, -verticalScrollBar()->value());
    viewport()->update(cell.toAlignedRect().adjusted(-3, -3, 3, 3));
}

void PhotoGrid::follow(int index) {
    if (userScrolled_ || index < 0 || index >= count()) {
        return;
    }
    const QRectF cell = cellRect(index);
    QScrollBar* bar = verticalScrollBar();
    const qreal top = bar->value();
    const qreal bottom = top + viewport()->height();
    int target = bar->value();
    if (cell.top() - kMargin < top) {
        target = int(std::floor(cell.top() - kMargin));
    } else if (cell.bottom() + kMargin > bottom) {
        target = int(std::ceil(cell.bottom() + kMargin - viewport()->height()));
    }
    if (target != bar->value()) {
        bar->setValue(target);
    }
}

int PhotoGrid::cellAt(QPoint point) const {
    const QPointF at(point.x(), point.y() + verticalScrollBar()->value());
    for (int index : visibleCells()) {
        if (cellRect(index).contains(at)) {
            return index;
        }
    }
    return -1;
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
    const int n = count();
    if (n == 0 || g.cell <= 0) {
        return cells;
    }
    const qreal top = verticalScrollBar()->value();
    const qreal bottom = top + viewport()->height();
    const qreal pitch = g.cell + kSpacing;
    const int firstRow = std::max(0, int(std::floor((top - kMargin) / pitch)));
    const int rows = (n + g.columns - 1) / g.columns;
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
            if (index >= n) {
                break;
            }
            cells << index;
        }
    }
    return cells;
}

bool PhotoGrid::hasThumbnail(int index) const {
    return index >= 0 && index < count() && cache_.contains(cacheKey(index));
}

QRect PhotoGrid::visualRect(const QModelIndex& index) const {
    if (!index.isValid() || index.row() >= count())
        return {};
    return cellRect(index.row()).translated(0, -verticalScrollBar()->value()).toAlignedRect();
}

void PhotoGrid::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!index.isValid() || index.row() >= count())
        return;
    const QRectF cell = cellRect(index.row());
    QScrollBar* bar = verticalScrollBar();
    const qreal top = bar->value();
    const int height = viewport()->height();
    int target = bar->value();
    if (hint == PositionAtTop || (hint == EnsureVisible && cell.top() - kMargin < top)) {
        target = int(std::floor(cell.top() - kMargin));
    } else if (hint == PositionAtBottom ||
               (hint == EnsureVisible && cell.bottom() + kMargin > top + height)) {
        target = int(std::ceil(cell.bottom() + kMargin - height));
    } else if (hint == PositionAtCenter) {
        target = int(cell.center().y() - height / 2.0);
    }
    bar->setValue(target);
}

QModelIndex PhotoGrid::indexAt(const QPoint& point) const {
    const int index = cellAt(point);
    return index >= 0 && model() ? model()->index(index, 0) : QModelIndex();
}

QModelIndex PhotoGrid::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    const int n = count();
    if (n == 0 || !model())
        return {};
    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return model()->index(0, 0);
    const Geometry g = geometry();
    const int columns = std::max(1, g.columns);
    const qreal pitch = g.cell + kSpacing;
    const int rowsPerPage = pitch > 0 ? std::max(1, int(viewport()->height() / pitch)) : 1;
    int at = current.row();
    switch (action) {
    case MoveLeft:
    case MovePrevious:
        at -= 1;
        break;
    case MoveRight:
    case MoveNext:
        at += 1;
        break;
    case MoveUp:
        at = at >= columns ? at - columns : at;
        break;
    case MoveDown:
        at = at + columns < n ? at + columns : at;
        break;
    case MovePageUp:
        at = std::max(at % columns, at - rowsPerPage * columns);
        break;
    case MovePageDown: {
        const int down = at + rowsPerPage * columns;
        at = down < n ? down : at + ((n - 1 - at) / columns) * columns;
        break;
    }
    case MoveHome:
        at = 0;
        break;
    case MoveEnd:
        at = n - 1;
        break;
    }
    return model()->index(std::clamp(at, 0, n - 1), 0);
}

int PhotoGrid::verticalOffset() const {
    return verticalScrollBar()->value();
}

void PhotoGrid::updateGeometries() {
    updateScrollRange();
    // The item view's own bookkeeping, without the list view's layout of its own.
    QAbstractItemView::updateGeometries();
}

void PhotoGrid::doItemsLayout() {
    QAbstractItemView::doItemsLayout();
}

void PhotoGrid::reset() {
    QAbstractItemView::reset();
    startOver();
}

void PhotoGrid::rowsInserted(const QModelIndex& parent, int start, int end) {
    // A list that grows at its end (a watched folder's arrivals) keeps what is shown, the
    // thumbnails and the scroll position.
    QAbstractItemView::rowsInserted(parent, start, end);
    updateScrollRange();
    requestVisible();
    viewport()->update();
}

void PhotoGrid::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsAboutToBeRemoved(parent, start, end);
    viewport()->update();
}

void PhotoGrid::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                            const QList<int>& roles) {
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    if (topLeft.row() == bottomRight.row())
        updateCell(topLeft.row());
    else
        viewport()->update();
    // A changed file has a new key: its cell wants a new thumbnail.
    requestVisible();
}

void PhotoGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    // The list view would name the cell by a layout of its own, which the grid does not make:
    // a screen reader is told the cell by its row.
    if (QAccessible::isActive() && current.isValid() && hasFocus()) {
        QAccessibleEvent focus(this, QAccessible::Focus);
        focus.setChild(current.row());
        QAccessible::updateAccessibility(&focus);
    }
    QAbstractItemView::currentChanged(current, previous);
    if (previous.isValid())
        updateCell(previous.row());
    if (current.isValid())
        updateCell(current.row());
}

int PhotoGrid::decodeSide() const {
    // About twice the cell, so that a 3:2 photo still covers the square when it fills it;
    // rounded up so that small resizes reuse what is cached.
    const qreal wanted = std::max<qreal>(1, geometry().cell) * devicePixelRatioF() * 2;
    return std::max(50, int(std::ceil(wanted / 50.0)) * 50);
}

QString PhotoGrid::cacheKey(int index) const {
    return keyAt(index) + QLatin1Char('@') + QString::number(decodeSide());
}

void PhotoGrid::updateScrollRange() {
    const Geometry g = geometry();
    const int rows = (count() + g.columns - 1) / g.columns;
    const qreal content = rows == 0 ? 0 : 2 * kMargin + rows * g.cell + (rows - 1) * kSpacing;
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, std::max(0, int(std::ceil(content)) - viewport()->height()));
    bar->setPageStep(viewport()->height());
    bar->setSingleStep(std::max(1, int(g.cell + kSpacing) / 2));
}

void PhotoGrid::requestVisible() {
    wanted_.clear();
    for (int index : visibleCells()) {
        const QString key = cacheKey(index);
        if (!cache_.contains(key) && !inFlight_.contains(key)) {
            wanted_ << index;
        }
    }
    startNext();
}

void PhotoGrid::startNext() {
    while (!wanted_.isEmpty() && inFlight_.size() < pool_->threadCount()) {
        const int index = wanted_.takeFirst();
        if (index >= count())
            continue;
        const QString path = pathAt(index);
        const int side = decodeSide();
        const QString key = cacheKey(index);
        if (cache_.contains(key) || inFlight_.contains(key)) {
            continue;
        }
        inFlight_.insert(key);
        ++decodeCount_;
        const int generation = generation_;
        pool_->submit([path, side] { return loadThumbnail(path, side); })
            .then(this, [this, key, index, generation](const QImage& image) {
                if (generation != generation_) {
                    return;
                }
                inFlight_.remove(key);
                cache_.insert(key, new QImage(image), costOf(image));
                if (index < count() && cacheKey(index) == key) {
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
    const QModelIndex current = currentIndex();
    for (int index : visibleCells()) {
        const QRectF cell = cellRect(index).translated(0, -offset);
        const QString key = keyAt(index) + QLatin1Char('@') + QString::number(side);
        const QImage* thumb = cache_.object(key);
        const Mark mark = this->mark(index);
        if (!thumb || thumb->isNull()) {
            painter.fillRect(cell,
                             thumb || mark.state == PhotoState::NotAPhoto ? kUnreadable : kPending);
        } else {
            const qreal dpr = devicePixelRatioF();
            // A photo the selection leaves out is shown without its colours, so that it never
            // reads as one of the run's photos waiting for its turn (veiled, in colour).
            const bool leftOut =
                photos_ && !photos_->index(index, 0).data(PhotoListModel::SelectedRole).toBool();
            const QString shownKey = QStringLiteral("%1@%2x%3%4")
                                         .arg(key)
                                         .arg(fill_ ? 'f' : 'w')
                                         .arg(qRound(cell.width() * dpr))
                                         .arg(leftOut ? QStringLiteral("g") : QString());
            const QPixmap* pixmap = shown_.object(shownKey);
            if (!pixmap) {
                QImage scaled = scaledForCell(*thumb, cell.size(), side, dpr);
                if (leftOut)
                    scaled = scaled.convertToFormat(QImage::Format_Grayscale8);
                auto* made = new QPixmap(QPixmap::fromImage(scaled));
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
        paintMark(painter, cell, mark);
        if (photos_ &&
            !photos_->index(index, 0).data(PhotoListModel::RawPairRole).toString().isEmpty())
            paintPairTag(painter, cell);
        paintCulling(painter, cell, index);
        if (ringShown_ && hasFocus() && current.isValid() && current.row() == index) {
            // The keyboard's cell: a ring around it, outside the photo.
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(palette().color(QPalette::Highlight), 2.5));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(cell.adjusted(-2, -2, 2, 2), 3, 3);
            painter.restore();
        }
    }
}

void PhotoGrid::paintPairTag(QPainter& painter, const QRectF& cell) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QFont font = this->font();
    font.setBold(true);
    font.setPixelSize(int(std::clamp(cell.width() * 0.11, 8.0, 12.0)));
    painter.setFont(font);
    const QString text = QStringLiteral("RAW"); // the format's name in every language
    const QFontMetricsF metrics(font);
    const qreal inset = std::max<qreal>(3, cell.width() * 0.05);
    // Top right: the culling marks take the top left.
    const qreal width = metrics.horizontalAdvance(text) + metrics.height() * 0.6;
    const QRectF tag(cell.right() - inset - width, cell.top() + inset, width,
                     metrics.height() * 1.15);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 150));
    painter.drawRoundedRect(tag, tag.height() / 4, tag.height() / 4);
    painter.setPen(Qt::white);
    painter.drawText(tag, Qt::AlignCenter, text);
    painter.restore();
}

void PhotoGrid::paintCulling(QPainter& painter, const QRectF& cell, int index) const {
    const QModelIndex at = photos_->index(index, 0);
    const bool selected = at.data(PhotoListModel::SelectedRole).toBool();
    const QString badge = cullingBadge(index);
    const QString subfolder = at.data(PhotoListModel::SubfolderRole).toString();
    if (selected && badge.isEmpty() && subfolder.isEmpty())
        return;
    painter.save();
    if (!subfolder.isEmpty()) {
        // Which camera folder it lies in (two may hold an IMG_0001), at the cell's foot.
        QFont font = painter.font();
        font.setPixelSize(std::max(9, int(cell.height() * 0.11)));
        painter.setFont(font);
        const QFontMetricsF metrics(font);
        const QRectF foot(cell.left(), cell.bottom() - metrics.height() - 2, cell.width(),
                          metrics.height() + 2);
        painter.fillRect(foot, QColor(0, 0, 0, 120));
        painter.setPen(Qt::white);
        painter.drawText(foot.adjusted(3, 0, -3, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(subfolder, Qt::ElideLeft, foot.width() - 6));
    }
    if (!selected)
        painter.fillRect(cell, QColor(255, 255, 255, 165));
    if (!badge.isEmpty()) {
        QFont font = painter.font();
        font.setPixelSize(std::max(9, int(cell.height() * 0.12)));
        painter.setFont(font);
        const QFontMetricsF metrics(font);
        const qreal pad = 3;
        const qreal w =
            std::min(cell.width() - 2 * pad, metrics.horizontalAdvance(badge) + 2 * pad);
        const QRectF pill(cell.left() + pad, cell.top() + pad, w, metrics.height() + pad);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, selected ? 150 : 110));
        painter.drawRoundedRect(pill, 4, 4);
        // Labels keep their colour where one is named, so a glance finds the reds.
        QColor ink(0xFF, 0xD5, 0x4F);
        const QString label = at.data(PhotoListModel::LabelRole).toString().toLower();
        if (at.data(PhotoListModel::RejectedRole).toBool())
            ink = QColor(0xFF, 0x8A, 0x80);
        else if (!at.data(PhotoListModel::RatingRole).isValid() && !label.isEmpty())
            ink = label == QLatin1String("red")      ? QColor(0xFF, 0x8A, 0x80)
                  : label == QLatin1String("green")  ? QColor(0xA5, 0xD6, 0xA7)
                  : label == QLatin1String("blue")   ? QColor(0x90, 0xCA, 0xF9)
                  : label == QLatin1String("purple") ? QColor(0xCE, 0x93, 0xD8)
                                                     : ink;
        painter.setPen(ink);
        painter.drawText(pill.adjusted(pad, 0, -pad, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         metrics.elidedText(badge, Qt::ElideRight, pill.width() - 2 * pad));
    }
    painter.restore();
}

void PhotoGrid::paintMark(QPainter& painter, const QRectF& cell, const Mark& mark) const {
    if (!mark.shown) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const PhotoState state = mark.state;
    // Photos the run has not reached yet are veiled, so the eye finds where it stands.
    if (state == PhotoState::Waiting || state == PhotoState::Preparing ||
        state == PhotoState::Prepared) {
        painter.fillRect(cell, QColor(255, 255, 255, 140));
    }
    if (state == PhotoState::Uploading) {
        // The photo's own progress along the cell's foot.
        const qreal h = std::max<qreal>(4, cell.height() * 0.06);
        const QRectF track(cell.left(), cell.bottom() - h, cell.width(), h);
        painter.fillRect(track, QColor(0, 0, 0, 110));
        painter.fillRect(
            QRectF(track.topLeft(), QSizeF(track.width() * qBound(0.0f, mark.progress, 1.0f), h)),
            QColor(0xFF, 0xFF, 0xFF));
    }
    QColor colour;
    switch (state) {
    case PhotoState::Waiting:
    case PhotoState::Prepared:
        painter.restore();
        return;
    case PhotoState::Preparing:
    case PhotoState::Uploading:
        colour = kActiveColour;
        break;
    case PhotoState::Stored:
        colour = kStoredColour;
        break;
    case PhotoState::Skipped:
        colour = kSkippedColour;
        break;
    case PhotoState::Refused:
        colour = kRefusedColour;
        break;
    case PhotoState::Failed:
        colour = kFailedColour;
        break;
    case PhotoState::Uncertain:
        colour = kUncertainColour;
        break;
    case PhotoState::NotAPhoto:
        colour = kGreyColour;
        break;
    }
    const qreal d = std::clamp(cell.width() * 0.24, 16.0, 26.0);
    const qreal inset = std::max<qreal>(3, cell.width() * 0.05);
    const qreal footing =
        state == PhotoState::Uploading ? std::max<qreal>(4, cell.height() * 0.06) : 0;
    const QRectF badge(cell.right() - inset - d, cell.bottom() - inset - footing - d, d, d);
    // A white ring keeps the badge apart from a photo of the same colour.
    painter.setPen(QPen(Qt::white, std::max<qreal>(1.5, d / 12)));
    painter.setBrush(colour);
    painter.drawEllipse(badge);
    QPen stroke(Qt::white, std::max<qreal>(1.6, d / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(stroke);
    painter.setBrush(Qt::NoBrush);
    const QPointF c = badge.center();
    const qreal r = d / 2;
    switch (state) {
    case PhotoState::Stored:
    case PhotoState::Skipped: {
        QPainterPath tick;
        tick.moveTo(c + QPointF(-0.45 * r, 0.02 * r));
        tick.lineTo(c + QPointF(-0.12 * r, 0.36 * r));
        tick.lineTo(c + QPointF(0.48 * r, -0.34 * r));
        painter.drawPath(tick);
        if (state == PhotoState::Skipped) {
            // Already on the event: a tick inside a ring.
            painter.setPen(QPen(Qt::white, std::max<qreal>(1.0, d / 16)));
            painter.drawEllipse(c, 0.78 * r, 0.78 * r);
        }
        break;
    }
    case PhotoState::Failed:
        painter.drawLine(c + QPointF(-0.35 * r, -0.35 * r), c + QPointF(0.35 * r, 0.35 * r));
        painter.drawLine(c + QPointF(0.35 * r, -0.35 * r), c + QPointF(-0.35 * r, 0.35 * r));
        break;
    case PhotoState::Uploading:
        painter.drawLine(c + QPointF(0, 0.45 * r), c + QPointF(0, -0.42 * r));
        painter.drawLine(c + QPointF(-0.36 * r, -0.06 * r), c + QPointF(0, -0.42 * r));
        painter.drawLine(c + QPointF(0.36 * r, -0.06 * r), c + QPointF(0, -0.42 * r));
        break;
    case PhotoState::Preparing:
        painter.drawArc(QRectF(c - QPointF(0.45 * r, 0.45 * r), QSizeF(0.9 * r, 0.9 * r)), 90 * 16,
                        -270 * 16);
        break;
    case PhotoState::NotAPhoto:
        painter.drawLine(c + QPointF(-0.4 * r, 0), c + QPointF(0.4 * r, 0));
        break;
    case PhotoState::Refused:
    case PhotoState::Uncertain: {
        QFont f = painter.font();
        f.setBold(true);
        f.setPixelSize(int(d * 0.72));
        painter.setFont(f);
        painter.drawText(badge, Qt::AlignCenter,
                         state == PhotoState::Refused ? QStringLiteral("!") : QStringLiteral("?"));
        break;
    }
    case PhotoState::Waiting:
    case PhotoState::Prepared:
        break;
    }
    painter.restore();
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
    QAbstractItemView::resizeEvent(event);
    updateScrollRange();
    requestVisible();
}

void PhotoGrid::wheelEvent(QWheelEvent* event) {
    // The list view turns a vertical wheel sideways in some layouts; the grid scrolls down.
    QAbstractScrollArea::wheelEvent(event);
}

void PhotoGrid::keyPressEvent(QKeyEvent* event) {
    const QModelIndex before = currentIndex();
    ringShown_ = true;
    QListView::keyPressEvent(event);
    if (currentIndex().isValid())
        updateCell(currentIndex().row());
    // Moving through the cells by keyboard is the user's scrolling too.
    if (currentIndex() != before)
        userScrolled_ = true;
}

void PhotoGrid::focusInEvent(QFocusEvent* event) {
    // Tab moves the focus also when the focused button hides (Upload, during a run): only the
    // user's own Tab, which the window marks as a keyboard change, rings the cell.
    if ((event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) &&
        window()->testAttribute(Qt::WA_KeyboardFocusChange))
        ringShown_ = true;
    QListView::focusInEvent(event);
}

void PhotoGrid::focusOutEvent(QFocusEvent* event) {
    ringShown_ = false;
    QListView::focusOutEvent(event);
}

void PhotoGrid::mousePressEvent(QMouseEvent* event) {
    ringShown_ = false;
    QListView::mousePressEvent(event);
}

void PhotoGrid::scrollContentsBy(int, int) {
    viewport()->update();
    requestVisible();
}

bool PhotoGrid::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const int index = cellAt(help->pos());
        const QString tip = index >= 0 ? toolTipText(index) : QString();
        if (tip.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(
                help->globalPos(), tip, viewport(),
                cellRect(index).translated(0, -verticalScrollBar()->value()).toAlignedRect());
        }
        return true;
    }
    return QListView::viewportEvent(event);
}
