#include "screens/select_event/select_event.h"

#include "screens/select_event/select_event_view.h"

ScreenState* SelectEvent::createState() {
    return new SelectEventView(sessions_);
}
