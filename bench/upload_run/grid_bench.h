#pragma once

#include <QString>

// The Upload screen at 1280 x 800 with a folder of `count` camera photos: time from choosing
// the folder to the first screen of painted thumbnails, then peak memory while scrolling
// through all of them. Prints the figures.
int gridBenchMain(int count, const QString& photoFolder);
