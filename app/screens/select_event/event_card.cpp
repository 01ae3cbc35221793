#include "screens/select_event/event_card.h"

#include "translations/text_lookup.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

namespace {

constexpr qreal kPadding = 12.0;
constexpr int kTitleLines = 2;

// Deep enough for white text to stay readable on every one of them.
const QColor kCardColours[] = {
    QColor(0x0A, 0x6C, 0xE0), QColor(0x5E, 0x5C, 0xE6), QColor(0x9B, 0x4D, 0xCA),
    QColor(0xD6, 0x33, 0x5C), QColor(0xD9, 0x6A, 0x12), QColor(0x12, 0x8A, 0x9E),
    QColor(0x2B, 0x8A, 0x57), QColor(0x4A, 0x5A, 0x78),
};

} // namespace

EventCard::EventCard(const Event& event, QWidget* parent)
    : QAbstractButton(parent), event_(event),
      photosText_(QStringLiteral(" ") + QString::number(event.yuklenenResimSayisi) +
                  QStringLiteral(" ") + lookUpText(QStringLiteral("selectEvent.photos"))) {
    // A card keeps its colour from one fetch to the next.
    const auto count = qint64(std::size(kCardColours));
    colour_ = kCardColours[((event.etkinlikId % count) + count) % count];
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setText(event.etkinlikBaslik);
    setAccessibleName(event.etkinlikBaslik);
    setAccessibleDescription(photosText_.trimmed());
}

void EventCard::setActivity(const QString& activity) {
    if (activity == activity_)
        return;
    activity_ = activity;
    setAccessibleDescription(activity_.isEmpty()
                                 ? photosText_.trimmed()
                                 : photosText_.trimmed() + QStringLiteral(", ") + activity_);
    update();
}

QFont EventCard::titleFont() const {
    QFont f = font();
    f.setPixelSize(15);
    f.setWeight(QFont::DemiBold);
    return f;
}

QFont EventCard::photosFont() const {
    QFont f = font();
    f.setPixelSize(13);
    return f;
}

QRectF EventCard::textArea() const {
    return QRectF(rect()).adjusted(kPadding, kPadding - 2, -kPadding, -kPadding + 2);
}

QStringList EventCard::titleLines() const {
    const QFontMetricsF metrics(titleFont());
    const qreal width = std::max<qreal>(0.0, textArea().width());
    // Room left above the photos line.
    const qreal room = textArea().height() - QFontMetricsF(photosFont()).height() - 4;
    const int maxLines = std::max(1, std::min(kTitleLines, int(room / metrics.lineSpacing())));

    QStringList lines;
    QTextLayout layout(event_.etkinlikBaslik, titleFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        line.setLineWidth(width);
        if (lines.size() == maxLines - 1) {
            // The last allowed line takes the rest of the title, cut short if it must be.
            const QString rest = event_.etkinlikBaslik.mid(line.textStart());
            lines << metrics.elidedText(rest.simplified(), Qt::ElideRight, width);
            break;
        }
        lines << event_.etkinlikBaslik.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

void EventCard::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    const QStringList lines = titleLines();
    const bool cut = !lines.isEmpty() && lines.join(QLatin1Char(' ')).simplified() !=
                                             event_.etkinlikBaslik.simplified();
    setToolTip(cut ? event_.etkinlikBaslik : QString());
}

void EventCard::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        animateClick();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void EventCard::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void EventCard::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void EventCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    const QRectF tile = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QColor base = colour_;
    if (isDown()) {
        base = base.darker(115);
    } else if (hovered_) {
        base = base.lighter(110);
    }
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    fill.setColorAt(0.0, base.lighter(118));
    fill.setColorAt(1.0, base);
    QPainterPath shape;
    shape.addRoundedRect(tile, kRadius, kRadius);
    p.fillPath(shape, fill);
    if (hasFocus()) {
        p.setPen(QPen(QColor(255, 255, 255, 200), 2));
        p.drawRoundedRect(tile.adjusted(2, 2, -2, -2), kRadius - 1, kRadius - 1);
    }

    const QRectF area = textArea();
    p.setPen(QColor(0xFF, 0xFF, 0xFF));
    p.setFont(titleFont());
    const QFontMetricsF titleMetrics(titleFont());
    qreal y = area.top() + titleMetrics.ascent();
    for (const QString& line : titleLines()) {
        p.drawText(QPointF(area.left(), y), line);
        y += titleMetrics.lineSpacing();
    }

    p.setFont(photosFont());
    const QFontMetricsF photoMetrics(photosFont());
    const qreal photosWidth = area.width() + photoMetrics.horizontalAdvance(QLatin1Char(' '));
    if (!activity_.isEmpty()) {
        // A pill at the lower right, the photo count beside it when both fit; on a narrow tile
        // the pill alone, at the left: what goes on now matters more than the count fetched
        // when the screen opened.
        const qreal pad = 6;
        const qreal w = std::min(area.width(), photoMetrics.horizontalAdvance(activity_) + 2 * pad);
        const qreal h = photoMetrics.height() + 4;
        const bool both = photoMetrics.horizontalAdvance(photosText_) + pad + w <= photosWidth;
        const QRectF pill(both ? area.right() - w : area.left(), area.bottom() - h + 2, w, h);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 60));
        p.drawRoundedRect(pill, h / 2, h / 2);
        p.setPen(QColor(0xFF, 0xFF, 0xFF));
        p.drawText(pill.adjusted(pad, 0, -pad, 0), Qt::AlignCenter,
                   photoMetrics.elidedText(activity_, Qt::ElideRight, w - 2 * pad));
        if (!both)
            return;
    }
    p.setPen(QColor(255, 255, 255, 225));
    p.drawText(QPointF(area.left(), area.bottom() - photoMetrics.descent()),
               photoMetrics.elidedText(photosText_, Qt::ElideRight, photosWidth));
}
