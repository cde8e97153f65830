// The process's console output and the main thread's work queue. Every part
// that speaks to the operator (the console front end, the updater) goes
// through these, so lines from several threads never interleave and work that
// must run on the main thread (a background thread's final report, while the
// main thread may be joining it) has one road there. Any thread may call them.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kelto {

// Writes the text and a line feed as one line, then flushes; lines written
// from several threads at once never interleave.
void ConsoleWriteLine(const std::string& AText);

// "Unhandled exception: <message>" on standard error, after flushing
// standard output.
void ReportUnhandled(const char* AMessage);

// Hands work to the main thread's wait loop; items run in the order posted.
void PostToMainThread(std::function<void()> AWork);
// Waits up to ATimeout for the first item, then runs every waiting item; an
// item that raises is reported by ReportUnhandled and the others still run.
void DrainMainThreadQueue(std::chrono::milliseconds ATimeout);

}  // namespace kelto
