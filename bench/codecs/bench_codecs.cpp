// Throughput of the text codecs: Base64 lines, quoted-printable bodies and UU lines.
#include "core/msstream.h"
#include "core/msstringlist.h"
#include "message/mscoding.h"
#include "message/msuucode.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Each benchmark prepares its input before the timed loop, runs one codec over all of it per
// iteration, and passes a result to DoNotOptimize so the work is not optimised away. Rates count
// unencoded bytes in both directions, so an encoder and its decoder compare directly. LineCount
// sets both how many blocks are built and the byte totals, which must stay in step with the block
// sizes written in each benchmark.
constexpr int LineCount = 1000;

// Advances the caller's generator, so successive calls give different blocks. The distribution is
// over int because the standard does not allow char types there.
std::string RandomBytes(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(byte(rng));
    return s;
}

// 57-byte blocks, as the MIME writer feeds them.
std::vector<std::string> Blocks(std::size_t size) {
    // The fixed seed gives every run the same input, which keeps timings comparable.
    std::mt19937 rng(57);
    std::vector<std::string> blocks;
    blocks.reserve(LineCount);
    for (int i = 0; i < LineCount; ++i)
        blocks.push_back(RandomBytes(rng, size));
    return blocks;
}

// About 1 MB of mail-like text: words, some 8-bit letters, lines of varying length.
std::string MailText() {
    std::mt19937 rng(1024);
    std::uniform_int_distribution<int> wordLen(1, 9);
    std::uniform_int_distribution<int> letter(0, 25);
    std::uniform_int_distribution<int> lineWords(3, 16);
    std::uniform_int_distribution<int> accent(0, 40);
    std::string text;
    // Size is tested only between lines, so the text ends with a whole line, slightly past
    // 1,048,576 bytes.
    while (text.size() < (1u << 20)) {
        for (int w = lineWords(rng); w > 0; --w) {
            for (int k = wordLen(rng); k > 0; --k)
                text += accent(rng) == 0 ? '\xE9' : static_cast<char>('a' + letter(rng));
            // A fresh draw: about one word in 41 is followed by "=", which quoted-printable must
            // escape. Each line also ends in a space before CR LF, another case the encoder has to
            // handle.
            text += accent(rng) == 1 ? "= " : " ";
        }
        text += "\r\n";
    }
    return text;
}

void BM_Base64Encode57(benchmark::State& state) {
    const auto blocks = Blocks(57);
    std::string out;
    for (auto _ : state) {
        for (const auto& b : blocks) {
            ms::Base64Encode(b, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * LineCount * 57);
}
BENCHMARK(BM_Base64Encode57);

// 57 bytes are 19 groups of three, giving 19 * 4 = 76 characters per line.
void BM_Base64Decode76(benchmark::State& state) {
    std::vector<std::string> lines;
    for (const auto& b : Blocks(57)) {
        std::string line;
        ms::Base64Encode(b, line);
        lines.push_back(line);
    }
    std::string out;
    for (auto _ : state) {
        for (const auto& l : lines) {
            ms::Base64Decode(l, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * LineCount * 57);
}
BENCHMARK(BM_Base64Decode76);

void BM_QuotedPrintableEncode(benchmark::State& state) {
    const std::string text = MailText();
    for (auto _ : state) {
        // Stream and list are new in each pass, so no lines carry over, and their construction is
        // part of the measured time.
        ms::TMemoryStream stream(text);
        ms::TStringList lines;
        ms::TQuotedPrintable(&stream, &lines).Encode();
        benchmark::DoNotOptimize(lines.Count());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_QuotedPrintableEncode)->Unit(benchmark::kMillisecond);

void BM_QuotedPrintableDecode(benchmark::State& state) {
    const std::string text = MailText();
    ms::TMemoryStream source(text);
    ms::TStringList lines;
    // Encoded once outside the timed loop; every pass decodes these same lines into a new stream.
    ms::TQuotedPrintable(&source, &lines).Encode();
    for (auto _ : state) {
        ms::TMemoryStream stream;
        ms::TQuotedPrintable(&stream, &lines).Decode();
        benchmark::DoNotOptimize(stream.Data().data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_QuotedPrintableDecode)->Unit(benchmark::kMillisecond);

void BM_UUEncodeLine(benchmark::State& state) {
    // 45 bytes is the most a conventional UU line carries: 60 characters after the length
    // character.
    const auto blocks = Blocks(45);
    for (auto _ : state) {
        for (const auto& b : blocks) {
            std::string line = ms::UUEncodeLine(b);
            benchmark::DoNotOptimize(line.data());
        }
    }
    state.SetBytesProcessed(state.iterations() * LineCount * 45);
}
BENCHMARK(BM_UUEncodeLine);

void BM_UUDecodeLine(benchmark::State& state) {
    std::vector<std::string> lines;
    for (const auto& b : Blocks(45))
        lines.push_back(ms::UUEncodeLine(b));
    for (auto _ : state) {
        for (const auto& l : lines) {
            std::string bytes = ms::UUDecodeLine(l);
            benchmark::DoNotOptimize(bytes.data());
        }
    }
    // Counts the 45 decoded bytes per line, not the longer encoded text.
    state.SetBytesProcessed(state.iterations() * LineCount * 45);
}
BENCHMARK(BM_UUDecodeLine);

} // namespace

BENCHMARK_MAIN();
