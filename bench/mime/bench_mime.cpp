// Decoding and encoding speed of the MIME reader and writer: a 10 MB message (text body and two
// Base64 attachments) and a 5 MB quoted-printable text message. The resident memory is measured
// by the --rss mode below, one operation per process.
#include "core/msstream.h"
#include "message/msmsg.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace {

using namespace ms;

// Resident and peak resident memory of this process, in bytes.
long StatusValue(const char* key) {
    // Finds the line starting with the key, which must include the colon. The kernel reports
    // kilobytes: "VmRSS: 1234 kB" gives 1234 * 1024 = 1,263,616. The result is 0 when no line
    // matches.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(std::string(key).size())) * 1024;
    return 0;
}
void ResetPeak() {
    // On Linux, writing 5 here sets the peak (VmHWM) back to the current resident size. The
    // temporary stream is closed at the end of the statement, so the reset is done on return.
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::string TextLines(std::size_t bytes, bool latin) {
    std::mt19937 gen(42);
    std::uniform_int_distribution<int> word(2, 9);
    std::string text;
    std::string line;
    while (text.size() < bytes) {
        line.clear();
        // Words are added until the line has at least 70 characters, so it ends with 70 to 79,
        // counting the space after each word.
        while (line.size() < 70) {
            int n = word(gen);
            // Letters follow from position and word length: a two-letter word is "cj", from (0 +
            // 2) and (7 + 2). With latin set, the second letter of words longer than six becomes
            // 0xE9.
            for (int i = 0; i < n; ++i)
                line += static_cast<char>(latin && i == 1 && n > 6 ? 0xE9 : 'a' + (i * 7 + n) % 26);
            line += ' ';
        }
        text += line + "\r\n";
    }
    return text;
}

std::unique_ptr<TmsMessage> MakeMessage(std::size_t bodyBytes, std::size_t attBytes, int atts,
                                        bool latin) {
    auto m = std::make_unique<TmsMessage>();
    m->Sender().SetName("Ann Lee");
    m->Sender().SetAddress("ann@example.org");
    m->Recipients().Add(std::make_unique<TmsMailAddress>("Bob", "bob@example.org"));
    m->SetSubject("Benchmark");
    m->Body().SetText(TextLines(bodyBytes, latin));
    if (latin)
        m->SetCharSet(csISO8859);
    // One seeded generator serves all attachments, so they differ from each other but are the same
    // on each run.
    std::mt19937 gen(7);
    for (int i = 0; i < atts; ++i) {
        auto item = std::make_unique<TmsAttItem>();
        item->SetFileName("file" + std::to_string(i) + ".bin");
        std::string data(attBytes, '\0');
        for (char& c : data)
            c = static_cast<char>(gen());
        item->Stream().WriteString(data);
        m->Attachments().Add(std::move(item));
    }
    return m;
}

std::string Encoded(TmsMessage& m) {
    TMemoryStream out;
    m.SaveToStream(out);
    return out.Data();
}

// The 10 MB shape: 2 MB of text and two attachments of 3 MB (4 MB each once in Base64).
const std::string& BigMixed() {
    // Built on the first call and kept, so benchmarks share one copy and the --rss mode, which
    // does not call this, carries none of it. The benchmarks pass it as an argument, which keeps
    // the building out of their timed loops.
    static const std::string text = [] {
        auto m = MakeMessage(2'000'000, 3'000'000, 2, false);
        return Encoded(*m);
    }();
    return text;
}

const std::string& QuotedPrintableText() {
    static const std::string text = [] {
        // The raw text is smaller than the 5 MB aimed at because quoted-printable writes each 0xE9
        // as the three characters "=E9".
        auto m = MakeMessage(4'350'000, 0, 0, true);
        return Encoded(*m);
    }();
    return text;
}

void Decode(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        // Only constructing the message and loading it are timed. The input stream is made while
        // the clock is stopped, and the clock stops again before the inner block ends, so
        // destroying the message and the stream is not counted either.
        state.PauseTiming();
        {
            auto input = std::make_unique<TMemoryStream>(text);
            state.ResumeTiming();
            TmsMessage m;
            m.LoadFromStream(*input);
            benchmark::DoNotOptimize(m.Attachments().Count());
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["msg_MB"] = double(text.size()) / 1e6;
}

void Encode(benchmark::State& state, const std::string& text) {
    TmsMessage m;
    {
        // The message is loaded once, before the loop; the block releases the input stream before
        // timing begins.
        TMemoryStream input(text);
        m.LoadFromStream(input);
    }
    std::size_t size = 0;
    for (auto _ : state) {
        state.PauseTiming();
        state.ResumeTiming();
        {
            TMemoryStream out;
            m.SaveToStream(out);
            size = out.Data().size();
            benchmark::DoNotOptimize(size);
            // Stopped inside the block so that freeing the output stays out of the measurement.
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
    // The rate is based on the size of the written message, which was taken from the last
    // iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["msg_MB"] = double(size) / 1e6;
}

void BM_DecodeMixed10MB(benchmark::State& state) {
    Decode(state, BigMixed());
}
void BM_EncodeMixed10MB(benchmark::State& state) {
    Encode(state, BigMixed());
}
void BM_DecodeQuotedPrintable5MB(benchmark::State& state) {
    Decode(state, QuotedPrintableText());
}
void BM_EncodeQuotedPrintable5MB(benchmark::State& state) {
    Encode(state, QuotedPrintableText());
}

// Times are shown in milliseconds, since one iteration handles a whole message of several
// megabytes.
BENCHMARK(BM_DecodeMixed10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeMixed10MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeQuotedPrintable5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeQuotedPrintable5MB)->Unit(benchmark::kMillisecond);

} // namespace

// Resident memory, measured in a process of its own:
//   bench_mime --write-samples DIR      writes mixed10.eml and qp5.eml into DIR
//   bench_mime --rss decode|encode FILE  loads FILE (and for encode writes it to memory) and prints
//                                        the peak resident memory over the start-up level
int main(int argc, char** argv) {
    // Writes the inputs for the --rss mode in a separate run, so that the memory used to generate
    // them does not show in the measured process.
    if (argc == 3 && std::string(argv[1]) == "--write-samples") {
        TMemoryStream(BigMixed()).SaveToFile(std::string(argv[2]) + "/mixed10.eml");
        TMemoryStream(QuotedPrintableText()).SaveToFile(std::string(argv[2]) + "/qp5.eml");
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--rss") {
        const std::string mode = argv[2];
        TmsMessage m;
        (void)GetFileContentType("x.bin"); // the type database belongs to the start-up level
        // The start-up level, taken after the message object and the type database exist; later
        // figures are differences from it.
        const long before = StatusValue("VmRSS:");
        std::size_t size = 0;
        if (mode == "encode") {
            m.LoadFromFile(argv[3]);
            // Hands heap memory freed during loading back to the system, so that the next reading
            // is close to what the loaded message itself occupies.
            malloc_trim(0);
            const long loaded = StatusValue("VmRSS:");
            // Reset after loading, so the peak covers the writing alone. It still includes the
            // loaded message, because the start-up level was taken before that. A peak 15 MB over
            // start-up for a 10 MB message prints as 1.50.
            ResetPeak();
            TMemoryStream out;
            m.SaveToStream(out);
            size = out.Data().size();
            std::printf("encode: message %.1f MB, resident with the message loaded %.1f MB, "
                        "peak while writing %.1f MB over start-up = %.2f x message\n",
                        double(size) / 1e6, double(loaded - before) / 1e6,
                        double(StatusValue("VmHWM:") - before) / 1e6,
                        double(StatusValue("VmHWM:") - before) / double(size));
        } else {
            // Here the reset comes before loading, as loading is what is measured. Every mode
            // other than "encode" takes this branch.
            ResetPeak();
            m.LoadFromFile(argv[3]);
            // The file is opened again only for its size, the divisor of the printed ratio.
            size = static_cast<std::size_t>(TFileStream(argv[3], TFileMode::fmOpenRead).Size());
            std::printf("decode: message %.1f MB, peak while reading %.1f MB over start-up = "
                        "%.2f x message\n",
                        double(size) / 1e6, double(StatusValue("VmHWM:") - before) / 1e6,
                        double(StatusValue("VmHWM:") - before) / double(size));
        }
        return 0;
    }
    // Reached when neither special mode matched; the arguments then go to the benchmark library.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
