/*
 * Feeds terminal input to the key decoder in chosen pieces and compares the keys that come out. A
 * sequence may be cut at different points between reads, so the decoder carries its state from one
 * feed() to the next and hasPending() tells whether something is still open. flush() ends that
 * wait: a lone Esc becomes a key, an unfinished sequence is dropped.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/terminal/TerminalKeyDecoder.h"

namespace {

using platform::TerminalKey;
using platform::TerminalKeyDecoder;
using Kind = TerminalKey::Kind;

TerminalKey chr(char c) {
    return TerminalKey::of(c);
}
TerminalKey named(Kind kind) {
    return TerminalKey::named(kind);
}
const TerminalKey esc = named(Kind::escape);
const TerminalKey up = named(Kind::up);

struct Case {
    const char* name;
    std::vector<std::string> reads;  // one read each
    std::vector<TerminalKey> keys;   // after all reads
    bool pending;                    // an Esc or sequence still open after the last read
};

TEST(TerminalKeyDecoderTest, KeysAcrossReads) {
    // In "\x1b[1;" then "5C" the parameters are passed over and the final C makes it a right
    // arrow. An Esc inside an open sequence drops that sequence without giving an Esc key. When
    // adding cases, note that a hex digit right after \x1b in the same literal would be read as
    // part of the escape.
    const Case cases[] = {
        {"plain bytes", {"1m\r"}, {chr('1'), chr('m'), chr('\r')}, false},
        {"arrow in one read", {"\x1b[A"}, {up}, false},
        {"arrow split after Esc", {"\x1b", "[A"}, {up}, false},
        {"arrow split after the bracket", {"\x1b[", "A"}, {up}, false},
        {"arrow in three reads", {"\x1b", "[", "D"}, {named(Kind::left)}, false},
        {"application-mode arrow split", {"\x1bO", "B"}, {named(Kind::down)}, false},
        {"modified arrow split in its parameters", {"\x1b[1;", "5C"}, {named(Kind::right)}, false},
        {"other sequences are dropped", {"\x1b[15~x"}, {chr('x')}, false},
        {"lone Esc waits", {"\x1b"}, {}, true},
        {"Esc then a key in the next read", {"\x1b", "2"}, {esc, chr('2')}, false},
        {"Esc then a key in one read", {"\x1bm"}, {esc, chr('m')}, false},
        {"two Escs: the second waits", {"\x1b\x1b"}, {esc}, true},
        {"Esc inside a sequence starts another", {"\x1b[1\x1b[B"}, {named(Kind::down)}, false},
        {"unfinished sequence waits", {"3\x1b[2"}, {chr('3')}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own decoder, since an Esc left open by one would change the first key
        // of the next.
        TerminalKeyDecoder decoder;
        std::vector<TerminalKey> keys;
        for (const std::string& read : c.reads) {
            for (const TerminalKey& key : decoder.feed(read))
                keys.push_back(key);
        }
        EXPECT_EQ(keys, c.keys);
        EXPECT_EQ(decoder.hasPending(), c.pending);
    }
}

TEST(TerminalKeyDecoderTest, FlushMakesAWaitingEscAKeyAndDropsAnUnfinishedSequence) {
    struct Flush {
        const char* name;
        std::string read;
        std::vector<TerminalKey> flushed;
    };
    // In "q\x1b" the q has already been returned by feed(), so flush() hands back the Esc alone.
    const Flush cases[] = {
        {"lone Esc", "\x1b", {esc}},
        {"after a key", "q\x1b", {esc}},
        {"unfinished sequence", "\x1b[1;", {}},
        {"nothing open", "x", {}},
    };
    for (const Flush& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalKeyDecoder decoder;
        (void)decoder.feed(c.read);
        EXPECT_EQ(decoder.flush(), c.flushed);
        EXPECT_FALSE(decoder.hasPending());
        // Decoding goes on afresh.
        EXPECT_EQ(decoder.feed("[A"), (std::vector<TerminalKey>{chr('['), chr('A')}));
    }
}

}  // namespace
