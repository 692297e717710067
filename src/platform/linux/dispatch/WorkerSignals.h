#pragma once

namespace platform {

// Blocks every asynchronous signal on the calling thread. Queue and epoll threads are pure
// workers: process-directed signals (SIGTERM, SIGINT, SIGCHLD...) must reach the main thread
// or a signalfd, never interrupt or kill us from inside a block. Faults stay deliverable.
void blockAsyncSignalsOnThisThread();

}  // namespace platform
