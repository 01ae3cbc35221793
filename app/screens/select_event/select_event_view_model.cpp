#include "screens/select_event/select_event_view_model.h"

#include "core/api/event_service.h"
#include "core/async/unhandled_errors.h"
#include "main/screen_frame.h"
#include "screens/upload/upload.h"

#include <QPointer>

SelectEventViewModel::SelectEventViewModel(UploadSessions* sessions, QWidget* parent)
    : ScreenState(parent), sessions_(sessions) {}

void SelectEventViewModel::firstShown() {
    runUnawaited(getEvents());
}

QCoro::Task<void> SelectEventViewModel::getEvents() {
    // The screen may be gone (window closed) by the time the answer comes.
    QPointer<SelectEventViewModel> self(this);
    QList<Event> events = co_await EventService::shared().fetchEvents();
    if (!self) {
        co_return;
    }
    self->setState([&] { self->events_ = std::move(events); });
}

void SelectEventViewModel::onEventSelected(const Event& event) {
    ScreenFrame* frame = this->frame();
    if (!frame) {
        return;
    }
    frame->replace(std::make_unique<Upload>(event, sessions_));
}
