#pragma once

#include <QtGlobal>

#include <functional>

class QWidget;

// Calls `then` once, on the main thread, right after the window's first frame has been drawn
// and handed to the display: work the first frame does not need waits for it.
void afterFirstFrame(QWidget* window, std::function<void()> then);

// When PENSHELF_FIRST_FRAME_EXIT is set in the environment: prints "first frame NS" (the
// monotonic clock, in nanoseconds) once the window's first frame is drawn and quits, for the
// start-up benchmark. Returns whether it is set.
bool exitAfterFirstFrameIfAsked(QWidget* window);
