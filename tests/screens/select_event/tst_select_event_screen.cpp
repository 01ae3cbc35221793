/*
 * Each test builds a real ScreenFrame around a SelectEvent screen, lets it load from a
 * LocalService running for the test, and checks the resulting widgets. initTestCase starts the
 * service, points the shared ApiConstants at it, stores a token and fetches the list the tests
 * compare against. The shared client, the credential store, the current texts and that list
 * outlive a single test, so cleanup puts back what a test may have changed. Requests pass through
 * an interceptor that can park the event list request, which lets a test look at the loading state
 * for as long as it needs.
 */
#include "core/api/event_service.h"
#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/net/interceptor.h"
#include "core/net/network_manager.h"
#include "core/storage/credential_store.h"
#include "main/screen_frame.h"
#include "screens/login/login.h"
#include "screens/select_event/event_card.h"
#include "screens/select_event/event_card_grid.h"
#include "screens/select_event/select_event.h"
#include "screens/select_event/select_event_view.h"
#include "screens/upload/upload.h"
#include "support/local_service.h"
#include "support/wait.h"
#include "translations/codegen_loader.h"
#include "translations/locale_scope.h"
#include "translations/text_lookup.h"

#include <QAccessible>
#include <QCoro/QCoroSignal>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>

// The event selection screen through its widgets, against the local service with a signed-in
// account whose events fill more rows than an 800 × 600 window shows.

namespace {

// Long enough to overflow the two title lines of a 188.5 px tile, which longTitleIsCut relies on;
// the same constant finds the card again by its full title.
const QString kLongTitle = QStringLiteral("Annual Photographers' Guild Awards Night and Charity "
                                          "Auction at the Grand Riverside Conference Centre");

// The third value is the photo count that cardTexts expects back (2, 0 and 1 for the titles it
// looks up). The fourth is 4 except for "Kış Konseri", whose 5 keeps it out of the list. That
// gives 5 + 14 = 19 seeded events and 18 listed ones; a change here must be carried over to the
// count in initTestCase and to the five rows in scrollsWithoutBounce.
QList<LocalService::Event> seededEvents() {
    QList<LocalService::Event> events;
    events << LocalService::Event{
        QStringLiteral("Ayşe & Mehmet Düğünü"), QStringLiteral("QR-1"), 2, 4, 25.0, {}};
    events << LocalService::Event{
        QStringLiteral("Spring Gala"), QStringLiteral("QR-2"), 0, 4, 12.5, {}};
    events << LocalService::Event{
        QStringLiteral("Kış Konseri"), QStringLiteral("QR-3"), 0, 5, 5.0, {}};
    events << LocalService::Event{
        QStringLiteral("Tek Fotoğraf"), QStringLiteral("QR-4"), 1, 4, 5.0, {}};
    events << LocalService::Event{kLongTitle, QStringLiteral("QR-5"), 0, 4, 5.0, {}};
    for (int i = 1; i <= 14; ++i) {
        // Numbers are padded to two digits in the title, so i = 3 gives "Etkinlik 03", while the
        // code stays unpadded as "QR-E3". The titles stay distinct, which cardTexts needs for its
        // lookup by title.
        events << LocalService::Event{QStringLiteral("Etkinlik %1").arg(i, 2, 10, QLatin1Char('0')),
                                      QStringLiteral("QR-E%1").arg(i),
                                      0,
                                      4,
                                      1.0,
                                      {}};
    }
    return events;
}

} // namespace

// Holds the event list requests of the process's client while `hold` is set, as a slow link
// does (an upload filling it), until release().
class EventListGate : public QObject, public Interceptor {
    Q_OBJECT
  public:
    // Set before the screen is shown, because the screen starts its load by itself; a request that
    // has already passed onRequest is not caught afterwards.
    bool hold = false;
    // Counts requests parked since the last release. A test waits for it to reach 1, which proves
    // the request was really sent and is being held.
    int held = 0;

