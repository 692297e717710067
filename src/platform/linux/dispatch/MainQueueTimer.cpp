/*
 * Wraps one DispatchSource timer on the main queue. Without a source the object stays inert:
 * isValid answers false and invalidate does nothing.
 */
#include "platform/linux/dispatch/MainQueueTimer.h"

namespace platform {

MainQueueTimer::MainQueueTimer(double interval, bool repeats, std::function<void()> block) {
    source_ = DispatchSource::makeTimer(interval, DispatchQueue::main());
    if (!source_)
        return;
    // A shared pointer captured in the source's own handler would make a cycle and could keep the
    // source alive.
    std::weak_ptr<DispatchSource> weakSource = source_;
    source_->setEventHandler([weakSource, repeats, block = std::move(block)] {
        // A one-shot is cancelled before its block runs, so it is already spent inside the block.
        if (!repeats) {
            if (auto source = weakSource.lock())
                source->cancel();
        }
        if (block)
            block();
    });
    source_->setCancelHandler([] {});
    source_->resume();
}

MainQueueTimer::~MainQueueTimer() {
    invalidate();
}

void MainQueueTimer::invalidate() {
    if (source_ && !source_->isCancelled())
        source_->cancel();
}

bool MainQueueTimer::isValid() const {
    return source_ && !source_->isCancelled();
}

}  // namespace platform
