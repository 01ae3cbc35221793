/*
 * Polls the view on a repeating timer until a visible screen turns up, the library proves not to
 * be loaded, or time runs out, then ends the event loop with an exit code. On success it reports
 * the screen found and the objects mapped from the library's folder. Nothing is checked before the
 * first tick, so an event loop must be running.
 */
#include "startup_check.h"

#include "engine_view.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <link.h>

namespace {

// File names of the shared objects mapped into this process from `folder`, so the report
// shows where App's own dependencies were found, not only App itself.
QStringList librariesLoadedFrom(const QString& folder) {
    struct Search {
        QString folder;
        QStringList names;
    } search{folder, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            if (info->dlpi_name && *info->dlpi_name) {
                const QFileInfo file(QString::fromLocal8Bit(info->dlpi_name));
                // Both sides must be canonical, or a symlinked folder would not match. Subfolders
                // do not count.
                if (file.canonicalPath() == s->folder) {
                    s->names << file.fileName();
                }
            }
            // Zero keeps the iteration going; another value would end it early.
            return 0;
        },
        &search);
    search.names.sort();
    return search.names;
}

QWidget* visibleScreen(QWidget* view) {
    // Screens derive from App's ScreenState; the class is matched by name, never linked.
    const QList<QWidget*> widgets = view->findChildren<QWidget*>();
    for (QWidget* widget : widgets) {
        // A hidden ancestor also makes a widget not visible.
        if (widget->inherits("ScreenState") && widget->isVisible()) {
            return widget;
        }
    }
    return nullptr;
}

} // namespace

void watchForFirstScreen(EngineView* view, int timeoutMs) {
    auto* timer = new QTimer(view);
    QElapsedTimer clock;
    clock.start();
    // The lambda's copy of the clock keeps the start time, so elapsed time counts from the call.
    QObject::connect(timer, &QTimer::timeout, view, [view, timer, clock, timeoutMs] {
        int exitCode = 1;
        if (!view->isAppLoaded()) {
            std::fprintf(stderr, "check-start: the App library did not load\n");
        } else if (QWidget* screen = visibleScreen(view)) {
            const QFileInfo library(view->appLibraryFile());
            const QString folder = library.canonicalPath();
            std::printf("App library: %s\n", qPrintable(library.canonicalFilePath()));
            std::printf("Loaded from %s: %s\n", qPrintable(folder),
                        qPrintable(librariesLoadedFrom(folder).join(QLatin1Char(' '))));
            std::printf("First screen: %s (%dx%d)\n", screen->metaObject()->className(),
                        screen->width(), screen->height());
            std::fflush(stdout);
            exitCode = 0;
        } else if (clock.elapsed() < timeoutMs) {
            // The timer keeps ticking: with a timeout of 120, ticks near 50 and 100 wait and the
            // one near 150 gives up.
            return;
        } else {
            std::fprintf(stderr, "check-start: no screen shown after %d ms\n", timeoutMs);
        }
        timer->stop();
        QCoreApplication::exit(exitCode);
    });
    timer->start(50);
}
