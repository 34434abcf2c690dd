/*
 * Checks that text read in chunks comes back as the same lines, whatever the chunk size and the
 * kind of line end. A test fills the stream, calls Reset() to go back to the start and reads until
 * the end marker appears as a line. Two helpers do this for whole texts, one of them with a chosen
 * buffer size. The other tests step through single reads to see when the stream reports its last
 * chunk and its end.
 */
#include "core/mslinestream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using ms::EndMarker;
using ms::TLineStream;

// Every line up to the end marker.
std::vector<std::string> ReadAll(TLineStream& ls) {
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
        ls.ReadLine(line);
        // The end is told by the value of the line alone, so a test text must not contain a line
        // equal to the marker.
        if (line == EndMarker)
            break;
        lines.push_back(line);
        if (lines.size() > 1000000)
            break; // never loop for ever on a fault
    }
    return lines;
}

std::vector<std::string> ReadText(const std::string& text, std::uint16_t bufferSize) {
    TLineStream ls;
    ls.WriteString(text);
    // The size is set before Reset() and the first read, so every chunk of the text is read with
    // it.
    ls.SetBufferSize(bufferSize);
    ls.Reset();
    return ReadAll(ls);
}

TEST(LineStream, EndMarkerValue) {
    // The byte 0xFF never occurs in valid UTF-8, so no line of such text can equal the marker.
    EXPECT_EQ(EndMarker, std::string(4, '\xFF'));
}

TEST(LineStream, Basic) {
    // A CR LF pair counts as one line end, and a line end at the very end of the text does not add
    // an empty line after it.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"crlf", "a\r\nb\r\n", {"a", "b"}},
        {"no line end at the end", "a\r\nlast", {"a", "last"}},
        {"empty", "", {}},
        {"mixed ends", "a\nb\rc\r\n\r\nd", {"a", "b", "c", "", "d"}},
        {"empty lines", "\n\n\n", {"", "", ""}},
    };
    for (const auto& c : cases) {
        TLineStream ls;
        ls.WriteString(c.text);
        ls.Reset();
        EXPECT_EQ(ReadAll(ls), c.lines) << c.name;
        EXPECT_TRUE(ls.EndReached()) << c.name;
        EXPECT_TRUE(ls.LastChunk()) << c.name;
        // Ended stays ended.
        std::string line;
        ls.ReadLine(line);
        EXPECT_EQ(line, EndMarker);
    }
}

TEST(LineStream, EmptyStreamEndsAtOnce) {
    TLineStream ls;
    ls.Reset();
    // Even an empty stream does not know that it has ended until a read has returned the marker.
    EXPECT_FALSE(ls.EndReached());
    // Starts with other text, so the marker must really be written by the read.
    std::string line = "x";
    ls.ReadLine(line);
    EXPECT_EQ(line, EndMarker);
    EXPECT_TRUE(ls.EndReached());
}

TEST(LineStream, FullFirstChunkIsNotTheLast) {
    // 16,384 bytes ending in LF: 256 lines of 63 characters and LF.
    std::string text;
    for (int i = 0; i < 256; ++i)
        text += std::string(63, static_cast<char>('a' + i % 26)) + "\n";
    ASSERT_EQ(text.size(), 16384u);
    TLineStream ls;
    ls.WriteString(text);
    ls.Reset();
    std::string line;
    ls.ReadLine(line);
    EXPECT_EQ(line, std::string(63, 'a'));
    // The chunk was filled completely, which leaves open whether more follows. Only the next
    // attempt to read, after the 256th line, finds nothing and sets both flags.
    EXPECT_FALSE(ls.LastChunk());
    for (int i = 1; i < 256; ++i)
        ls.ReadLine(line);
    // The last line has i = 255, and 255 % 26 is 21, so it consists of the letter 'v'.
    EXPECT_EQ(line, std::string(63, 'a' + 255 % 26));
    EXPECT_FALSE(ls.EndReached());
    ls.ReadLine(line);
    EXPECT_EQ(line, EndMarker);
    EXPECT_TRUE(ls.LastChunk());
    EXPECT_TRUE(ls.EndReached());
}

