/*
 * Drives the event selection screen in a real frame window and checks its layout, texts, clicks,
 * scrolling and a refused fetch. One local service runs for the whole class: initTestCase points
 * the shared API settings at it, stores a token and fetches the list that later tests compare
 * with. A test that needs widgets builds a new frame through showSelectEvent, or through
 * showListed when the cards must be there, and cleanup destroys that frame and restores the
 * English texts. View and card pointers held by a test belong to the frame and are valid only
 * while it lives.
 */
#include "core/api/event_service.h"
#include "core/constants/api_constants.h"
#include "core/errors.h"
#include "core/storage/credential_store.h"
#include "main/screen_frame.h"
#include "screens/select_event/event_card.h"
#include "screens/select_event/event_card_grid.h"
#include "screens/select_event/select_event.h"
#include "screens/select_event/select_event_view.h"
#include "screens/upload/upload.h"
#include "support/local_service.h"
#include "support/wait.h"
#include "translations/codegen_loader.h"
#include "translations/text_lookup.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTest>

// The event selection screen through its widgets, against the local service with a signed-in
// account whose events fill more rows than an 800 × 600 window shows.

namespace {

// Long enough to overflow two lines of a 188.5 px tile. longTitleIsCut also finds its card by
// comparing with this constant.
const QString kLongTitle = QStringLiteral("Annual Photographers' Guild Awards Night and Charity "
                                          "Auction at the Grand Riverside Conference Centre");

// Five named events and fourteen generated ones make 19. The third value is the photo count that
// cardTexts checks (2, 0 and 1 photos), and the event whose fourth value is 5 is the one left out
// of the list, so 18 cards appear: five rows at four columns.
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
    // The number is padded to two digits, giving "Etkinlik 01" to "Etkinlik 14". Titles must stay
    // distinct, because cardTexts uses them as hash keys.
    for (int i = 1; i <= 14; ++i) {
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

class TestSelectEventScreen : public QObject {
    Q_OBJECT

    std::unique_ptr<LocalService> service_;
    // Owns the window and the screen in it. Replacing or resetting it makes the pointers returned
    // by the helpers below invalid.
    std::unique_ptr<ScreenFrame> frame_;
    // Fetched once from the service and not built from the seeds, so it has the order and the
    // filtering the screen should show.
    QList<Event> expected_;

    // Returns as soon as the window is exposed, without waiting for the event list, so the grid
    // may still be empty. The result is null when the window does not appear or the current state
    // is not a SelectEventView, and callers must check it.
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
        // Compares with the full expected count, so a partly filled grid is not accepted. If the
        // count is not reached before the wait times out, the result is null and the caller's
        // QVERIFY fails.
        if (view && !QTest::qWaitFor(
                        [&] { return view->cardGrid()->cards().size() == expected_.size(); })) {
            return nullptr;
        }
        return view;
    }

  private slots:
    void initTestCase() {
        // Makes QStandardPaths return test locations, so files placed through it stay apart from
        // the user's own. It has to come before the first use of those paths.
        QStandardPaths::setTestModeEnabled(true);
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
        LocalService::Options options;
        options.events = seededEvents();
        // The service has to be up before the next lines read its URL and CA file, and both
        // settings must be in place before fetchEvents makes its request.
        service_ = std::make_unique<LocalService>(options);
        QVERIFY2(service_->isReady(), qPrintable(service_->errorString()));
        ApiConstants::shared().baseUrl = service_->baseUrl().toString();
        ApiConstants::shared().extraCaFile = service_->caFile();
        // Screen changes take no time, which lets cardOrderAndClick read the current screen
        // straight after the click.
        ScreenFrame::setTransitionDuration(0);
        // Stored before the fetch below, which needs a valid token; failedFetchLeavesItEmpty shows
        // the refusal without one.
        waitForTask(CredentialStore::shared().saveToken(
            QString::fromUtf8(service_->issueToken().trimmed())));
        expected_ = waitForTask(EventService::shared().fetchEvents());
        QCOMPARE(expected_.size(), 18); // the finished event is not listed
    }

    // Runs after every test function and data row, also after a failed one. Objects released with
    // deleteLater are flushed here, so none of them lives on into the next test, and the texts are
    // reset because cardTexts may have switched to Turkish.
    void cleanup() {
        frame_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        setCurrentTexts(CodegenLoader::catalog().value(QStringLiteral("en")));
    }

    void cleanupTestCase() { service_.reset(); }

    void gridGeometry_data() {
        QTest::addColumn<qreal>("width");
        QTest::addColumn<int>("columns");
        QTest::addColumn<qreal>("tileWidth");

        // Widths here are already without the two 8 px margins. The columns are the width divided
        // by 210, rounded up, and the tiles share what the 10 px gaps leave: 784 / 210 = 3.73
        // gives 4 columns, and (784 - 3 * 10) / 4 = 188.5.
        QTest::newRow("800 window: 784") << 784.0 << 4 << 188.5;
        QTest::newRow("1066 window: 1050") << 1050.0 << 5 << 202.0;
        QTest::newRow("1067 window: 1051") << 1051.0 << 6 << (1051.0 - 50.0) / 6.0;
        QTest::newRow("exactly one slot") << 210.0 << 1 << 210.0;
        QTest::newRow("just over one slot") << 211.0 << 2 << 100.5;
        // Zero and negative widths still give one column, with a tile width of 0 and not a
        // negative one, so later divisions and rectangles stay valid.
        QTest::newRow("no width yet") << 0.0 << 1 << 0.0;
        QTest::newRow("narrower than the margins") << -16.0 << 1 << 0.0;
    }

    void gridGeometry() {
        QFETCH(qreal, width);
        QFETCH(int, columns);
        QFETCH(qreal, tileWidth);
        const EventCardGrid::Geometry g = EventCardGrid::geometryFor(width);
        QCOMPARE(g.columns, columns);
        QCOMPARE(g.tileWidth, tileWidth);
        QCOMPARE(g.tileHeight, tileWidth * 9.0 / 16.0);
        if (width == 784.0) {
            QCOMPARE(g.tileHeight, 106.03125);
        }
        if (width == 1051.0) {
            // 1001 / 6 = 166.833..., checked here to two decimals.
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
        // At 1500 px there are 1484 px for tiles and so eight columns. No row of the table has
        // eight, so a grid that ignored this resize would fail.
        frame_->resize(windowWidth, 700);
        QTRY_COMPARE(view->width(), windowWidth);

        EventCardGrid* grid = view->cardGrid();
        QCOMPARE(grid->width(), windowWidth); // the scroll bar floats: it takes no width
        const EventCardGrid::Geometry g = grid->geometry();
        QCOMPARE(g.columns, columns);
        QCOMPARE(g.tileWidth, tileWidth);

        const QList<EventCard*> cards = grid->cards();
        for (int i = 0; i < cards.size(); ++i) {
            const QRect r = cards[i]->geometry();
            const QRectF exact = EventCardGrid::tileRect(g, i);
            // Widgets sit on whole pixels while tileRect is fractional, so an edge may be off by
            // half a pixel. Width and height come from two rounded edges, hence the tolerance of 1
            // below.
            QVERIFY2(
                qAbs(r.left() - exact.left()) <= 0.5 && qAbs(r.top() - exact.top()) <= 0.5,
                qPrintable(QStringLiteral("card %1 at %2,%3").arg(i).arg(r.left()).arg(r.top())));
            QVERIFY(qAbs(r.width() - exact.width()) <= 1.0 &&
                    qAbs(r.height() - exact.height()) <= 1.0);
        }
        // Row by row, left to right; 8 px margin, 10 px gaps.
        QCOMPARE(cards[0]->pos(), QPoint(8, 8));
        // The card at index "columns" is the first one of the second row.
        QCOMPARE(cards[columns]->x(), 8);
        QVERIFY(qAbs(cards[columns]->y() - (8 + g.tileHeight + 10)) <= 0.5);
        QVERIFY(qAbs(cards[1]->x() - (8 + g.tileWidth + 10)) <= 0.5);
    }

    void titleAndDivider() {
        SelectEventView* view = showSelectEvent();
        QVERIFY(view);
        // Before the answer arrives: title and divider over an empty area.
        QVERIFY(view->cardGrid()->cards().isEmpty());
        auto* title = view->findChild<QLabel*>(QStringLiteral("selectEventTitle"));
        QCOMPARE(title->text(), QStringLiteral("Select event"));
        QWidget* divider = view->findChild<QWidget*>(QStringLiteral("divider"));
        QVERIFY(divider->isVisible());
        QCOMPARE(divider->width(), 800);
        QVERIFY(divider->y() > title->y());
        QVERIFY(view->scrollArea()->y() > divider->y());
        // Waiting for the cards proves that the empty grid above was only the state before the
        // answer.
        QTRY_COMPARE(view->cardGrid()->cards().size(), expected_.size());
    }

    void cardTexts_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("none");
        QTest::addColumn<QString>("one");
        QTest::addColumn<QString>("two");
        // The leading space and the plural noun after 1 are part of the expected text.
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
        // Set before the frame is built, so that the heading and the cards are created with this
        // language.
        setCurrentTexts(CodegenLoader::catalog().value(language));

        SelectEventView* view = showListed();
        QVERIFY(view);
        QCOMPARE(view->findChild<QLabel*>(QStringLiteral("selectEventTitle"))->text(), heading);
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
        // Copied before the click, because the click replaces the screen that holds the card.
        const Event chosen = card->event();
        // Three pixels inside the bottom right corner, to show that the whole tile reacts and not
        // only its text.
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
        // U+2026 is the ellipsis that marks the cut. title() still returns the full text, which is
        // how the loop above found the card.
        QVERIFY(lines.last().endsWith(QChar(0x2026)));
        // The tile keeps the grid's size (188.5 × 106.03 here, edges on whole pixels).
        QVERIFY(qAbs(longCard->width() - 188.5) <= 0.5);
        // Rows are 116.03125 px apart, so the drift over five rows stays below 0.2 px and no
        // rounded height becomes 107.
        QCOMPARE(longCard->height(), 106);
        QCOMPARE(longCard->toolTip(), kLongTitle);
        // A title that fits (on one or two lines) is shown whole, without a tooltip.
        EventCard* first = view->cardGrid()->cards().first();
        // Joining the lines with single spaces gives back the title only if wrapping happened at
        // spaces and lost no characters.
        QCOMPARE(first->titleLines().join(QLatin1Char(' ')), first->title());
        QVERIFY(first->toolTip().isEmpty());
    }

    void scrollsWithoutBounce() {
        SelectEventView* view = showListed();
        QVERIFY(view);
        QScrollArea* area = view->scrollArea();
        // There are two bars: this floating one, which the user sees, and the scroll area's own,
        // which holds the real position. The test checks that they follow each other in both
        // directions.
        auto* bar = area->findChild<QScrollBar*>(QStringLiteral("eventScrollBar"));
        QTRY_VERIFY(bar->isVisible());
        QScrollBar* inner = area->verticalScrollBar();
        // Content height is 16 + 530.15625 + 40 = 586.15625, rounded up to 587 px, which is more
        // than the area below the title has in a 600 px window.
        QVERIFY(inner->maximum() > 0);
        // Five rows of 106 px do not fit: the grid scrolls, and stops at its ends.
        QCOMPARE(view->cardGrid()->height(), qCeil(16 + 5 * 106.03125 + 4 * 10));
        // Thirty wheel notches are far more than the range needs, so the later ones arrive at the
        // end position and must not move the content past it.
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
        // The last card ends one 8 px margin above the viewport's bottom edge; the 1 px tolerance
        // absorbs the rounded content height.
        QVERIFY(qAbs(area->viewport()->height() - lastBottom - 8) <= 1);
        bar->setValue(0);
        QCOMPARE(inner->value(), 0);
    }

    void failedFetchLeavesItEmpty() {
        SelectEventView* view = showListed();
        QVERIFY(view);
        // A stale token: the service refuses, the reply is no event list, the call fails.
        service_->expireTokens();
        // The token has expired before the new frame is built, so the screen's own loading action
        // is refused as well.
        frame_.reset();
        // showListed would wait here for 18 cards that cannot arrive, and return null.
        view = showSelectEvent();
        QVERIFY(view);
        bool failed = false;
        try {
            // The error of the call comes out when its task is awaited, so the wait has to be
            // inside the try block.
            waitForTask(view->getEvents());
        } catch (const KestrovaError&) {
            failed = true;
        }
        QVERIFY(failed);
        QVERIFY(view->events().isEmpty());
        QVERIFY(view->cardGrid()->cards().isEmpty());
        // Puts a fresh token into the shared store, which outlives this test.
        waitForTask(CredentialStore::shared().saveToken(
            QString::fromUtf8(service_->issueToken().trimmed())));
    }
};

QTEST_MAIN(TestSelectEventScreen)
#include "tst_select_event_screen.moc"
