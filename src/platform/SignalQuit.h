#pragma once

#include <chrono>

class QCoreApplication;

// SIGTERM, SIGHUP and SIGINT end the application through its normal quit:
// the event loop returns, so the quit step and the saving that follow it run
// (at logout, or when the terminal it was started from closes, too). A main
// thread that does not answer cannot hold the process: the signal also arms
// a watchdog that ends the process `bound` later. A SIGHUP ignored at start
// (nohup) stays ignored.
namespace SignalQuit {

bool install(QCoreApplication& app, std::chrono::milliseconds bound);

} // namespace SignalQuit
