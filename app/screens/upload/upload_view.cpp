#include "screens/upload/upload_view.h"

#include "core/api/i_event_service.h"
#include "core/async/unhandled_errors.h"
#include "core/upload/photo_list_model.h"
#include "main/desktop_notifier.h"
#include "main/my_app.h"
#include "main/upload_guard.h"
#include "screens/upload/photo_grid.h"
#include "screens/upload/upload_limit_control.h"
#include "translations/app_messages.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"
#include "widgets/toggle_switch.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QFontMetrics>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMimeData>
#include <QMouseEvent>
#include <QParallelAnimationGroup>
#include <QPointer>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <utility>

namespace {

const char* kTopBarColor = "#2C5282";

QString text(const char* key) {
    return lookUpText(QString::fromLatin1(key));
}

QIcon icon(const char* name) {
    return QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name)));
}

template <typename Button> Button* withHand(Button* button) {
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// A round icon button on the top bar. Its tooltip is also what a screen reader says.
QToolButton* iconButton(const char* iconName, const QString& tooltip, const QString& objectName) {
    auto* b = withHand(new QToolButton);
    b->setObjectName(objectName);
    b->setIcon(icon(iconName));
    b->setIconSize(QSize(20, 20));
    b->setToolTip(tooltip);
    b->setAccessibleName(tooltip);
    b->setFixedSize(34, 34);
    b->setProperty("round", true);
    return b;
}

// A push button holding an icon, a gap of 5 px and a text. The text is a label of its own, so
// the button is given it as its accessible name.
QPushButton* iconTextButton(const char* iconName, const QString& label, const QString& objectName,
                            bool accent = false) {
    auto* b = withHand(new QPushButton);
    b->setObjectName(objectName);
    b->setAccessibleName(label);
    b->setProperty("accent", accent);
    auto* row = new QHBoxLayout(b);
    row->setContentsMargins(12, 4, 14, 4);
    row->setSpacing(5);
    auto* iconLabel = new QLabel;
    iconLabel->setPixmap(icon(iconName).pixmap(QSize(18, 18), b->devicePixelRatioF()));
    iconLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* textLabel = new QLabel(label);
    textLabel->setObjectName(objectName + QStringLiteral("Text"));
    textLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Style sheet colours do not pass to child widgets, so the label takes the button's own.
    textLabel->setStyleSheet(accent ? QStringLiteral("background: transparent; color: #FFFFFF;")
                                    : QStringLiteral("background: transparent; color: #1D1D1F;"));
    row->addWidget(iconLabel);
    row->addWidget(textLabel);
    b->setMinimumSize(row->sizeHint());
    return b;
}

// The event's title, drawn cut with "…" where the top bar has no room for all of it (a long
// title would otherwise be clipped mid-letter under the buttons beside it). The button's text,
// its size hint and what screen readers get stay the whole title; "shownText" holds what is
// drawn, worked out when the size or the font changes.
class TitleButton : public QPushButton {
  public:
    explicit TitleButton(const QString& title) {
        // "&" would otherwise mark a keyboard shortcut and vanish from the title.
        setText(QString(title).replace(QLatin1Char('&'), QStringLiteral("&&")));
        setAccessibleName(title);
    }

    QSize minimumSizeHint() const override {
        const QSize whole = sizeHint();
        return {whole.width() - textWidth(text()) + textWidth(QStringLiteral("W…")),
                whole.height()};
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QPushButton::resizeEvent(event);
        fitText();
    }
    void changeEvent(QEvent* event) override {
        QPushButton::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            fitText();
    }
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionButton option;
        initStyleOption(&option);
        option.text = shown_;
        painter.drawControl(QStyle::CE_PushButton, option);
    }

  private:
    int textWidth(const QString& text) const {
        return fontMetrics().size(Qt::TextShowMnemonic, text).width();
    }
    void fitText() {
        const int whole = textWidth(text());
        const int room = width() - (sizeHint().width() - whole);
        if (room >= whole) {
            shown_ = text();
        } else {
            QString title = text();
            title.replace(QStringLiteral("&&"), QStringLiteral("&"));
            shown_ = fontMetrics()
                         .elidedText(title, Qt::ElideRight, room)
                         .replace(QLatin1Char('&'), QStringLiteral("&&"));
        }
        setProperty("shownText", shown_);
        update();
    }

    QString shown_;
};

// The placeholder's text is the way to the folder too: a click (or Enter, Space) chooses one.
class ClickableLabel : public QLabel {
  public:
    ClickableLabel(const QString& text, std::function<void()> onClick)
        : QLabel(text), onClick_(std::move(onClick)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAccessibleName(text);
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        if (event->button() == Qt::LeftButton && rect().contains(event->pos()))
            onClick_();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
            event->key() == Qt::Key_Space) {
            onClick_();
            return;
        }
        QLabel::keyPressEvent(event);
    }

  private:
    std::function<void()> onClick_;
};

// Keeps the placeholder text's top at 30 % of the window's height below the body's top.
class PlaceholderArea : public QWidget {
  public:
    explicit PlaceholderArea(QLabel* label) : label_(label) { label_->setParent(this); }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        place();
    }
    void showEvent(QShowEvent* event) override {
        QWidget::showEvent(event);
        place();
    }

  private:
    void place() {
        const int top = int(window()->height() * 0.3);
        const int h = label_->heightForWidth(width() - 32);
        label_->setGeometry(16, top, width() - 32, h > 0 ? h : label_->sizeHint().height());
    }
    QLabel* label_;
};

} // namespace

