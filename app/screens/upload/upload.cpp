#include "screens/upload/upload.h"

#include "screens/upload/upload_view.h"

#include <utility>

Upload::Upload(Event event, UploadSessions* sessions)
    : event_(std::move(event)), sessions_(sessions) {}

ScreenState* Upload::createState() {
    if (sessions_)
        return new UploadView(event_, *sessions_);
    return new UploadView(event_);
}
