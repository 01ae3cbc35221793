#pragma once

#include <QLoggingCategory>

// The HTTP client's diagnostics: one line per exchange (method, path, status or failure),
// never a header or a body, since those carry the token and the photos. Off by default:
// QT_LOGGING_RULES="kestrova.http.debug=true".
Q_DECLARE_LOGGING_CATEGORY(lcHttp)
