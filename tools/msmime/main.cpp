// msmime: looks into and takes apart a mail message or news article, or builds one.
//
//   msmime decode [--article] FILE [--extract DIR]
//   msmime tree FILE [--extract DIR]
//   msmime encode [--article] JSON_FILE
//
// decode prints the loaded message as one JSON object; encode builds a message from the same shape
// and writes its text to standard output. Text is bytes: each byte is the JSON character of the
// same code (U+0000..U+00FF), so nothing is lost either way. tree prints every MIME part at any
// depth; its texts are UTF-8.
//
// This file reads the command line; each command has a unit of its own (decode, tree, encode), on
// the JSON writer (json), the extraction folder (extract) and the digests (digest).
#include "decode.h"
#include "encode.h"
#include "tree.h"

#include "core/msexcept.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* Usage = "usage: msmime decode [--article] FILE [--extract DIR]\n"
                              "       msmime tree FILE [--extract DIR]\n"
                              "       msmime encode [--article] JSON_FILE\n";

struct TCommandLine {
    std::string Verb;
    bool Article = false;
    std::string File;
    // With --extract, the folder it names.
    std::optional<std::string> Extract;
};

// Nothing on wrong usage.
std::optional<TCommandLine> ParseCommandLine(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return std::nullopt;
    TCommandLine c;
    c.Verb = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--article")
            c.Article = true;
        else if (c.Verb != "encode" && args[i] == "--extract" && i + 1 < args.size())
            c.Extract = args[++i];
        else if (c.File.empty() && !args[i].starts_with("--"))
            c.File = args[i];
        else
            return std::nullopt;
    }
    if (c.File.empty() || (c.Verb != "decode" && c.Verb != "encode" && c.Verb != "tree") ||
        (c.Verb == "tree" && c.Article))
        return std::nullopt;
    return c;
}

int Run(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::printf("%s--help shows this text.\n", Usage);
        return 0;
    }
    const std::optional<TCommandLine> c = ParseCommandLine(argc, argv);
    if (!c) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const std::string* extract = c->Extract ? &*c->Extract : nullptr;
    if (c->Verb == "tree")
        return msmime::Tree(c->File, extract);
    if (c->Verb == "decode")
        return msmime::Decode(c->Article, c->File, extract);
    return msmime::Encode(c->Article, c->File);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const ms::Exception& e) {
        std::fprintf(stderr, "msmime: %s\n", e.Message().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "msmime: %s\n", e.what());
    }
    return 1;
}