TEST(LineStream, LongLineIsReturnedWhole) {
    // Longer than two full chunks of 16,384 bytes, so the line has to be put together from at
    // least three.
    const std::string longLine(40000, 'L');
    std::string text = "first\r\n" + longLine + "\r\nafter\r\n" + std::string(20000, 'M') + "\nend";
    TLineStream ls;
    ls.WriteString(text);
    ls.Reset();
    std::vector<std::string> lines = ReadAll(ls);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "first");
    EXPECT_EQ(lines[1], longLine);
    EXPECT_EQ(lines[2], "after");
    EXPECT_EQ(lines[3], std::string(20000, 'M'));
    EXPECT_EQ(lines[4], "end");
    EXPECT_TRUE(ls.EndReached());
}

TEST(LineStream, ZeroByteEndsItsChunkOnly) {
    // The explicit length of 15 is needed because the literal contains a zero byte, at which the
    // string would otherwise end.
    std::string text = std::string("one\ntw\0o\nthree\n", 15) + "four\nfive\n";
    // One chunk: everything after the zero byte is ignored.
    EXPECT_EQ(ReadText(text, 16384), (std::vector<std::string>{"one", "tw"}));
    // Chunks of 16 bytes: "one\ntw\0o\nthree\n" is the first; the next chunk is read as usual.
    EXPECT_EQ(ReadText(text, 16), (std::vector<std::string>{"one", "tw", "four", "five"}));
    // A chunk that starts with a zero byte is empty but does not end the stream.
    std::string zeroFirst = std::string("ab\n\0xy\ncd\n", 10);
    // With 4 bytes at a time the first chunk is cut to "ab" and its line end. The next starts at
    // the zero byte and yields no line, and the one after it gives "cd".
    EXPECT_EQ(ReadText(zeroFirst, 4), (std::vector<std::string>{"ab", "cd"}));
}

TEST(LineStream, Reset) {
    TLineStream ls;
    ls.WriteString("a\nb\n");
    ls.Reset();
    EXPECT_EQ(ReadAll(ls), (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(ls.EndReached());

    ls.Reset();
    // Reset() only rewinds and clears the state. No chunk is loaded until the first ReadLine(),
    // hence no lines and an index of -1.
    EXPECT_FALSE(ls.EndReached());
    EXPECT_FALSE(ls.LastChunk());
    EXPECT_EQ(ls.LineIndex(), -1);
    EXPECT_TRUE(ls.ChunkLines().Empty());
    EXPECT_EQ(ReadAll(ls), (std::vector<std::string>{"a", "b"}));

    ms::TMemoryStream other(std::string("x\r\ny"));
    ls.LoadFromStream(other);
    ls.Reset();
    EXPECT_EQ(ReadAll(ls), (std::vector<std::string>{"x", "y"}));
}

TEST(LineStream, AnyBufferSizeGivesTheSameLines) {
    // The same text read in chunks of any size, down to one byte, gives the lines of the whole
    // text: a chunk never splits a line and never drops one.
    std::vector<std::string> texts = {
        "a\r\nb\r\n",
        "abc\n\nxyz",
        "\n\r\n\r\r\n",
        "line one\r\nline two is longer\r\n\r\nend without break",
        std::string(100, 'q') + "\n" + std::string(3, 'r') + "\r\n" + std::string(50, 's'),
    };
    // A fixed seed, so a failure comes back with the same texts on the next run.
    std::mt19937 rng(1234);
    // Three of the six characters are line ends, which makes empty lines and adjoining CR and LF
    // frequent.
    const char alphabet[] = {'a', 'b', ' ', '\r', '\n', '\n'};
    std::uniform_int_distribution<int> pick(0, 5);
    std::uniform_int_distribution<int> length(0, 400);
    for (int i = 0; i < 40; ++i) {
        std::string t(static_cast<std::size_t>(length(rng)), 'a');
        for (auto& c : t)
            c = alphabet[pick(rng)];
        texts.push_back(t);
    }
    for (const auto& text : texts) {
        const std::vector<std::string> expected = ms::SplitLines(text);
        // With a size of 1 the CR and the LF of a pair arrive in separate reads and must still
        // count as a single line end.
        for (std::uint16_t size : {1, 2, 3, 4, 5, 7, 16, 64, 16384}) {
            ASSERT_EQ(ReadText(text, size), expected)
                << "buffer " << size << " text " << testing::PrintToString(text);
        }
    }
}

} // namespace
