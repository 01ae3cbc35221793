#pragma once

#include "core/photo/selection_reader.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QStringList>

// Reads the culling marks of many photos (paths as listed, "/" separated) on the background
// workers, in chunks side by side, each folder's sidecars listed once: a card of thousands is
// selected in about the time it takes to list it. The marks come back in the paths' order.
QCoro::Task<QList<PhotoMarks>> readMarksOf(QStringList paths);