// Holds the top bar and the progress panel in one place and cross-fades between them.
class CrossFadeSlot : public QWidget {
    Q_OBJECT
  public:
    CrossFadeSlot(QWidget* first, QWidget* second) : first_(first), second_(second) {
        auto* stack = new QStackedLayout(this);
        stack->setStackingMode(QStackedLayout::StackAll);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->addWidget(first);
        stack->addWidget(second);
        for (QWidget* w : {first, second}) {
            auto* effect = new QGraphicsOpacityEffect(w);
            w->setGraphicsEffect(effect);
        }
        effectOf(first)->setOpacity(1.0);
        second->hide();
        effectOf(second)->setOpacity(0.0);
    }

    bool showsFirst() const { return showsFirst_; }
    // The part shown, or coming in.
    QWidget* shownPart() const { return showsFirst_ ? first_ : second_; }

    void showFirst(bool first, int durationMs) {
        if (first == showsFirst_) {
            return;
        }
        showsFirst_ = first;
        QWidget* in = first ? first_ : second_;
        QWidget* out = first ? second_ : first_;
        if (animation_) {
            animation_->stop();
            delete animation_;
        }
        // The leaving part takes no more clicks from the moment the change starts, and leaves
        // what a screen reader finds.
        out->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        if (QAccessible::isActive()) {
            QAccessibleEvent gone(out, QAccessible::ObjectHide);
            QAccessible::updateAccessibility(&gone);
            QAccessibleEvent come(in, QAccessible::ObjectShow);
            QAccessible::updateAccessibility(&come);
        }
        in->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        in->show();
        in->raise();
        if (durationMs <= 0 || !isVisible()) {
            effectOf(in)->setOpacity(1.0);
            effectOf(out)->setOpacity(0.0);
            out->hide();
            return;
        }
        auto* group = new QParallelAnimationGroup(this);
        auto* fadeIn = new QPropertyAnimation(effectOf(in), "opacity");
        fadeIn->setDuration(durationMs);
        fadeIn->setEndValue(1.0);
        auto* fadeOut = new QPropertyAnimation(effectOf(out), "opacity");
        fadeOut->setDuration(durationMs);
        fadeOut->setEndValue(0.0);
        group->addAnimation(fadeIn);
        group->addAnimation(fadeOut);
        QPointer<QWidget> leaving(out);
        QObject::connect(group, &QAbstractAnimation::finished, this, [leaving] {
            if (leaving) {
                leaving->hide();
            }
        });
        animation_ = group;
        group->start();
    }

  private:
    static QGraphicsOpacityEffect* effectOf(QWidget* w) {
        return static_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
    }

    QWidget* first_;
    QWidget* second_;
    bool showsFirst_ = true;
    QPointer<QParallelAnimationGroup> animation_;
};

namespace {

// What a screen reader finds in the slot: the part shown, and never the one leaving or hidden
// (a panel of a run that is not going on, a top bar out of reach).
class CrossFadeSlotAccessible : public QAccessibleWidget {
  public:
    explicit CrossFadeSlotAccessible(CrossFadeSlot* slot)
        : QAccessibleWidget(slot, QAccessible::Grouping) {}

    int childCount() const override { return part() ? 1 : 0; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 && part() ? QAccessible::queryAccessibleInterface(part()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child && part() && child->object() == part() ? 0 : -1;
    }

  private:
    QWidget* part() const { return static_cast<CrossFadeSlot*>(widget())->shownPart(); }
};

QAccessibleInterface* crossFadeSlotAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String("CrossFadeSlot") && object && object->isWidgetType())
        return new CrossFadeSlotAccessible(static_cast<CrossFadeSlot*>(object));
    return nullptr;
}

} // namespace

UploadView::UploadView(Event event, QWidget* parent) : UploadViewModel(std::move(event), parent) {
    buildOnce();
}

UploadView::UploadView(Event event, IEventService& events, QWidget* parent)
    : UploadViewModel(std::move(event), events, parent) {
    buildOnce();
}

UploadView::UploadView(Event event, UploadSessions& sessions, QWidget* parent)
    : UploadViewModel(std::move(event), sessions, parent) {
    buildOnce();
}

