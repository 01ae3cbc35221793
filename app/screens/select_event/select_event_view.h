#pragma once

#include "screens/select_event/select_event_view_model.h"

class SelectEventView : public SelectEventViewModel {
    Q_OBJECT
};
