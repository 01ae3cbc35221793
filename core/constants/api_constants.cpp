/*
 * Keeps one heap-allocated settings object that is never deleted, so references to it stay valid
 * even during shutdown.
 */
#include "core/constants/api_constants.h"

#include "build_config.h"

ApiConstants& ApiConstants::shared() {
    static auto* constants = new ApiConstants();
    return *constants;
}

ApiConstants::ApiConstants()
    : baseUrl(QStringLiteral(KESTROVA_API_BASE_URL)), webUrl(QStringLiteral(KESTROVA_WEB_BASE_URL)),
      extraCaFile(QString::fromUtf8(KESTROVA_EXTRA_CA_FILE)) {}
