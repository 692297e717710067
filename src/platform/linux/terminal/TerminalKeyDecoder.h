#pragma once

// Turns the bytes read from a terminal into keys. An escape sequence may arrive split over
// several reads, so an unfinished one is kept for the next read. Esc alone looks like the
// start of a sequence: it becomes a key when the next byte cannot continue one, or when the
// caller decides no more bytes are coming and calls flush().

#include <string_view>
#include <vector>

#include "platform/linux/terminal/TerminalKey.h"

namespace platform {

class TerminalKeyDecoder {
  public:
    // The keys `bytes` complete, in order.
    [[nodiscard]] std::vector<TerminalKey> feed(std::string_view bytes);
    // True while the bytes so far end inside a possible escape sequence.
    [[nodiscard]] bool hasPending() const { return state_ != State::ground; }
    // No more bytes are coming for now: a waiting Esc is a key, an unfinished sequence is
    // dropped.
    [[nodiscard]] std::vector<TerminalKey> flush();

  private:
    enum class State { ground, escape, csi, ss3 };

    void step(char c, std::vector<TerminalKey>& keys);
    void finishSequence(char final, std::vector<TerminalKey>& keys);

    State state_ = State::ground;
};

}  // namespace platform
