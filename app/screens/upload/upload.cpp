#include "screens/upload/upload.h"

#include "screens/upload/upload_view.h"

#include <utility>

Upload::Upload(Event event) : event_(std::move(event)) {}

ScreenState* Upload::createState() {
    return new UploadView(event_);
}
