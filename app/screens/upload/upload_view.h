#pragma once

#include "screens/upload/upload_view_model.h"

// Draws the Upload screen from the state of UploadViewModel.
class UploadView : public UploadViewModel {
    Q_OBJECT
public:
    explicit UploadView(Event event, QWidget* parent = nullptr);
};
