#include "screens/select_event/select_event_view.h"

#include "core/upload/upload_sessions.h"
#include "screens/select_event/event_card.h"
#include "screens/select_event/event_card_grid.h"
#include "translations/app_messages.h"
#include "translations/text_lookup.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// Narrow enough to sit inside the grid's 8-pixel right margin.
constexpr int kBarWidth = 7;

// The grid's width is the screen's width less its margins whether or not it scrolls, so the
// scroll bar floats over the right margin instead of taking width from the grid.
class OverlayScrollArea : public QScrollArea {
  public:
    explicit OverlayScrollArea(QWidget* parent) : QScrollArea(parent) {
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        bar_ = new QScrollBar(Qt::Vertical, this);
        bar_->setObjectName(QStringLiteral("eventScrollBar"));
        bar_->setCursor(Qt::ArrowCursor);
        bar_->setStyleSheet(QStringLiteral(
            "QScrollBar:vertical { background: transparent; width: 7px; margin: 0; }"
            "QScrollBar::handle:vertical { background: rgba(0, 0, 0, 70); border-radius: 3px; "
            "min-height: 28px; }"
            "QScrollBar::handle:vertical:hover { background: rgba(0, 0, 0, 110); }"
            "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
            "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: "
            "transparent; }"));
        QScrollBar* inner = verticalScrollBar();
        connect(inner, &QScrollBar::rangeChanged, this, [this](int min, int max) {
            bar_->setRange(min, max);
            bar_->setVisible(max > min);
        });
        connect(inner, &QScrollBar::valueChanged, bar_, &QScrollBar::setValue);
        connect(bar_, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
        bar_->setVisible(false);
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QScrollArea::resizeEvent(event);
        bar_->setPageStep(verticalScrollBar()->pageStep());
        bar_->setSingleStep(verticalScrollBar()->singleStep());
        bar_->setGeometry(width() - kBarWidth, 2, kBarWidth, height() - 4);
        bar_->raise();
    }

  private:
    QScrollBar* bar_ = nullptr;
};

} // namespace

SelectEventView::SelectEventView(UploadSessions* sessions, QWidget* parent)
    : SelectEventViewModel(sessions, parent) {
    setObjectName(QStringLiteral("selectEventView"));
    // A run or a watch of an event goes on behind this screen: its card follows it.
    if (sessions)
        connect(sessions, &UploadSessions::changed, this, [this] { showActivity(); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(newBody());
    redraw();
}

QWidget* SelectEventView::newBody() {
    auto* body = new QWidget(this);
    body->setObjectName(QStringLiteral("selectEventBody"));

    auto* title = new QLabel(lookUpText(QStringLiteral("selectEvent.selectEvent")), body);
    title->setObjectName(QStringLiteral("selectEventTitle"));
    QFont heading = title->font();
    heading.setPixelSize(24);
    heading.setWeight(QFont::Bold);
    title->setFont(heading);
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Lined up with the text inside the cards below.
    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(20, 18, 20, 14);
    titleRow->addWidget(title);

    auto* divider = new QFrame(body);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: #D1D1D6; border: none;"));

    scroll_ = new OverlayScrollArea(body);
    scroll_->setObjectName(QStringLiteral("eventScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidget(eventCardGrid());

    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(titleRow);
    layout->addWidget(divider);
    layout->addWidget(scroll_, 1);
    layout->addWidget(statusPanel(), 1);
    return body;
}

QWidget* SelectEventView::statusPanel() {
    status_ = new QWidget;
    status_->setObjectName(QStringLiteral("eventStatus"));
    statusText_ = new QLabel(status_);
    statusText_->setObjectName(QStringLiteral("eventStatusText"));
    statusText_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    statusText_->setWordWrap(true);
    statusText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont f = statusText_->font();
    f.setPointSizeF(13);
    statusText_->setFont(f);
    statusText_->setStyleSheet(QStringLiteral("color: #3A3A3C;"));

    // A bar that runs to and fro: how long the list takes is not known.
    loadingIndicator_ = new QProgressBar(status_);
    loadingIndicator_->setObjectName(QStringLiteral("loadingIndicator"));
    loadingIndicator_->setRange(0, 0);
    loadingIndicator_->setTextVisible(false);
    loadingIndicator_->setFixedSize(180, 6);

    const auto button = [this](const QString& name, auto action) {
        auto* b = new QPushButton(status_);
        b->setObjectName(name);
        b->setCursor(Qt::PointingHandCursor);
        connect(b, &QPushButton::clicked, this, action);
        return b;
    };
    retryButton_ = button(QStringLiteral("retryButton"), [this] { retryOnPress(); });
    retryButton_->setProperty("accent", true);
    logoutButton_ = button(QStringLiteral("logoutButton"), [this] { logoutOnPress(); });

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch(1);
    buttons->addWidget(retryButton_);
    buttons->addWidget(logoutButton_);
    buttons->addStretch(1);

    auto* column = new QVBoxLayout(status_);
    // The text takes the width between the margins, so a long failure wraps onto lines of a
    // known width (a wrapped label given only its own hint would be cut short).
    column->setContentsMargins(64, 0, 64, 24);
    column->setSpacing(14);
    // Where the first row of cards would stand.
    column->addSpacing(72);
    column->addWidget(loadingIndicator_, 0, Qt::AlignHCenter);
    column->addWidget(statusText_);
    column->addLayout(buttons);
    column->addStretch(1);
    status_->setVisible(false);
    return status_;
}

EventCardGrid* SelectEventView::eventCardGrid() {
    grid_ = new EventCardGrid;
    grid_->setAutoFillBackground(false);
    return grid_;
}

EventCard* SelectEventView::eventCard(const Event& event) {
    auto* card = new EventCard(event);
    connect(card, &EventCard::clicked, this, [this, card] { onEventSelected(card->event()); });
    return card;
}

void SelectEventView::redraw() {
    // Cards are made anew only when the list itself changed.
    QList<Event> shown;
    for (EventCard* card : grid_->cards()) {
        shown << card->event();
    }
    if (shown != events()) {
        grid_->setEvents(events(), [this](const Event& event) { return eventCard(event); });
    }
    showActivity();

    const bool failed = !loadFailure().isEmpty();
    const QString text = isLoading() ? AppMessages::loadingEvents() : loadFailure();
    status_->setVisible(isLoading() || failed);
    scroll_->setVisible(!status_->isVisible());
    statusText_->setText(text);
    statusText_->setAccessibleName(text);
    loadingIndicator_->setVisible(isLoading());
    loadingIndicator_->setAccessibleName(text);
    retryButton_->setText(AppMessages::tryAgain());
    retryButton_->setVisible(failed && !isLoading());
    logoutButton_->setText(AppMessages::logOut());
    logoutButton_->setVisible(failed && !isLoading());
}

void SelectEventView::showActivity() {
    for (EventCard* card : grid_->cards()) {
        const UploadSession* session =
            sessions() ? sessions()->sessionFor(card->event().etkinlikId) : nullptr;
        QString activity;
        if (session && session->isPaused() && session->isWorking())
            activity = AppMessages::cardPaused(session->isRunning() ? session->account().done : 0,
                                               session->isRunning() ? session->account().total : 0);
        else if (session && session->isRunning())
            activity =
                AppMessages::cardUploading(session->account().done, session->account().total);
        else if (session && session->isWatching())
            activity = AppMessages::cardWatching();
        card->setActivity(activity);
    }
}
