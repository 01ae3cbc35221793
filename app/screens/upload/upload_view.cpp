#include "screens/upload/upload_view.h"

#include <utility>

UploadView::UploadView(Event event, QWidget* parent) : UploadViewModel(std::move(event), parent) {}
