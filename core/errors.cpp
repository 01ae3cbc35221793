#include "core/errors.h"

#include <cstring>

QString systemReason(int error) {
    // strerrordesc_np is glibc's untranslated text; strerror would follow LC_MESSAGES.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char* text = strerrordesc_np(error))
        return QString::fromUtf8(text);
    return QStringLiteral("Unknown error %1").arg(error);
#else
    return QString::fromLocal8Bit(std::strerror(error));
#endif
}