    // The request is taken by value, so it lives in the coroutine's frame and is still valid when
    // the coroutine resumes after the wait. Requests other than the event list, such as a sign-in,
    // go straight on to handler.next even while hold is set.
    QCoro::Task<void> onRequest(HttpRequest request, RequestInterceptorHandler& handler) override {
        if (hold && request.method == "GET" && request.path.startsWith(QLatin1String("etkinlik"))) {
            ++held;
            co_await qCoro(this, &EventListGate::released);
        }
        handler.next(std::move(request));
    }

    // The flag is cleared before the signal goes out, so a list request started in reaction to it
    // passes instead of being parked with nobody left to release it. With nothing parked the call
    // has no effect on requests, which is why cleanup can make it after every test.
    void release() {
        hold = false;
        held = 0;
        emit released();
    }

  signals:
    void released();
};

// Slots run in the order they are declared, sharing one service and one stored token. A test that
// expires the token or replaces the service must therefore end with a working sign-in, or the
// tests after it fail to list anything.
class TestSelectEventScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    // Owns the screen under test. Views and cards handed out by the helpers are plain pointers
    // into it and dangle once it is reset or the frame moves on to another screen.
    std::unique_ptr<ScreenFrame> frame_;
    // The list as EventService returns it, in its order. showListed waits for this many cards, so
    // it has to be filled before that helper is used.
    QList<Event> expected_;
    // Shared with the client's interceptors, so the gate stays in place for the whole run and is
    // switched by its flag rather than added and removed.
    std::shared_ptr<EventListGate> gate_;

    // The status in the grid's place (loading, or a failure), when shown.
    static QString statusOf(QWidget* view) {
        // An empty result means that no status is visible, so comparing with QString() checks that
        // the grid has its place back. isVisible also needs the window itself to be shown, so this
        // makes sense only after showSelectEvent.
        QWidget* status = view->findChild<QWidget*>(QStringLiteral("eventStatus"));
        if (!status || !status->isVisible())
            return {};
        return view->findChild<QLabel*>(QStringLiteral("eventStatusText"))->text();
    }

    // A widget that does not exist and one that is hidden both give false, so a negated check
    // holds in either case.
    static bool shown(QWidget* view, const char* name) {
        QWidget* w = view->findChild<QWidget*>(QString::fromLatin1(name));
        return w && w->isVisible();
    }

    // Null while another screen is current or there is no frame, which lets QTRY_VERIFY poll it
    // until the frame has switched. currentScreen gives the screen object; the widgets to search
    // are under currentState.
    Login* loginScreen() const {
        return frame_ ? dynamic_cast<Login*>(frame_->currentScreen()) : nullptr;
    }

    // The remembered sign-in, as "Remember Me" leaves it.
    static void remember(const QString& email, const QString& password) {
        // Both writes are waited for, so a screen shown afterwards finds the flag and the
        // credentials together.
        CredentialStore& store = CredentialStore::shared();
        waitForTask(store.saveRememberMe(true));
        waitForTask(store.saveCredentials(email, password));
    }

    static void forget() {
        // The token is left out on purpose of this list: the next test still needs it to be signed
        // in.
        const QList<CredentialKey> keys{CredentialKey::username, CredentialKey::password,
                                        CredentialKey::remember_me};
        waitForTask(CredentialStore::shared().clearKeys(keys));
    }

    // Takes a token straight from the service and stores it, without going through the Login
    // screen. Needed after the service has been replaced, since the new one does not know the old
    // token. The output is trimmed because surrounding whitespace would otherwise become part of
    // the token.
    void signInAgain() {
        waitForTask(CredentialStore::shared().saveToken(
            QString::fromUtf8(service_->issueToken().trimmed())));
    }

    // Sets the looked-up texts and the current locale together. It has to run before the screen is
    // built for the test to see the screen start in that language.
    static void useLanguage(const QString& language) {
        setCurrentTexts(CodegenLoader::catalog().value(language));
        LocaleScope::setCurrentLocale({language, {}, {}});
    }

    // Returns as soon as the window is exposed, possibly before the list has arrived. Failure is
    // reported as null because the QVERIFY macros return from a void function and cannot be used
    // here; callers check the pointer themselves.
    SelectEventView* showSelectEvent(QSize size = {800, 600}) {
        frame_ = std::make_unique<ScreenFrame>(std::make_unique<SelectEvent>());
        frame_->resize(size);
        frame_->show();
        if (!QTest::qWaitForWindowExposed(frame_.get())) {
            return nullptr;
        }
        return qobject_cast<SelectEventView*>(frame_->currentState());
    }

    // Shown, with the answer of its own loading action in.
    SelectEventView* showListed(QSize size = {800, 600}) {
        SelectEventView* view = showSelectEvent(size);
        // qWaitFor keeps the event loop running, so the network answer and the building of cards
        // go on while it polls. If the count is not reached in time the result is null, which the
        // caller's QVERIFY reports.
        if (view && !QTest::qWaitFor(
                        [&] { return view->cardGrid()->cards().size() == expected_.size(); })) {
            return nullptr;
        }
        return view;
    }

  private slots:
    void initTestCase() {
        // Comes first, so that standard paths looked up from here on are the test locations and
        // not the user's own.
        QStandardPaths::setTestModeEnabled(true);
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
        LocalService::Options options;
        options.events = seededEvents();
        service_ = std::make_unique<LocalService>(options);
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        // The base URL is set once and stays for the run. This is why a replacement service has to
        // come up on the same port.
        ApiConstants::shared().baseUrl = service_->baseUrl().toString();
        ApiConstants::shared().extraCaFile = service_->caFile();
        // Without an animation a change of screen is complete at once, so cardOrderAndClick can
        // read the new screen directly after its click.
        ScreenFrame::setTransitionDuration(0);
        gate_ = std::make_shared<EventListGate>();
        NetworkManager::instance().client().addInterceptor(gate_);
        // The token must be stored before the fetch below, which asks for the signed-in account's
        // events.
        signInAgain();
        expected_ = waitForTask(EventService::shared().fetchEvents());
        QCOMPARE(expected_.size(), 18); // the finished event is not listed
    }

    void cleanup() {
        // A test that failed while holding would otherwise leave its request parked. It is let go
        // before the screen waiting for it is destroyed.
        gate_->release();
        frame_.reset();
        // Objects given to deleteLater are normally destroyed when control returns to an event
        // loop. Delivering those events here gets rid of them now, before the next test begins.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        useLanguage(QStringLiteral("en"));
        // The "nothing remembered" rows depend on this: credentials left by an earlier test would
        // let the sign-in be renewed and the Login screen would not come.
        forget();
    }

    void cleanupTestCase() { service_.reset(); }

    // The widths are those inside the 8 px margins, so an 800 px window gives 784. In these rows
    // the column count is the width divided by 210, rounded up and at least 1; the tiles share
    // what the 10 px gaps leave. For 784: 3.73 becomes 4 columns, and (784 - 30) / 4 = 188.5. One
    // pixel more than 1050 turns 5 columns into 6, and a negative width gives a tile width of 0.
    void gridGeometry_data() {
        QTest::addColumn<qreal>("width");
        QTest::addColumn<int>("columns");
        QTest::addColumn<qreal>("tileWidth");

        QTest::newRow("800 window: 784") << 784.0 << 4 << 188.5;
        QTest::newRow("1066 window: 1050") << 1050.0 << 5 << 202.0;
        QTest::newRow("1067 window: 1051") << 1051.0 << 6 << (1051.0 - 50.0) / 6.0;
        QTest::newRow("exactly one slot") << 210.0 << 1 << 210.0;
        QTest::newRow("just over one slot") << 211.0 << 2 << 100.5;
        QTest::newRow("no width yet") << 0.0 << 1 << 0.0;
        QTest::newRow("narrower than the margins") << -16.0 << 1 << 0.0;
    }

    void gridGeometry() {
        QFETCH(qreal, width);
        QFETCH(int, columns);
        QFETCH(qreal, tileWidth);
        const EventCardGrid::Geometry g = EventCardGrid::geometryFor(width);
        QCOMPARE(g.columns, columns);
        // For floating-point values QCOMPARE allows a tiny relative difference, so a quotient such
        // as 1001 / 6 needs no rounding, and the zero widths compare equal.
        QCOMPARE(g.tileWidth, tileWidth);
        QCOMPARE(g.tileHeight, tileWidth * 9.0 / 16.0);
        if (width == 784.0) {
            QCOMPARE(g.tileHeight, 106.03125);
        }
        if (width == 1051.0) {
            // 1001 / 6 is 166.8333, so two decimals give 166.83.
            QCOMPARE(qRound(g.tileWidth * 100), 16683);
        }
    }

    void gridInWindow_data() {
        QTest::addColumn<int>("windowWidth");
        QTest::addColumn<int>("columns");
        QTest::addColumn<qreal>("tileWidth");
        QTest::newRow("800") << 800 << 4 << 188.5;
        QTest::newRow("1066") << 1066 << 5 << 202.0;
        QTest::newRow("1067") << 1067 << 6 << 1001.0 / 6.0;
    }

    void gridInWindow() {
        QFETCH(int, windowWidth);
        QFETCH(int, columns);
        QFETCH(qreal, tileWidth);

        // Laid out at another width first: the grid follows every resize.
        SelectEventView* view = showListed(QSize(1500, 700));
        QVERIFY(view);
        // By the same rule 1500 px gives 8 columns (1484 / 210 = 7.07), which differs from the
        // count expected in each row. Cards left at their old places would be noticed.
        frame_->resize(windowWidth, 700);
        QTRY_COMPARE(view->width(), windowWidth);

        EventCardGrid* grid = view->cardGrid();
        QCOMPARE(grid->width(), windowWidth); // the scroll bar floats: it takes no width
        const EventCardGrid::Geometry g = grid->geometry();
        QCOMPARE(g.columns, columns);
        QCOMPARE(g.tileWidth, tileWidth);

        const QList<EventCard*> cards = grid->cards();
        // Tiles have fractional edges, widgets whole pixels. At 800 px the second tile starts at 8
        // + 188.5 + 10 = 206.5, so a position may be off by half a pixel, and a size, being the
        // distance between two rounded edges, by a whole one.
        for (int i = 0; i < cards.size(); ++i) {
            const QRect r = cards[i]->geometry();
            const QRectF exact = EventCardGrid::tileRect(g, i);
            QVERIFY2(
                qAbs(r.left() - exact.left()) <= 0.5 && qAbs(r.top() - exact.top()) <= 0.5,
                qPrintable(QStringLiteral("card %1 at %2,%3").arg(i).arg(r.left()).arg(r.top())));
            QVERIFY(qAbs(r.width() - exact.width()) <= 1.0 &&
                    qAbs(r.height() - exact.height()) <= 1.0);
        }
        // Row by row, left to right; 8 px margin, 10 px gaps.
        QCOMPARE(cards[0]->pos(), QPoint(8, 8));
        // The card at index `columns` is the first of the second row, so it is back at the left
        // margin. At 800 px its top is 8 + 106.03 + 10 = 124.03.
        QCOMPARE(cards[columns]->x(), 8);
        QVERIFY(qAbs(cards[columns]->y() - (8 + g.tileHeight + 10)) <= 0.5);
        QVERIFY(qAbs(cards[1]->x() - (8 + g.tileWidth + 10)) <= 0.5);
    }

    void titleAndDivider() {
        SelectEventView* view = showSelectEvent();
        QVERIFY(view);
        // Before the answer arrives: title and divider, no cards (the loading sign in their
        // place is looked at below).
        QVERIFY(view->cardGrid()->cards().isEmpty());
        auto* title = view->findChild<QLabel*>(QStringLiteral("selectEventTitle"));
        QCOMPARE(title->text(), QStringLiteral("Select event"));
        QWidget* divider = view->findChild<QWidget*>(QStringLiteral("divider"));
        QVERIFY(divider->isVisible());
        QCOMPARE(divider->width(), 800);
        QVERIFY(divider->y() > title->y());
        QVERIFY(view->scrollArea()->y() > divider->y());
        // The same view fills in later, so the empty grid above was just its state before the
        // answer.
        QTRY_COMPARE(view->cardGrid()->cards().size(), expected_.size());
    }

    void cardTexts_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("none");
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("two");
        // The leading space belongs to the compared text, and a single photo takes the same word
        // as several.
        QTest::newRow("en") << "en"
                            << "Select event"
                            << " 0 photos"
                            << " 1 photos"
                            << " 2 photos";
        QTest::newRow("tr") << "tr"
                            << "Etkinlik seçin"
                            << " 0 fotoğraf"
                            << " 1 fotoğraf"
                            << " 2 fotoğraf";
    }

    void cardTexts() {
        QFETCH(QString, language);
        QFETCH(QString, heading);
        QFETCH(QString, none);
        QFETCH(QString, one);
        QFETCH(QString, two);
        setCurrentTexts(CodegenLoader::catalog().value(language));

        SelectEventView* view = showListed();
        QVERIFY(view);
        QCOMPARE(view->findChild<QLabel*>(QStringLiteral("selectEventTitle"))->text(), heading);
        // A title missing from the hash yields an empty string, so a card that was not listed
        // fails the comparisons below instead of passing unnoticed.
        QHash<QString, QString> byTitle;
        for (EventCard* card : view->cardGrid()->cards()) {
            byTitle.insert(card->title(), card->photosText());
            QCOMPARE(card->cursor().shape(), Qt::PointingHandCursor);
        }
        QCOMPARE(byTitle.value(QStringLiteral("Spring Gala")), none);
        QCOMPARE(byTitle.value(QStringLiteral("Tek Fotoğraf")), one);
        QCOMPARE(byTitle.value(QStringLiteral("Ayşe & Mehmet Düğünü")), two);
        QVERIFY(!byTitle.contains(QStringLiteral("Kış Konseri")));
    }

    void cardOrderAndClick() {
        SelectEventView* view = showListed();
        QVERIFY(view);
        QList<Event> shown;
        for (EventCard* card : view->cardGrid()->cards()) {
            shown << card->event();
        }
        QCOMPARE(shown, expected_);
        QCOMPARE(view->events(), expected_);

        // A click anywhere on a card opens the Upload screen for exactly that event.
        EventCard* card = view->cardGrid()->cards().at(3);
        // A copy, taken before the click: the card belongs to the screen that the click leaves.
        const Event chosen = card->event();
        // The point lies 3 px inside the bottom right corner, away from the middle, so the card's
        // edge has to react too.
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(card->width() - 3, card->height() - 3));
        auto* upload = dynamic_cast<Upload*>(frame_->currentScreen());
        QVERIFY(upload);
        QCOMPARE(upload->event(), chosen);
    }

    void longTitleIsCut() {
        SelectEventView* view = showListed();
        QVERIFY(view);
        EventCard* longCard = nullptr;
        for (EventCard* card : view->cardGrid()->cards()) {
            if (card->title() == kLongTitle) {
                longCard = card;
            }
        }
        QVERIFY(longCard);
        const QStringList lines = longCard->titleLines();
        QVERIFY(lines.size() <= 2);
        // U+2026 is the single ellipsis character; three full stops would not match.
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
        // The tile keeps the grid's size (188.5 × 106.03 here, edges on whole pixels).
        QVERIFY(qAbs(longCard->width() - 188.5) <= 0.5);
        // Exact in each of the five rows. The last one, for example, runs from 472.125 to 578.156,
        // which rounds to 472 and 578, again 106 apart.
        QCOMPARE(longCard->height(), 106);
        QCOMPARE(longCard->toolTip(), kLongTitle);
        // A title that fits (on one or two lines) is shown whole, without a tooltip.
        EventCard* first = view->cardGrid()->cards().first();
        // Joining the lines with a space restores the title, so wrapping must break at spaces and
        // drop nothing else.
        QCOMPARE(first->titleLines().join(QLatin1Char(' ')), first->title());
        QVERIFY(first->toolTip().isEmpty());
    }

    void scrollsWithoutBounce() {
        SelectEventView* view = showListed();
        QVERIFY(view);
        QScrollArea* area = view->scrollArea();
        // Two bars are involved: this named one, which floats over the grid, and the scroll area's
        // own. The test moves one and reads the other to show that they stay in step in both
        // directions.
        auto* bar = area->findChild<QScrollBar*>(QStringLiteral("eventScrollBar"));
        QTRY_VERIFY(bar->isVisible());
        QScrollBar* inner = area->verticalScrollBar();
        QVERIFY(inner->maximum() > 0);
        // Five rows of 106 px do not fit: the grid scrolls, and stops at its ends.
        QCOMPARE(view->cardGrid()->height(), qCeil(16 + 5 * 106.03125 + 4 * 10));
        // Each event is one wheel notch down, 120 being Qt's unit for it. The notches go on after
        // the end is reached, where the value has to stay at the maximum.
        for (int i = 0; i < 30; ++i) {
            QWheelEvent down(QPointF(100, 100), area->mapToGlobal(QPointF(100, 100)), {},
                             QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                             false);
            QCoreApplication::sendEvent(area->viewport(), &down);
        }
        QCOMPARE(inner->value(), inner->maximum());
        QCOMPARE(bar->value(), inner->maximum());
        EventCard* last = view->cardGrid()->cards().last();
        const int lastBottom = last->mapTo(area->viewport(), QPoint(0, last->height())).y();
        // The last tile ends at 578 in a grid 587 px high, which leaves 9 px instead of the 8 px
        // margin because the height was rounded up; hence the tolerance of one pixel.
        QVERIFY(qAbs(area->viewport()->height() - lastBottom - 8) <= 1);
        bar->setValue(0);
        QCOMPARE(inner->value(), 0);
    }

    // While the list is on its way (held back here, as a link full of photos does) the grid's
    // place says so, with a running bar; the cards take its place once the list is in.
    void loadingIsShown_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("loading");
        QTest::newRow("English") << "en"
                                 << "Loading events…";
        QTest::newRow("Turkish") << "tr"
                                 << "Etkinlikler yükleniyor…";
    }

    void loadingIsShown() {
        QFETCH(QString, language);
        QFETCH(QString, loading);
        useLanguage(language);
        gate_->hold = true;
        SelectEventView* view = showSelectEvent();
        QVERIFY(view);
        // Waits until the request has reached the gate. From then on the loading state cannot end
        // by itself, so the checks below are not racing the answer.
        QTRY_COMPARE(gate_->held, 1);
        QCOMPARE(statusOf(view), loading);
        QVERIFY(shown(view, "loadingIndicator"));
        QVERIFY(!shown(view, "retryButton"));
        QVERIFY(!shown(view, "logoutButton"));
        QVERIFY(!view->scrollArea()->isVisible());
        auto* text = view->findChild<QLabel*>(QStringLiteral("eventStatusText"));
        // The accessible name is what a screen reader announces, so the loading text has to be
        // available there as well as on the label.
        QCOMPARE(QAccessible::queryAccessibleInterface(text)->text(QAccessible::Name), loading);
        // Below the heading and the divider.
        QVERIFY(text->mapTo(view, QPoint(0, 0)).y() >
                view->findChild<QWidget*>(QStringLiteral("divider"))->y());

        gate_->release();
        QTRY_COMPARE(view->cardGrid()->cards().size(), expected_.size());
        QCOMPARE(statusOf(view), QString());
        QVERIFY(view->scrollArea()->isVisible());
    }

    // A sign-in that has expired is renewed quietly with the remembered credentials, as an
    // upload run renews it: the list comes without the photographer doing anything.
    void expiredSignInIsRenewedQuietly() {
        remember(service_->email(), service_->password());
        // Read before the tokens expire, to be compared with the stored one at the end: a
        // different, non-empty token shows that a new sign-in took place and was saved.
        const std::optional<QString> before = waitForTask(CredentialStore::shared().getToken());
        service_->expireTokens();
        SelectEventView* view = showSelectEvent();
        QVERIFY(view);
        QTRY_COMPARE_WITH_TIMEOUT(view->cardGrid()->cards().size(), expected_.size(), 30000);
        QCOMPARE(view->events(), expected_);
        // The same view object is still current, so the frame did not go to the Login screen and
        // come back with a new one.
        QCOMPARE(frame_->currentState(), view);
        QCOMPARE(statusOf(view), QString());
        const std::optional<QString> after = waitForTask(CredentialStore::shared().getToken());
        QVERIFY(after && !after->isEmpty() && after != before);
    }

    // Where it cannot be renewed the Login screen comes, saying why in the screen's language;
    // signing in there leads to the freshly listed events.
    void expiredSignInLeadsToTheLoginScreen_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("remembered");
        QTest::addColumn<QString>("why");
        QTest::newRow("nothing remembered, English")
            << "en" << false << "Your sign-in has expired. Please sign in again.";
        QTest::newRow("nothing remembered, Turkish")
            << "tr" << false << "Oturumunuzun süresi doldu. Lütfen yeniden giriş yapın.";
        QTest::newRow("the remembered password is refused, English")
            << "en" << true
            << "Your sign-in has expired, and the service did not accept the remembered "
               "password. Please sign in again.";
        QTest::newRow("the remembered password is refused, Turkish")
            << "tr" << true
            << "Oturumunuzun süresi doldu ve servis kayıtlı şifreyi kabul etmedi. Lütfen yeniden "
               "giriş yapın.";
    }

    void expiredSignInLeadsToTheLoginScreen() {
        QFETCH(QString, language);
        QFETCH(bool, remembered);
        QFETCH(QString, why);
        useLanguage(language);
        // The email is right and the password wrong, so the quiet renewal is attempted and
        // refused. Without remembered credentials there is nothing to attempt, and the shorter
        // message is expected.
        if (remembered)
            remember(service_->email(), QStringLiteral("an-old-password"));
        service_->expireTokens();
        SelectEventView* view = showSelectEvent();
        QVERIFY(view);
        QTRY_VERIFY_WITH_TIMEOUT(loginScreen(), 30000);
        // Finishes off the screen that was left, if its deletion is pending. `view` must not be
        // used from here on.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QWidget* login = frame_->currentState();
        auto* message = login->findChild<QLabel*>(QStringLiteral("loginMessage"));
        QVERIFY(message);
        QTRY_VERIFY(message->isVisible());
        QCOMPARE(message->text(), why);

        auto* user = login->findChild<QLineEdit*>(QStringLiteral("usernameField"));
        auto* password = login->findChild<QLineEdit*>(QStringLiteral("passwordField"));
        // With remembered credentials the Login screen fills in the email by itself, perhaps a
        // little after it is shown, so the test waits for it. Typing it as well would double the
        // text.
        if (remembered) {
            QTRY_COMPARE(user->text(), service_->email());
        } else {
            QTest::keyClicks(user, service_->email());
        }
        // The field may hold the refused password, and keyClicks adds to what is there.
        password->clear();
        QTest::keyClicks(password, service_->password());
        QTest::keyClick(password, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(dynamic_cast<SelectEvent*>(frame_->currentScreen()), 30000);
        // Signing in creates a new SelectEvent screen, so its view is fetched again from the
        // frame.
        auto* listed = qobject_cast<SelectEventView*>(frame_->currentState());
        QVERIFY(listed);
        QTRY_COMPARE_WITH_TIMEOUT(listed->cardGrid()->cards().size(), expected_.size(), 30000);
    }

    // A list that fails for another reason (no service) says so in the grid's place, with
    // "Try again", which fetches anew, and "Log out", which opens the Login screen.
    void failureOffersTryAgainAndLogOut_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QString>("tryAgain");
        QTest::addColumn<QString>("logOut");
        QTest::newRow("English") << "en"
                                 << "The events could not be loaded: the service cannot be "
                                    "reached. Check the network connection and try again."
                                 << "Try again"
                                 << "Log out";
        QTest::newRow("Turkish") << "tr"
                                 << "Etkinlikler yüklenemedi: servise ulaşılamıyor. Ağ "
                                    "bağlantısını kontrol edip yeniden deneyin."
                                 << "Yeniden dene"
                                 << "Oturumu kapat";
    }

    void failureOffersTryAgainAndLogOut() {
        QFETCH(QString, language);
        QFETCH(QString, failure);
        QFETCH(QString, tryAgain);
        QFETCH(QString, logOut);
        useLanguage(language);
        // The same service comes back on the same address later, with data of its own: the
        // token held now means nothing to it, and the remembered sign-in renews it.
        remember(service_->email(), service_->password());
        // Read while the service is still running, since the replacement has to be started on this
        // port.
        const quint16 port = service_->port();
        // stop() returns an error text; an empty one means that it stopped.
        QCOMPARE(service_->stop(), QString());

        SelectEventView* view = showSelectEvent();
        QVERIFY(view);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(view), failure, 30000);
        QVERIFY(!shown(view, "loadingIndicator"));
        // The whole text is drawn, on as many lines as it needs.
        auto* text = view->findChild<QLabel*>(QStringLiteral("eventStatusText"));
        // heightForWidth is the height the wrapped text needs at the label's present width. The
        // check is retried because the layout may settle after the text was set.
        QTRY_VERIFY(text->height() >= text->heightForWidth(text->width()));
        QVERIFY(text->width() > 300);
        auto* retry = view->findChild<QPushButton*>(QStringLiteral("retryButton"));
        auto* logout = view->findChild<QPushButton*>(QStringLiteral("logoutButton"));
        QVERIFY(retry->isVisible() && logout->isVisible());
        QCOMPARE(retry->text(), tryAgain);
        QCOMPARE(logout->text(), logOut);
        QCOMPARE(retry->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(logout->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(view->cardGrid()->cards().isEmpty());

        // Still away: trying again says so again.
        QTest::mouseClick(retry, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(view), failure, 30000);

        LocalService::Options options;
        options.events = seededEvents();
        options.extraArguments = {QStringLiteral("--port"), QString::number(port)};
        service_ = std::make_unique<LocalService>(options);
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        QCOMPARE(service_->port(), port);
        // The retry is pressed on the same view, so it has to recover in place: the stored token
        // is refused, renewed with the remembered sign-in, and the list fetched again.
        QTest::mouseClick(retry, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(view->cardGrid()->cards().size(), expected_.size(), 30000);
        QCOMPARE(statusOf(view), QString());
        // The new service holds events of its own, so the list taken from the first one is
        // replaced.
        expected_ = view->events();

        // Log out from a failure: the Login screen, without a notice.
        QCOMPARE(service_->stop(), QString());
        // Drops the listed screen, so that the next one makes its first load against the stopped
        // service.
        frame_.reset();
        view = showSelectEvent();
        QVERIFY(view);
        QTRY_COMPARE_WITH_TIMEOUT(statusOf(view), failure, 30000);
        QTest::mouseClick(view->findChild<QPushButton*>(QStringLiteral("logoutButton")),
                          Qt::LeftButton);
        QTRY_VERIFY(loginScreen());
        // An empty notice sets a chosen log-out apart from an expired sign-in, which brings the
        // Login screen with a message.
        QCOMPARE(loginScreen()->notice(), QString());

        // Brings the service back on the same port, which is still in `options`, with a token it
        // knows. The next language row starts by reading that port and stopping this service.
        service_ = std::make_unique<LocalService>(options);
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        signInAgain();
    }
};

// Both Q_OBJECT classes are declared in this source file, so their meta-object code has to be
// included below; without it their signals and slots would not link.
QTEST_MAIN(TestSelectEventScreen)
#include "tst_select_event_screen.moc"