void UploadView::buildOnce() {
    static const bool accessibleSlot = [] {
        QAccessible::installFactory(crossFadeSlotAccessible);
        return true;
    }();
    Q_UNUSED(accessibleSlot);
    setObjectName(QStringLiteral("uploadView"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    topSlot_ = new CrossFadeSlot(topBar(), loadingBody());
    topSlot_->setObjectName(QStringLiteral("topSlot"));
    topSlot_->setFixedHeight(64);
    column_->addWidget(topSlot_);
    column_->addWidget(messagePanel());
    column_->addWidget(topTitleRow());
    column_->addWidget(accountPanel());
    divider_ = new QFrame;
    divider_->setObjectName(QStringLiteral("divider"));
    divider_->setFrameShape(QFrame::NoFrame);
    divider_->setFixedHeight(1);
    divider_->setStyleSheet(QStringLiteral("background: #D1D1D6;"));
    column_->addWidget(divider_);
    column_->addWidget(_buildBody(), 1);
    // A folder dragged from a file manager and dropped here is chosen like one picked.
    setAcceptDrops(true);
    connect(this, &UploadViewModel::photoUploading, this,
            [this](int index) { grid_->follow(index); });
    connect(this, &UploadViewModel::runFinished, this, [this] { notifyRunEnd(); });
    connect(this, &UploadViewModel::sessionChanged, this,
            [this] { grid_->setPhotoModel(photoModel()); });
    build();
}

UploadView::~UploadView() {
    // The session outlives the screen; its model loses this view first.
    if (grid_)
        grid_->setPhotoModel(nullptr);
}

void UploadView::redraw() {
    build();
    UploadViewModel::redraw();
}

void UploadView::build() {
    topBar();
    loadingBody();
    topSlot_->showFirst(!isUploading, kCrossFadeMs);
    if (isUploading && !wasUploading_)
        grid_->resetFollow(); // a new run: the grid follows it until the user scrolls
    wasUploading_ = isUploading;
    messagePanel();
    topTitleRow();
    accountPanel();
    divider_->setVisible(photoCount() > 0);
    _buildBody();
    showTitle();
}

void UploadView::showTitle() {
    QWidget* top = window();
    if (top == this)
        return;
    // The progress of every session's run, whichever event it is for.
    const QString title = UploadGuard::titleFor(sessions());
    if (top->windowTitle() != title)
        top->setWindowTitle(title);
}

void UploadView::notifyRunEnd() {
    if (!lastRun || !window() || window()->isActiveWindow())
        return;
    const RunSummary& r = *lastRun;
    const bool allWell =
        !r.stopped && !r.cancelled && r.refused == 0 && r.failed == 0 && r.uncertain == 0;
    const QString body =
        event().etkinlikBaslik + QLatin1Char('\n') +
        AppMessages::runSummary(r.stored, r.skipped, r.refused, r.failed, r.uncertain, r.notPhotos,
                                r.elapsedMs, r.bytes, r.cancelled, r.stopped, r.sentAgain);
    DesktopNotifier::shared().notify(AppMessages::notificationTitle(allWell), body);
}

QString UploadView::draggedFolder(const QMimeData* data) {
    if (!data || !data->hasUrls() || data->urls().size() != 1)
        return {};
    const QUrl url = data->urls().first();
    if (!url.isLocalFile())
        return {};
    const QFileInfo info(url.toLocalFile());
    return info.isDir() ? info.absoluteFilePath() : QString();
}

void UploadView::dragEnterEvent(QDragEnterEvent* event) {
    // Not during a run: the folder is the run's.
    if (!isUploading && !draggedFolder(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    event->ignore();
}

void UploadView::dragLeaveEvent(QDragLeaveEvent* event) {
    event->accept();
}

void UploadView::dropEvent(QDropEvent* event) {
    const QString folder = draggedFolder(event->mimeData());
    if (isUploading || folder.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    runUnawaited(chooseFolder(folder));
}

QWidget* UploadView::topBar() {
    if (!topBar_) {
        topBar_ = new QWidget;
        topBar_->setObjectName(QStringLiteral("topBar"));
        topBar_->setAttribute(Qt::WA_StyledBackground);
        topBar_->setStyleSheet(
            QStringLiteral(
                "#topBar { background: %1; }"
                "QToolButton[round=\"true\"] { background: #FFFFFF; border: none; border-radius: "
                "17px; }"
                "QToolButton[round=\"true\"]:hover { background: #F2F2F7; }"
                "QToolButton[round=\"true\"]:pressed { background: #E5E5EA; }"
                "QPushButton#eventTitleButton { background: transparent; border: none; color: "
                "#FFFFFF;"
                " font-weight: bold; font-size: 16px; padding: 4px 2px; text-align: left; }"
                "QPushButton#eventTitleButton:hover { text-decoration: underline; }")
                .arg(QLatin1String(kTopBarColor)));
        auto* row = new QHBoxLayout(topBar_);
        row->setContentsMargins(16, 8, 16, 8);
        row->setSpacing(8);

        auto* title = withHand(new TitleButton(event().etkinlikBaslik));
        title->setObjectName(QStringLiteral("eventTitleButton"));
        title->setToolTip(text("uploadView.openEventPage"));
        title->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
        connect(title, &QPushButton::clicked, this, [this] { launchEventUrl(); });
        row->addWidget(title, 0);
        // (8 px gap: the row's spacing.)
        auto* qr = iconButton("qr_code", text("uploadView.generateQr"), QStringLiteral("qrButton"));
        connect(qr, &QToolButton::clicked, this, [this] { runUnawaited(generateAndSaveQrCode()); });
        row->addWidget(qr);
        row->addStretch(1);
        row->addWidget(changeEventButton());
        row->addWidget(clearDirectoryButton());
        auto* folder = iconButton("folder_open", text("uploadView.selectFolder"),
                                  QStringLiteral("folderButton"));
        connect(folder, &QToolButton::clicked, this, [this] { runUnawaited(pickFolderOnTap()); });
        folderButton_ = folder;
        row->addWidget(folder);
        auto* logout =
            iconButton("logout", text("uploadView.logout"), QStringLiteral("logoutButton"));
        connect(logout, &QToolButton::clicked, this, [this] { logoutButtonOnPress(); });
        row->addWidget(logout);
    }
    changeEventButton();
    clearDirectoryButton()->setVisible(isFolderSelected);
    folderButton_->setVisible(!isFolderSelected);
    return topBar_;
}

QWidget* UploadView::changeEventButton() {
    if (!changeEventButton_) {
        auto* b = withHand(new QPushButton(text("uploadView.changeEventButtonText")));
        b->setObjectName(QStringLiteral("changeEventButton"));
        connect(b, &QPushButton::clicked, this, [this] { changeEventOnTap(); });
        changeEventButton_ = b;
    }
    return changeEventButton_;
}

QWidget* UploadView::clearDirectoryButton() {
    if (!clearButton_) {
        auto* b = withHand(new QPushButton(text("uploadView.clear")));
        b->setObjectName(QStringLiteral("clearDirectoryButton"));
        connect(b, &QPushButton::clicked, this, [this] { clearSelection(); });
        clearButton_ = b;
    }
    return clearButton_;
}

QWidget* UploadView::loadingBody() {
    if (!loadingBody_) {
        loadingBody_ = new QWidget;
        loadingBody_->setObjectName(QStringLiteral("loadingBody"));
        loadingBody_->setAttribute(Qt::WA_StyledBackground);
        loadingBody_->setStyleSheet(
            QStringLiteral("#loadingBody { background: %1; }"
                           "QProgressBar { background: rgba(255,255,255,0.25); border: none;"
                           " border-radius: 3px; }"
                           "QProgressBar::chunk { background: #FFFFFF; border-radius: 3px; }")
                .arg(QLatin1String(kTopBarColor)));
        // The column in the middle; on the right, the way to another event while the run goes
        // on.
        auto* across = new QGridLayout(loadingBody_);
        across->setContentsMargins(16, 6, 16, 4);
        across->setColumnStretch(0, 1);
        across->setColumnStretch(2, 1);
        auto* col = new QVBoxLayout;
        across->addLayout(col, 0, 1);
        auto* change = withHand(new QPushButton(text("uploadView.changeEventButtonText")));
        change->setObjectName(QStringLiteral("panelChangeEventButton"));
        change->setStyleSheet(QStringLiteral(
            "QPushButton { background: transparent; color: #FFFFFF; border: 1px solid "
            "rgba(255,255,255,0.6); border-radius: 6px; padding: 4px 12px; }"
            "QPushButton:hover { background: rgba(255,255,255,0.12); }"
            "QPushButton:pressed { background: rgba(255,255,255,0.2); }"));
        connect(change, &QPushButton::clicked, this, [this] { changeEventOnTap(); });
        across->addWidget(change, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
        // On the left, the upload limit: changed while the run goes, felt at once.
        panelLimit_ = new UploadLimitControl(sessions().service().client());
        panelLimit_->setObjectName(QStringLiteral("panelUploadLimit"));
        panelLimit_->setStyleSheet(QStringLiteral("QLabel { color: #FFFFFF; }"));
        across->addWidget(panelLimit_, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
        col->setSpacing(2);
        progressBar_ = new QProgressBar;
        progressBar_->setObjectName(QStringLiteral("progressBar"));
        progressBar_->setRange(0, 1000);
        progressBar_->setTextVisible(false);
        progressBar_->setFixedHeight(7);
        progressBar_->setFixedWidth(200);
        // Speed and time left beside the bar, once they are known.
        auto* barRow = new QHBoxLayout;
        barRow->setSpacing(10);
        barRow->addStretch(1);
        barRow->addWidget(progressBar_, 0, Qt::AlignVCenter);
        speedLabel_ = new QLabel;
        speedLabel_->setObjectName(QStringLiteral("speedLabel"));
        speedLabel_->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.85);"));
        QFont small = speedLabel_->font();
        small.setPointSizeF(8.5);
        speedLabel_->setFont(small);
        speedLabel_->setFixedHeight(QFontMetrics(small).height());
        barRow->addWidget(speedLabel_, 0, Qt::AlignVCenter);
        barRow->addStretch(1);
        col->addLayout(barRow);
        uploadingLabel_ = new QLabel;
        uploadingLabel_->setObjectName(QStringLiteral("uploadingLabel"));
        uploadingLabel_->setAlignment(Qt::AlignCenter);
        QFont f = uploadingLabel_->font();
        f.setPointSizeF(20);
        uploadingLabel_->setFont(f);
        uploadingLabel_->setStyleSheet(QStringLiteral("color: #FFFFFF;"));
        col->addWidget(uploadingLabel_);
    }
    progressBar_->setValue(int(qBound(0.0, uploadProgress, 1.0) * 1000 + 0.5));
    // The heading says what is going on: stopping, waiting for a service out of reach, or
    // the photo on its way.
    if (isCancelRequested)
        uploadingLabel_->setText(AppMessages::stopping());
    else if (retryWait && (retryWait->connectionLost || retryWait->noNetwork))
        uploadingLabel_->setText(AppMessages::waitingForConnection());
    else
        uploadingLabel_->setText(text("uploadView.uploading") + QLatin1Char(' ') +
                                 uploadingFileName);
    speedLabel_->setText(AppMessages::speedAndTimeLeft(speedBytesPerSecond, secondsLeft));
    panelLimit_->refresh();
    return loadingBody_;
}

QWidget* UploadView::messagePanel() {
    if (!message_) {
        message_ = new QFrame;
        message_->setObjectName(QStringLiteral("runMessage"));
        message_->setStyleSheet(
            QStringLiteral("#runMessage { background: #FFF4E5; border-bottom: 1px solid #F5C26B; }"
                           "QLabel { color: #5C3B00; }"
                           "#runMessage[calm=\"true\"] { background: #EAF3FF; border-bottom: 1px "
                           "solid #B5D4FF; }"
                           "#runMessage[calm=\"true\"] QLabel { color: #0B3D91; }"
                           "QToolButton { border: none; background: transparent; }"));
        auto* row = new QHBoxLayout(message_);
        row->setContentsMargins(16, 8, 8, 8);
        messageText_ = new QLabel;
        messageText_->setObjectName(QStringLiteral("runMessageText"));
        messageText_->setWordWrap(true);
        messageText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(messageText_, 1);
        auto* choices = new QVBoxLayout;
        choices->setSpacing(4);
        const auto choice = [&](const QString& name, auto action) {
            auto* b = withHand(new QPushButton);
            b->setObjectName(name);
            connect(b, &QPushButton::clicked, this, action);
            choices->addWidget(b);
            return b;
        };
        retryNowButton_ = choice(QStringLiteral("retryNowButton"), [this] { retryNowOnPress(); });
        uploadAgainButton_ =
            choice(QStringLiteral("uploadAgainButton"), [this] { uploadAgainOnPress(); });
        retryButton_ = choice(QStringLiteral("retryButton"), [this] { retryOnPress(); });
        sendAgainButton_ =
            choice(QStringLiteral("sendAgainButton"), [this] { sendUncertainAgainOnPress(); });
        sendAnywayButton_ =
            choice(QStringLiteral("sendAnywayButton"), [this] { sendAnywayAfterDamageOnPress(); });
        choices->addStretch(1);
        row->addLayout(choices);
        auto* close = withHand(new QToolButton);
        close->setObjectName(QStringLiteral("dismissMessageButton"));
        close->setIcon(icon("close"));
        close->setToolTip(AppMessages::dismiss());
        close->setAccessibleName(AppMessages::dismiss());
        connect(close, &QToolButton::clicked, this, [this] { dismissMessage(); });
        row->addWidget(close, 0, Qt::AlignTop);
    }
    QStringList lines;
    // One line for the run that ended; what became of each photo is the account's to say.
    if (lastRun) {
        const RunSummary& r = *lastRun;
        lines << AppMessages::runEnd(r.stored, r.elapsedMs, r.bytes, r.cancelled, r.stopped);
        // The RAWs of the folder's pairs went nowhere, and the summary says so.
        if (const int pairs = session() ? session()->rawPairCount() : 0; pairs > 0)
            lines.last() += QLatin1Char(' ') + AppMessages::rawPairsKept(pairs);
    }
    if (runFailure) {
        const QString lead = runFailure->photo.isEmpty() ? AppMessages::uploadStopped()
                                                         : AppMessages::uploadStoppedAt() +
                                                               QLatin1Char(' ') + runFailure->photo;
        lines << lead + QStringLiteral(" (") + runFailure->cause + QLatin1Char(')');
    }
    if (waitingForLedger) {
        lines << AppMessages::waitingForLedger();
    }
    if (damagedLedgerQuestion) {
        lines << AppMessages::ledgerDamagedQuestion();
    }
    if (retryWait) {
        if (retryWait->noNetwork) {
            lines << AppMessages::waitingForNetwork();
        } else {
            const QString at =
                QLocale().toString(retryWait->nextTry.toLocalTime().time(), QLocale::LongFormat);
            lines << (retryWait->connectionLost ? AppMessages::connectionLost()
                                                : AppMessages::serviceBusy()) +
                         QLatin1Char(' ') + AppMessages::nextTryAt(at) +
                         (retryWait->cause.isEmpty()
                              ? QString()
                              : QStringLiteral(" (") + AppMessages::cause(retryWait->cause) +
                                    QLatin1Char(')'));
        }
    }
    if (isWatching) {
        lines << AppMessages::watching(watchedArrived);
    }
    if (ledgerSetAside) {
        lines << AppMessages::ledgerSetAside() + QLatin1Char(' ') + *ledgerSetAside;
    }
    if (qrFailure) {
        lines << AppMessages::qrNotEncodable() + QLatin1Char(' ') + *qrFailure;
    }
    if (qrSaveFailure) {
        lines << AppMessages::qrNotSaved(AppMessages::cause(*qrSaveFailure));
    }
    if (eventPageFailure) {
        lines << AppMessages::eventPageNotOpened(*eventPageFailure);
    }
    // Where the QR code went is news, not a warning: alone, it is told in calm colours.
    const bool calm = lines.isEmpty() && qrSavedPath;
    if (qrSavedPath) {
        lines << AppMessages::qrSaved(QDir::toNativeSeparators(*qrSavedPath));
    }
    if (message_->property("calm").toBool() != calm) {
        message_->setProperty("calm", calm);
        message_->style()->unpolish(message_);
        message_->style()->polish(message_);
        messageText_->style()->unpolish(messageText_);
        messageText_->style()->polish(messageText_);
    }
    messageText_->setText(lines.join(QLatin1Char('\n')));
    message_->setVisible(!lines.isEmpty());
    retryNowButton_->setText(AppMessages::retryNow());
    retryNowButton_->setVisible(isUploading && retryWait.has_value());
    // Once a run has ended: before, the upload button does what these would.
    const FolderAccount account = folderAccount();
    const bool afterRun = !isUploading && (lastRun || runFailure);
    uploadAgainButton_->setText(AppMessages::uploadAgain());
    uploadAgainButton_->setVisible(afterRun && account.onEvent > 0);
    retryButton_->setText(AppMessages::retry(int(account.retryable.size())));
    retryButton_->setVisible(afterRun && !isWatching && !account.retryable.isEmpty());
    sendAgainButton_->setText(AppMessages::sendAgain());
    sendAgainButton_->setVisible(!isUploading && !uncertainPhotos.isEmpty());
    sendAnywayButton_->setText(AppMessages::sendAnyway());
    sendAnywayButton_->setVisible(!isUploading && damagedLedgerQuestion);
    return message_;
}

QWidget* UploadView::accountPanel() {
    if (!account_) {
        account_ = new QWidget;
        account_->setObjectName(QStringLiteral("folderAccount"));
        auto* column = new QVBoxLayout(account_);
        column->setContentsMargins(16, 0, 16, 8);
        column->setSpacing(4);
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        accountLine_ = new QLabel;
        accountLine_->setObjectName(QStringLiteral("folderAccountLine"));
        accountLine_->setTextFormat(Qt::PlainText);
        accountLine_->setStyleSheet(QStringLiteral("color: #3A3A3C;"));
        row->addWidget(accountLine_);
        // The reasons one click away: the skipped photos are listed with them.
        skippedButton_ = withHand(new QPushButton);
        skippedButton_->setObjectName(QStringLiteral("skippedButton"));
        skippedButton_->setFlat(true);
        skippedButton_->setCheckable(true);
        skippedButton_->setStyleSheet(QStringLiteral(
            "QPushButton { border: none; background: transparent; color: #1F6FB2; padding: 0;"
            " text-decoration: underline; }"));
        connect(skippedButton_, &QPushButton::clicked, this, [this] { toggleSkippedReasons(); });
        row->addWidget(skippedButton_);
        row->addStretch(1);
        // The title row's choices that do not fit beside its switches: "Include subfolders"
        // (made with the title row, which is built first) and the upload limit, to be set
        // before a run too.
        Q_ASSERT(subfoldersBox_);
        row->addWidget(subfoldersBox_);
        row->addSpacing(16);
        titleLimit_ = new UploadLimitControl(sessions().service().client());
        row->addWidget(titleLimit_);
        column->addLayout(row);
        needsList_ = new QLabel;
        needsList_->setObjectName(QStringLiteral("needsList"));
        // Names come from the disk: shown as they are, never read as markup.
        needsList_->setTextFormat(Qt::PlainText);
        needsList_->setWordWrap(true);
        needsList_->setTextInteractionFlags(Qt::TextSelectableByMouse);
        needsList_->setStyleSheet(QStringLiteral("color: #5C3B00;"));
        column->addWidget(needsList_);
    }
    titleLimit_->refresh();
    // While a run goes the progress panel holds it.
    titleLimit_->setVisible(!isUploading);
    const FolderAccount account = folderAccount();
    const QString line = AppMessages::accountLine(account);
    accountLine_->setText(line);
    accountLine_->setAccessibleName(line);
    const QString skipped = AppMessages::accountSkipped(account.skipped);
    skippedButton_->setText(skipped);
    skippedButton_->setAccessibleName(skipped);
    skippedButton_->setChecked(showSkippedReasons);
    skippedButton_->setVisible(account.skipped > 0);
    QStringList needs;
    for (const FolderAccount::Note& note : account.needing)
        needs << AppMessages::needsLine(note);
    if (!needs.isEmpty())
        needs.prepend(AppMessages::needsYou());
    if (showSkippedReasons) {
        for (const FolderAccount::Note& note : account.skippedWhy)
            needs << AppMessages::needsLine(note);
    }
    needsList_->setText(needs.join(QLatin1Char('\n')));
    needsList_->setVisible(!needs.isEmpty());
    account_->setVisible(photoCount() > 0);
    return account_;
}

QWidget* UploadView::topTitleRow() {
    if (!titleRow_) {
        titleRow_ = new QWidget;
        titleRow_->setObjectName(QStringLiteral("topTitleRow"));
        auto* row = new QHBoxLayout(titleRow_);
        row->setContentsMargins(16, 10, 16, 10);
        row->setSpacing(0);
        photoCount_ = new QLabel;
        photoCount_->setObjectName(QStringLiteral("photoCount"));
        QFont f = photoCount_->font();
        f.setPointSizeF(18);
        f.setWeight(QFont::DemiBold);
        photoCount_->setFont(f);
        row->addWidget(photoCount_);
        row->addSpacing(12);
        notSelectedLabel_ = new QLabel;
        notSelectedLabel_->setObjectName(QStringLiteral("notSelectedLabel"));
        notSelectedLabel_->setForegroundRole(QPalette::PlaceholderText);
        row->addWidget(notSelectedLabel_);
        row->addStretch(1);
        // Which photos go: every one, or what the photographer's culling marked.
        selectionChoice_ = new QComboBox;
        selectionChoice_->setObjectName(QStringLiteral("selectionChoice"));
        selectionChoice_->setCursor(Qt::PointingHandCursor);
        selectionChoice_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        connect(selectionChoice_, &QComboBox::activated, this, [this](int index) {
            if (const auto filter =
                    SelectionFilter::fromText(selectionChoice_->itemData(index).toString()))
                setSelection(*filter);
        });
        row->addWidget(selectionChoice_);
        row->addSpacing(12);
        subfoldersBox_ = new QCheckBox;
        subfoldersBox_->setObjectName(QStringLiteral("includeSubfolders"));
        subfoldersBox_->setCursor(Qt::PointingHandCursor);
        connect(subfoldersBox_, &QCheckBox::toggled, this,
                [this](bool on) { setIncludeSubfolders(on); });
        // Placed in the account's row (accountPanel), where there is room for it.
        row->addSpacing(16);
        // "Keep watching this folder": a switch and its label.
        watchSwitch_ = new ToggleSwitch;
        watchSwitch_->setObjectName(QStringLiteral("watchSwitch"));
        connect(watchSwitch_, &ToggleSwitch::toggled, this,
                [this](bool on) { setKeepWatching(on); });
        watchLabel_ = new QLabel;
        watchLabel_->setObjectName(QStringLiteral("watchLabel"));
        watchLabel_->setBuddy(watchSwitch_);
        row->addWidget(watchSwitch_);
        row->addSpacing(6);
        row->addWidget(watchLabel_);
        row->addSpacing(16);
        // "Newest photos first", which orders the watch's uploads: shown with the watch on.
        newestSwitch_ = new ToggleSwitch;
        newestSwitch_->setObjectName(QStringLiteral("newestFirstSwitch"));
        connect(newestSwitch_, &ToggleSwitch::toggled, this,
                [this](bool on) { setNewestFirst(on); });
        newestLabel_ = new QLabel;
        newestLabel_->setObjectName(QStringLiteral("newestFirstLabel"));
        newestLabel_->setBuddy(newestSwitch_);
        row->addWidget(newestSwitch_);
        row->addSpacing(6);
        row->addWidget(newestLabel_);
        row->addSpacing(16);
        auto* aspect = iconTextButton("aspect_ratio", QStringLiteral("Aspect"),
                                      QStringLiteral("aspectButton"));
        connect(aspect, &QPushButton::clicked, this, [this] { toggleFillThumbnails(); });
        row->addWidget(aspect);
        row->addSpacing(8);
        row->addWidget(uploadButton());
        row->addWidget(cancelUploadButton());
    }
    photoCount_->setText(QString::number(photoCount()) + QLatin1Char(' ') +
                         text("uploadView.photos"));
    notSelectedLabel_->setText(text("uploadView.notSelected").arg(notSelected));
    notSelectedLabel_->setVisible(notSelected > 0);
    showSelectionChoice();
    subfoldersBox_->setText(text("uploadView.includeSubfolders"));
    if (subfoldersBox_->isChecked() != includeSubfolders) {
        const QSignalBlocker quiet(subfoldersBox_);
        subfoldersBox_->setChecked(includeSubfolders);
    }
    subfoldersBox_->setVisible(!isUploading && !isWatching);
    watchLabel_->setText(AppMessages::keepWatching());
    watchSwitch_->setAccessibleName(AppMessages::keepWatching());
    if (watchSwitch_->isChecked() != keepWatching) {
        const QSignalBlocker quiet(watchSwitch_);
        watchSwitch_->setChecked(keepWatching);
    }
    newestLabel_->setText(AppMessages::newestFirst());
    newestSwitch_->setAccessibleName(AppMessages::newestFirst());
    if (newestSwitch_->isChecked() != newestFirst) {
        const QSignalBlocker quiet(newestSwitch_);
        newestSwitch_->setChecked(newestFirst);
    }
    newestSwitch_->setVisible(keepWatching);
    newestLabel_->setVisible(keepWatching);
    // While the folder is watched its photos go up by themselves.
    uploadButton()->setVisible(!isUploading && !isWatching);
    cancelUploadButton()->setVisible(isUploading);
    titleRow_->setVisible(photoCount() > 0);
    return titleRow_;
}

void UploadView::showSelectionChoice() {
    QList<QPair<QString, QString>> items{{QStringLiteral("all"), text("uploadView.selectAll")}};
    for (int stars = 1; stars <= 5; ++stars)
        items.append({QStringLiteral("rating:%1").arg(stars),
                      text(stars < 5 ? "uploadView.selectRated" : "uploadView.selectFiveStars")
                          .arg(QString(stars, QChar(0x2605)))});
    QStringList labels;
    for (const char* common : {"Red", "Yellow", "Green", "Blue", "Purple"})
        labels << QString::fromLatin1(common);
    for (const QString& found : labelsInFolder) {
        if (!labels.contains(found, Qt::CaseInsensitive))
            labels << found;
    }
    if (selection.kind == SelectionFilter::Kind::Label &&
        !labels.contains(selection.label, Qt::CaseInsensitive))
        labels << selection.label;
    for (const QString& label : std::as_const(labels)) {
        const QString key = QStringLiteral("uploadView.label") + label;
        const QString shown = lookUpText(key) == key ? label : lookUpText(key);
        items.append({QStringLiteral("label:") + label, text("uploadView.selectLabel").arg(shown)});
    }
    items.append({QStringLiteral("picked"), text("uploadView.selectPicked")});
    items.append({QStringLiteral("not-rejected"), text("uploadView.selectNotRejected")});

    QStringList keys;
    for (const auto& item : std::as_const(items))
        keys << item.first + QLatin1Char('\n') + item.second;
    const QSignalBlocker quiet(selectionChoice_);
    if (keys != selectionItems_) {
        selectionItems_ = keys;
        selectionChoice_->clear();
        for (const auto& item : std::as_const(items))
            selectionChoice_->addItem(item.second, item.first);
    }
    selectionChoice_->setAccessibleName(text("uploadView.selectionChoice"));
    selectionChoice_->setToolTip(text("uploadView.selectionChoice"));
    int current = 0;
    for (int i = 0; i < selectionChoice_->count(); ++i) {
        const auto filter = SelectionFilter::fromText(selectionChoice_->itemData(i).toString());
        if (filter && *filter == selection)
            current = i;
        else if (filter && filter->kind == SelectionFilter::Kind::Label &&
                 selection.kind == SelectionFilter::Kind::Label &&
                 filter->label.compare(selection.label, Qt::CaseInsensitive) == 0)
            current = i;
    }
    selectionChoice_->setCurrentIndex(current);
    // A run's photos are chosen when it starts: while it goes, the choice is not shown.
    selectionChoice_->setVisible(!isUploading);
}

QWidget* UploadView::uploadButton() {
    if (!uploadButton_) {
        auto* b = iconTextButton("upload", text("uploadView.upload"),
                                 QStringLiteral("uploadButton"), true);
        connect(b, &QPushButton::clicked, this, [this] { uploadButtonOnPress(); });
        uploadButton_ = b;
    }
    return uploadButton_;
}

QWidget* UploadView::cancelUploadButton() {
    if (!cancelPart_) {
        cancelPart_ = new QWidget;
        cancelPart_->setObjectName(QStringLiteral("cancelUploadButton"));
        auto* row = new QHBoxLayout(cancelPart_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        remainingLabel_ = new QLabel;
        remainingLabel_->setObjectName(QStringLiteral("remainingLabel"));
        row->addWidget(remainingLabel_);
        pauseButton_ = withHand(new QPushButton);
        pauseButton_->setObjectName(QStringLiteral("pauseButton"));
        connect(pauseButton_, &QPushButton::clicked, this, [this] {
            if (isPaused)
                resumeUploadOnPress();
            else
                pauseUploadOnPress();
        });
        row->addWidget(pauseButton_);
        auto* cancel = withHand(new QPushButton(text("uploadView.cancel")));
        cancel->setObjectName(QStringLiteral("cancelButton"));
        connect(cancel, &QPushButton::clicked, this, [this] { cancelUploadOnPress(); });
        row->addWidget(cancel);
        cancelButton_ = cancel;
    }
    // Pressed once, the same button offers not to wait for the uploads on the wire.
    cancelButton_->setText(isCancelRequested ? AppMessages::stopNow() : text("uploadView.cancel"));
    cancelButton_->setVisible(!isCancelRequested || canStopNow());
    remainingLabel_->setText(
        (isPaused ? AppMessages::paused() + QStringLiteral(" \u00b7 ") : QString()) +
        QString::number(remainingCount) + QLatin1Char(' ') + text("uploadView.uploadsLeft"));
    pauseButton_->setText(isPaused ? AppMessages::resumeUpload() : AppMessages::pauseUpload());
    return cancelPart_;
}

QWidget* UploadView::_buildBody() {
    if (!body_) {
        body_ = new QStackedWidget;
        body_->setObjectName(QStringLiteral("body"));
        body_->addWidget(emptyBodyPlaceHolder());
        body_->addWidget(photosBody());
        body_->addWidget(subfoldersOffer());
    }
    emptyBodyPlaceHolder();
    photosBody();
    subfoldersOffer();
    if (photoCount() > 0)
        body_->setCurrentWidget(grid_);
    else
        body_->setCurrentWidget(subfoldersOffered ? subfoldersOffer_ : placeholder_);
    return body_;
}

QWidget* UploadView::subfoldersOffer() {
    if (!subfoldersOffer_) {
        subfoldersOffer_ = new QWidget;
        subfoldersOffer_->setObjectName(QStringLiteral("subfoldersOffer"));
        auto* column = new QVBoxLayout(subfoldersOffer_);
        column->setContentsMargins(40, 0, 40, 0);
        column->addStretch(3);
        subfoldersOfferText_ = new QLabel;
        subfoldersOfferText_->setObjectName(QStringLiteral("subfoldersOfferText"));
        subfoldersOfferText_->setAlignment(Qt::AlignHCenter);
        subfoldersOfferText_->setWordWrap(true);
        QFont f = subfoldersOfferText_->font();
        f.setPointSizeF(13);
        subfoldersOfferText_->setFont(f);
        column->addWidget(subfoldersOfferText_);
        column->addSpacing(12);
        subfoldersOfferButton_ = withHand(new QPushButton);
        subfoldersOfferButton_->setObjectName(QStringLiteral("includeSubfoldersButton"));
        connect(subfoldersOfferButton_, &QPushButton::clicked, this,
                [this] { setIncludeSubfolders(true); });
        column->addWidget(subfoldersOfferButton_, 0, Qt::AlignHCenter);
        column->addStretch(7);
    }
    subfoldersOfferText_->setText(text("uploadView.subfoldersOffer"));
    subfoldersOfferButton_->setText(text("uploadView.includeSubfolders"));
    return subfoldersOffer_;
}

QWidget* UploadView::emptyBodyPlaceHolder() {
    if (!placeholder_) {
        placeholderText_ = new ClickableLabel(text("uploadView.emptyStateText"), [this] {
            if (!isUploading)
                runUnawaited(pickFolderOnTap());
        });
        placeholderText_->setObjectName(QStringLiteral("emptyBodyPlaceHolder"));
        placeholderText_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        placeholderText_->setWordWrap(true);
        QFont f = placeholderText_->font();
        f.setPointSizeF(15);
        f.setWeight(QFont::Medium);
        placeholderText_->setFont(f);
        placeholderText_->setStyleSheet(QStringLiteral("color: #3A3A3C;"));
        placeholder_ = new PlaceholderArea(placeholderText_);
        placeholder_->setObjectName(QStringLiteral("placeholderArea"));
    }
    return placeholder_;
}

QWidget* UploadView::photosBody() {
    if (!grid_) {
        grid_ = new PhotoGrid;
        grid_->setObjectName(QStringLiteral("photoGrid"));
    }
    grid_->setPhotoModel(photoModel());
    grid_->setFill(fillThumbnails);
    return grid_;
}

#include "upload_view.moc"
