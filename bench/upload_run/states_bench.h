#pragma once

// A run of `count` small photos through the Upload screen (1280 x 800) against the local
// service: the longest stall of the UI event loop while the cells' states change, and the
// memory the states take (the screen's marks, the grid's, the engine's list). Prints the
// figures and whether each goal is met.
int statesBenchMain(int count);
