#pragma once

class EngineView;

// For --check-start: once the App library shows its first screen inside `view`, prints the
// library's file, the libraries loaded from its folder and the screen's class name, and quits
// with 0. Quits with 1 when the library did not load or no screen appears within `timeoutMs`.
void watchForFirstScreen(EngineView* view, int timeoutMs);
