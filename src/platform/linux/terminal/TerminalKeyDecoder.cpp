/*
 * Runs terminal bytes one at a time through a small state machine whose state outlasts each read,
 * so a sequence cut in two still gives one key. Completed keys are appended to the caller's list
 * in input order. A lone Esc looks unfinished until another byte or flush() settles it, so callers
 * must flush when hasPending() stays true.
 */
#include "platform/linux/terminal/TerminalKeyDecoder.h"

namespace platform {
namespace {

constexpr char esc = 0x1b;

// The byte that ends a control sequence.
bool isFinalByte(char c) {
    // Digits and semicolons lie below 0x40, so the parameters in Esc [ 1 ; 5 C are passed over and
    // only the C ends it, giving a plain right arrow.
    return c >= 0x40 && c <= 0x7e;
}

}  // namespace

std::vector<TerminalKey> TerminalKeyDecoder::feed(std::string_view bytes) {
    std::vector<TerminalKey> keys;
    for (char c : bytes)
        step(c, keys);
    return keys;
}

std::vector<TerminalKey> TerminalKeyDecoder::flush() {
    std::vector<TerminalKey> keys;
    if (state_ == State::escape)
        keys.push_back(TerminalKey::named(TerminalKey::Kind::escape));
    state_ = State::ground;
    return keys;
}

void TerminalKeyDecoder::finishSequence(char final, std::vector<TerminalKey>& keys) {
    state_ = State::ground;
    switch (final) {
        case 'A':
            keys.push_back(TerminalKey::named(TerminalKey::Kind::up));
            break;
        case 'B':
            keys.push_back(TerminalKey::named(TerminalKey::Kind::down));
            break;
        case 'C':
            keys.push_back(TerminalKey::named(TerminalKey::Kind::right));
            break;
        case 'D':
            keys.push_back(TerminalKey::named(TerminalKey::Kind::left));
            break;
        default:
            break;  // a key the helper does not read
    }
}

void TerminalKeyDecoder::step(char c, std::vector<TerminalKey>& keys) {
    switch (state_) {
        case State::ground:
            if (c == esc)
                state_ = State::escape;
            else
                keys.push_back(TerminalKey::of(c));
            return;
        case State::escape:
            if (c == '[') {
                state_ = State::csi;
            } else if (c == 'O') {
                state_ = State::ss3;
            } else {
                // The Esc was a key of its own; this byte starts afresh.
                keys.push_back(TerminalKey::named(TerminalKey::Kind::escape));
                state_ = State::ground;
                // The state is ground again, so this recursion goes one level deep: Esc then x
                // gives escape and x, while Esc Esc gives one escape and keeps the second waiting.
                step(c, keys);
            }
            return;
        case State::csi:
        case State::ss3:
            if (c == esc) {
                // A new sequence abandons the unfinished one.
                state_ = State::escape;
            } else if (isFinalByte(c)) {
                finishSequence(c, keys);
            }
            return;
    }
}

}  // namespace platform
