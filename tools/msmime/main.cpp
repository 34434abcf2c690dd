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
#include "core/msexcept.h"
#include "core/msstream.h"
#include "core/msstrutils.h"
#include "message/msdecoder.h"
#include "message/msmimetree.h"
#include "message/msmsg.h"
#include "message/msmsgcls.h"

// The plain SHA-256 functions: the generic digest interface loads and starts its providers first,
// which costs each run about 2 MB of memory for a single algorithm.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace ms;

constexpr const char* Usage = "usage: msmime decode [--article] FILE [--extract DIR]\n"
                              "       msmime tree FILE [--extract DIR]\n"
                              "       msmime encode [--article] JSON_FILE\n";

constexpr const char* CharSetNames[] = {"us-ascii", "iso-8859-1", "iso-2022-jp"};
constexpr const char* EncodingNames[] = {"mime", "uu"};
constexpr const char* PriorityNames[] = {"low", "normal", "high"};

void WriteAll(int Fd, std::string_view Data, const std::string& What) {
    while (!Data.empty()) {
        const ssize_t n = ::write(Fd, Data.data(), Data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Exception(What + ": " + std::strerror(errno));
        }
        Data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// A growing text buffer whose room is not cleared first: the JSON writer reserves the worst case
// of each string and writes only what it needs.
class TTextBuffer {
public:
    std::size_t size() const noexcept { return FSize; }
    void clear() noexcept { FSize = 0; }
    std::string_view View() const noexcept { return {FData.get(), FSize}; }
    // Room for Count more characters; the pointer stays valid until the next call.
    char* Room(std::size_t Count) {
        if (FSize + Count > FCapacity) {
            const std::size_t capacity = std::max(FSize + Count, 2 * FCapacity);
            std::unique_ptr<char[]> data(new char[capacity]);
            if (FSize)
                std::memcpy(data.get(), FData.get(), FSize);
            FData = std::move(data);
            FCapacity = capacity;
        }
        return FData.get() + FSize;
    }
    void Commit(const char* End) noexcept { FSize = static_cast<std::size_t>(End - FData.get()); }
    TTextBuffer& operator+=(std::string_view Text) {
        std::memcpy(Room(Text.size()), Text.data(), Text.size());
        FSize += Text.size();
        return *this;
    }
    TTextBuffer& operator+=(char C) {
        *Room(1) = C;
        ++FSize;
        return *this;
    }
    void append(std::size_t Count, char C) {
        std::memset(Room(Count), C, Count);
        FSize += Count;
    }

private:
    std::unique_ptr<char[]> FData;
    std::size_t FSize = 0;
    std::size_t FCapacity = 0;
};

// Per byte, what it becomes as a character of the same code: one or two bytes of UTF-8, or
// none where an escape is needed. With Utf8 a byte above 127 stays as it is.
struct TByteCode {
    char Bytes[2];
    unsigned char Length;
};
using TByteCodes = std::array<TByteCode, 256>;
constexpr TByteCodes MakeByteCodes(bool Utf8) {
    TByteCodes t{};
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<char>(b);
        if (b < 0x20 || b == '"' || b == '\\' || b == 0x7f)
            t[b] = {{c, 0}, 0};
        else if (b < 0x80 || Utf8)
            t[b] = {{c, 0}, 1};
        else
            t[b] = {{static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))}, 2};
    }
    return t;
}
constexpr TByteCodes Latin1Codes = MakeByteCodes(false);
constexpr TByteCodes Utf8Codes = MakeByteCodes(true);

#if defined(__x86_64__) || defined(__i386__)
#define MSMIME_LATIN1_SSSE3 1
// Eight bytes without escapes as the characters of the same codes: each byte above 127 becomes
// two bytes of UTF-8, put in place by one shuffle from a table of the 256 patterns of such bytes.
struct TWidening {
    std::array<std::array<unsigned char, 16>, 256> Shuffles{};
    std::array<unsigned char, 256> Lengths{};
};
constexpr TWidening MakeWidening() {
    TWidening t{};
    for (int m = 0; m < 256; ++m) {
        int n = 0;
        for (int i = 0; i < 8; ++i) {
            // The interleaved word holds the lead byte of byte i at 2i, its second byte at 2i+1.
            t.Shuffles[m][n++] = static_cast<unsigned char>(2 * i);
            if (m & (1 << i))
                t.Shuffles[m][n++] = static_cast<unsigned char>(2 * i + 1);
        }
        t.Lengths[m] = static_cast<unsigned char>(n);
        for (; n < 16; ++n)
            t.Shuffles[m][n] = 0x80;
    }
    return t;
}
constexpr TWidening Widening = MakeWidening();

// Writes the eight bytes at In to Out as UTF-8 (sixteen bytes are stored); returns the end.
__attribute__((target("ssse3"))) char* WidenLatin1(const unsigned char* In, char* Out) {
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(In));
    const __m128i high = _mm_cmplt_epi8(b, _mm_setzero_si128());
    // 0xC3 for bytes from 0xC0, 0xC2 below them.
    const __m128i fromC0 = _mm_cmpgt_epi8(_mm_xor_si128(b, _mm_set1_epi8(static_cast<char>(0x80))),
                                          _mm_set1_epi8(0x3F));
    const __m128i lead = _mm_or_si128(
        _mm_andnot_si128(high, b),
        _mm_and_si128(high, _mm_sub_epi8(_mm_set1_epi8(static_cast<char>(0xC2)), fromC0)));
    const __m128i second =
        _mm_or_si128(_mm_and_si128(b, _mm_set1_epi8(0x3F)), _mm_set1_epi8(static_cast<char>(0x80)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(high)) & 0xFF;
    const __m128i shuffle =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(Widening.Shuffles[mask].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out),
                     _mm_shuffle_epi8(_mm_unpacklo_epi8(lead, second), shuffle));
    return Out + Widening.Lengths[mask];
}

bool HasSsse3() {
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

// A JSON writer that keeps the order of the keys as written, two blanks per level. The text goes
// to standard output as it grows, so a large message never has its whole JSON in memory.
class TJsonWriter {
public:
    TJsonWriter() { FOut.Room(2 * FlushSize); }
    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    void Key(std::string_view Name) {
        Element();
        AppendString(Name);
        FOut += ": ";
        FAfterKey = true;
    }
    // Each byte as the character of the same code.
    void String(std::string_view Bytes) {
        Element();
        AppendString(Bytes);
        Spill();
    }
    // UTF-8 text as it is; text that is not UTF-8 is written byte by byte as String does.
    void Text(std::string_view Utf8) {
        Element();
        AppendString(Utf8, IsUtf8(Utf8));
        Spill();
    }
    void Number(long long Value) {
        Element();
        FOut += std::to_string(Value);
    }
    void Bool(bool Value) {
        Element();
        FOut += Value ? "true" : "false";
    }
    void Null() {
        Element();
        FOut += "null";
    }
    // Writes what is left, with a final line break.
    void Finish() {
        FOut += '\n';
        WriteAll(STDOUT_FILENO, FOut.View(), "standard output");
        FOut.clear();
    }

private:
    static constexpr std::size_t FlushSize = 64 * 1024;

    void Spill() {
        if (FOut.size() >= FlushSize) {
            WriteAll(STDOUT_FILENO, FOut.View(), "standard output");
            FOut.clear();
        }
    }
    void Element() {
        if (FAfterKey) {
            FAfterKey = false;
            return;
        }
        if (FFirst.empty())
            return;
        FOut += FFirst.back() ? "\n" : ",\n";
        FFirst.back() = false;
        FOut.append(2 * FFirst.size(), ' ');
    }
    void Open(char C) {
        Element();
        FOut += C;
        FFirst.push_back(true);
    }
    void Close(char C) {
        const bool empty = FFirst.back();
        FFirst.pop_back();
        if (!empty) {
            FOut += '\n';
            FOut.append(2 * FFirst.size(), ' ');
        }
        FOut += C;
    }
    static bool IsUtf8(std::string_view Text) { return IsUtf8Text(Text); }

    // One byte as its character: from the table, or as an escape.
    static char* PutByte(char* Out, unsigned char B, const TByteCodes& Codes) {
        static constexpr char hex[] = "0123456789abcdef";
        const TByteCode& code = Codes[B];
        if (code.Length) [[likely]] {
            // Both bytes are written; the room allows it, and it saves a branch per byte.
            Out[0] = code.Bytes[0];
            Out[1] = code.Bytes[1];
            return Out + code.Length;
        }
        *Out++ = '\\';
        switch (B) {
        case '"':
        case '\\':
            *Out++ = static_cast<char>(B);
            break;
        case '\n':
            *Out++ = 'n';
            break;
        case '\r':
            *Out++ = 'r';
            break;
        case '\t':
            *Out++ = 't';
            break;
        default:
            *Out++ = 'u';
            *Out++ = '0';
            *Out++ = '0';
            *Out++ = hex[B >> 4];
            *Out++ = hex[B & 15];
        }
        return Out;
    }

    void AppendString(std::string_view Bytes, bool Utf8 = false) {
        // Room for the worst case taken once, so the loops below append without checks.
        char* out = FOut.Room(6 * Bytes.size() + 2);
        const TByteCodes& codes = Utf8 ? Utf8Codes : Latin1Codes;
#ifdef MSMIME_LATIN1_SSSE3
        const bool ssse3 = HasSsse3();
#endif
        *out++ = '"';
        const auto* p = reinterpret_cast<const unsigned char*>(Bytes.data());
        const auto* const end = p + Bytes.size();
        while (end - p >= 8) {
            // Eight characters at a time. A word without escapes (no byte below 0x20, '"', '\\'
            // or 0x7f) is either plain ASCII, copied as it is, or holds bytes above 127, each
            // written from the table without a branch: in text with many such letters a branch
            // per byte would fail as often as not, and where is not predictable.
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            constexpr std::uint64_t ones = 0x0101010101010101ull;
            constexpr std::uint64_t highs = 0x8080808080808080ull;
            const auto zeroIn = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
            const std::uint64_t escaped = ((w - ones * 0x20) & ~w & highs) |
                                          zeroIn(w ^ (ones * '"')) | zeroIn(w ^ (ones * '\\')) |
                                          zeroIn(w ^ (ones * 0x7f));
            if (escaped) {
                for (int k = 0; k < 8; ++k)
                    out = PutByte(out, *p++, codes);
                continue;
            }
#ifdef MSMIME_LATIN1_SSSE3
            // Whether the word is plain ASCII or not, so that there is no branch on it.
            if (ssse3 && !Utf8) {
                out = WidenLatin1(p, out);
                p += 8;
                continue;
            }
#endif
            if (!(w & highs) || Utf8) {
                std::memcpy(out, p, 8);
                out += 8;
                p += 8;
                continue;
            }
            for (int k = 0; k < 8; ++k) {
                const TByteCode& code = codes[p[k]];
                out[0] = code.Bytes[0];
                out[1] = code.Bytes[1];
                out += code.Length;
            }
            p += 8;
        }
        while (p < end)
            out = PutByte(out, *p++, codes);
        *out++ = '"';
        FOut.Commit(out);
    }

    TTextBuffer FOut;
    std::vector<bool> FFirst;
    bool FAfterKey = false;
};

// SHA-256 of data handed over in pieces.
class TSha256 {
public:
    TSha256() {
        if (SHA256_Init(&FCtx) != 1)
            throw Exception("SHA-256 is not available");
    }
    void Add(std::string_view Data) {
        if (SHA256_Update(&FCtx, Data.data(), Data.size()) != 1)
            throw Exception("SHA-256 failed");
    }
    std::string Hex() {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        if (SHA256_Final(digest, &FCtx) != 1)
            throw Exception("SHA-256 failed");
        static constexpr char hex[] = "0123456789abcdef";
        std::string out;
        for (unsigned char b : digest) {
            out += hex[b >> 4];
            out += hex[b & 15];
        }
        return out;
    }

private:
    SHA256_CTX FCtx{};
};

std::string Sha256Hex(std::string_view Data) {
    TSha256 sha;
    sha.Add(Data);
    return sha.Hex();
}

// The name under which an attachment is written into the extraction folder. The name comes from
// the message, so only its file part counts, and one that could point elsewhere is replaced.
std::string SafeName(std::string_view FileName, const std::string& Fallback) {
    std::string name = ExtractFilePart(FileName);
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        name = Fallback;
    return name;
}

// Where the numbered names of one name go on from, so that many files of one name do not try
// every taken name again.
using TNextNumbers = std::map<std::string, std::size_t>;

// The longest extension kept whole when a name is shortened; a longer one is cut as the rest is.
constexpr std::size_t KeptExtension = 32;

// Name cut to at most Limit bytes, never inside a UTF-8 character (a name in another character
// set loses at most three more bytes). A short extension stays, and the cut comes before it.
std::string Shortened(const std::string& Name, std::size_t Limit) {
    if (Name.size() <= Limit)
        return Name;
    const auto cut = [](const std::string& Text, std::size_t Size) {
        std::size_t end = Size;
        // A continuation byte right after the cut: back to the start of its character.
        while (end > 0 && Size - end < 3 && (static_cast<unsigned char>(Text[end]) & 0xC0) == 0x80)
            --end;
        if ((static_cast<unsigned char>(Text[end]) & 0xC0) == 0x80)
            end = Size; // no character start near the cut: not UTF-8, the bytes are cut as they are
        return Text.substr(0, end);
    };
    const std::size_t dot = Name.rfind('.');
    if (dot != std::string::npos && dot > 0 && Name.size() - dot <= KeptExtension &&
        Name.size() - dot < Limit / 2)
        return cut(Name.substr(0, dot), Limit - (Name.size() - dot)) + Name.substr(dot);
    return cut(Name, Limit);
}

// Writes Data as a new file in the folder Dir; an existing file is never replaced: the name gets
// ".1", ".2", ... until a free one is found. A name longer than the folder takes (NameMax bytes,
// less where the file system refuses that) is shortened first. Returns the name used. A file that
// cannot be written whole is removed again.
std::string ExtractTo(int Dir, const std::string& DirName, const std::string& Name,
                      std::string_view Data, TNextNumbers& Next, std::size_t NameMax) {
    std::size_t limit = NameMax;
    for (std::size_t k = Next[Name];;) {
        const std::string number = k == 0 ? std::string() : "." + std::to_string(k);
        const std::string name =
            Shortened(Name, limit > number.size() ? limit - number.size() : 0) + number;
        const int fd =
            ::openat(Dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {
                ++k;
                continue;
            }
            // Some file systems take fewer bytes than they say: shorter, with the same number.
            if (errno == ENAMETOOLONG && name.size() > 16) {
                limit = std::min(limit, name.size()) * 3 / 4;
                continue;
            }
            throw Exception(EscapeControls(DirName + "/" + name) + ": " + std::strerror(errno));
        }
        Next[Name] = k + 1;
        const std::string path = EscapeControls(DirName + "/" + name);
        bool open = true;
        try {
            WriteAll(fd, Data, path);
            open = false;
            if (::close(fd) != 0)
                throw Exception(path + ": " + std::strerror(errno));
        } catch (const Exception& e) {
            if (open)
                ::close(fd);
            const bool removed = ::unlinkat(Dir, name.c_str(), 0) == 0;
            throw Exception(e.Message() + (removed ? " (the incomplete file was removed)"
                                                   : " (the file was left incomplete)"));
        }
        return name;
    }
}

// The folder that decode and tree extract into, made when missing and held open, so that every
// file lands in the same folder whatever happens to its name meanwhile.
class TExtractFolder {
public:
    explicit TExtractFolder(std::string Name) : FName(std::move(Name)) {
        if (::mkdir(FName.c_str(), 0777) != 0 && errno != EEXIST)
            throw Exception(FName + ": " + std::strerror(errno));
        FDir = ::open(FName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (FDir < 0)
            throw Exception(FName + ": " + std::strerror(errno));
        const long max = ::fpathconf(FDir, _PC_NAME_MAX);
        FNameMax = max > 0 ? static_cast<std::size_t>(max) : 255;
    }
    ~TExtractFolder() { ::close(FDir); }
    TExtractFolder(const TExtractFolder&) = delete;
    TExtractFolder& operator=(const TExtractFolder&) = delete;

    // Saves Data under the safe form of FileName (Fallback when it has none); returns the path.
    std::string Save(std::string_view FileName, const std::string& Fallback,
                     std::string_view Data) {
        std::string path =
            FName + "/" +
            ExtractTo(FDir, FName, SafeName(FileName, Fallback), Data, FNext, FNameMax);
        FWritten.push_back(path);
        return path;
    }

    // The error of a save that failed, with what is already in the folder (it stays there) named
    // for the user. Total is how many files were to be written, Noun what they are.
    Exception FailedPartWay(const Exception& Error, std::size_t Total, const char* Noun) const {
        std::string text = Error.Message() + "\n";
        if (FWritten.empty()) {
            text += "nothing was written";
        } else {
            text += "written before the failure (" + std::to_string(FWritten.size()) + " of " +
                    std::to_string(Total) + " " + Noun + "):";
            for (const std::string& path : FWritten)
                text += "\n  " + EscapeControls(path);
        }
        return Exception(text);
    }

private:
    std::string FName;
    int FDir = -1;
    std::size_t FNameMax = 255;
    TNextNumbers FNext;
    std::vector<std::string> FWritten;
};

// The bytes of a file: mapped when it is a regular file, so that nothing is copied; read
// otherwise (a pipe, for example).
class TFileBytes {
public:
    explicit TFileBytes(const std::string& Name) {
        const int fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw Exception(Name + ": " + std::strerror(errno));
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ,
                             MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (p != MAP_FAILED) {
                FMap = p;
                FSize = static_cast<std::size_t>(st.st_size);
                ::close(fd);
                return;
            }
        }
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                throw Exception(Name + ": " + std::strerror(error));
            }
            if (n == 0)
                break;
            FRead.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    ~TFileBytes() {
        if (FMap)
            ::munmap(FMap, FSize);
    }
    TFileBytes(const TFileBytes&) = delete;
    TFileBytes& operator=(const TFileBytes&) = delete;

    std::string_view View() const noexcept {
        return FMap ? std::string_view(static_cast<const char*>(FMap), FSize)
                    : std::string_view(FRead);
    }

private:
    void* FMap = nullptr;
    std::size_t FSize = 0;
    std::string FRead;
};

void WriteAddress(TJsonWriter& Json, const TmsMailAddress& Address) {
    Json.BeginObject();
    Json.Key("name");
    Json.String(Address.Name().str());
    Json.Key("address");
    Json.String(Address.Address().str());
    Json.EndObject();
}

void WriteAddressList(TJsonWriter& Json, std::string_view Key, const TmsAddressList& List) {
    Json.Key(Key);
    Json.BeginArray();
    for (int i = 0; i < List.Count(); ++i)
        WriteAddress(Json, List[i]);
    Json.EndArray();
}

void WriteLines(TJsonWriter& Json, std::string_view Key, const TStringList& Lines) {
    Json.Key(Key);
    Json.BeginArray();
    for (const std::string& line : Lines)
        Json.String(line);
    Json.EndArray();
}

int Decode(bool Article, const std::string& File, const std::string* ExtractDir) {
    std::unique_ptr<TmsCustomMessage> message;
    if (Article)
        message = std::make_unique<TmsArticle>();
    else
        message = std::make_unique<TmsMessage>();
    // A regular file is mapped and read in place, a pipe read whole; a folder, or a file that
    // cannot be opened, is left to the library's loading, so that its errors are the library's.
    std::unique_ptr<TFileBytes> source;
    struct stat st {};
    if (::stat(File.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        try {
            source = std::make_unique<TFileBytes>(File);
        } catch (const Exception&) {
            // Reported below as the library reports it.
        }
    }
    if (!source) {
        message->LoadFromFile(File);
    } else if (Article) {
        TmsArticleDecoder decoder(source->View());
        decoder.SetMessage(message.get());
        decoder.DecodeMessage();
    } else {
        TmsMessageDecoder decoder(source->View());
        decoder.SetMessage(message.get());
        decoder.DecodeMessage();
    }
    // The message holds copies of what it took; the mapping is no longer needed.
    source.reset();

    TmsAttList& atts = message->Attachments();
    std::vector<std::string> paths(static_cast<std::size_t>(atts.Count()));
    if (ExtractDir) {
        TExtractFolder folder(*ExtractDir);
        int i = 0;
        try {
            for (; i < atts.Count(); ++i)
                paths[static_cast<std::size_t>(i)] = folder.Save(
                    atts[i].FileName().str(), "att." + std::to_string(i), atts[i].Stream().Data());
        } catch (const Exception& e) {
            throw folder.FailedPartWay(e, static_cast<std::size_t>(atts.Count()), "attachments");
        }
    }

    TJsonWriter json;
    json.BeginObject();
    json.Key("content_type");
    json.String(message->ContentType());
    json.Key("charset");
    json.String(CharSetNames[message->CharSet()]);
    json.Key("encoding");
    json.String(EncodingNames[message->Encoding()]);
    json.Key("subject");
    json.String(message->Subject().str());
    json.Key("sender");
    WriteAddress(json, message->Sender());
    if (auto* m = dynamic_cast<TmsMessage*>(message.get())) {
        WriteAddressList(json, "recipients", m->Recipients());
        WriteAddressList(json, "cc", m->CC());
        WriteAddressList(json, "bcc", m->BCC());
        json.Key("priority");
        json.String(PriorityNames[m->Priority()]);
        json.Key("return_receipt");
        json.Bool(m->ReturnReceipt());
    }
    if (auto* a = dynamic_cast<TmsArticle*>(message.get())) {
        json.Key("newsgroups");
        json.String(a->NewsGroups());
    }
    WriteLines(json, "headers", message->Headers());
    WriteLines(json, "body", message->Body());
    json.Key("attachments");
    json.BeginArray();
    for (int i = 0; i < atts.Count(); ++i) {
        const TmsAttItem& item = atts[i];
        json.BeginObject();
        json.Key("file_name");
        json.String(item.FileName().str());
        json.Key("content_type");
        json.String(item.ContentType().str());
        json.Key("transfer_encoding");
        json.String(TransferEncodingNames[item.TransferEncoding()]);
        json.Key("size");
        json.Number(static_cast<long long>(item.Stream().Data().size()));
        json.Key("sha256");
        json.String(Sha256Hex(item.Stream().Data()));
        if (ExtractDir) {
            json.Key("path");
            json.String(paths[static_cast<std::size_t>(i)]);
        }
        json.EndObject();
    }
    json.EndArray();
    json.EndObject();
    json.Finish();
    return 0;
}

// What tree reports of a leaf: its decoded size and digest, and where --extract saved it.
struct TLeafFacts {
    long long Size = 0;
    std::string Sha256;
    std::string Path;
};

TLeafFacts HashLeaf(const TmsMimePart& Part) {
    TSha256 sha;
    TLeafFacts facts;
    Part.Decode([&](std::string_view piece) {
        sha.Add(piece);
        facts.Size += static_cast<long long>(piece.size());
    });
    facts.Sha256 = sha.Hex();
    return facts;
}

void WriteTreeNode(TJsonWriter& Json, const TmsMimePart& Part, const std::vector<TLeafFacts>* Saved,
                   std::size_t& Leaf) {
    Json.BeginObject();
    Json.Key("content_type");
    Json.Text(Part.ContentType());
    Json.Key("file_name");
    if (Part.FileName().empty())
        Json.Null();
    else
        Json.Text(Part.FileName());
    Json.Key("disposition");
    if (Part.Disposition().empty())
        Json.Null();
    else
        Json.Text(Part.Disposition());
    Json.Key("transfer_encoding");
    Json.Text(Part.EncodingName());
    if (Part.IsLeaf()) {
        const TLeafFacts facts = Saved ? (*Saved)[Leaf] : HashLeaf(Part);
        ++Leaf;
        Json.Key("size");
        Json.Number(facts.Size);
        Json.Key("sha256");
        Json.String(facts.Sha256);
        if (!facts.Path.empty()) {
            Json.Key("path");
            Json.Text(facts.Path);
        }
    } else {
        Json.Key("parts");
        Json.BeginArray();
        for (const auto& child : Part.Parts())
            WriteTreeNode(Json, *child, Saved, Leaf);
        Json.EndArray();
    }
    Json.EndObject();
}

int Tree(const std::string& File, const std::string* ExtractDir) {
    const TFileBytes source(File);
    const TmsMimeTree tree = TmsMimeTree::OverView(source.View());

    // Files are saved before any output, so that a failure leaves no half-written JSON.
    std::vector<TLeafFacts> saved;
    if (ExtractDir) {
        TExtractFolder folder(*ExtractDir);
        std::size_t named = 0;
        tree.ForEachPart([&](const TmsMimePart& part) {
            if (part.IsLeaf() && !part.FileName().empty())
                ++named;
        });
        try {
            tree.ForEachPart([&](const TmsMimePart& part) {
                if (!part.IsLeaf())
                    return;
                TLeafFacts facts;
                const std::string data = part.Decoded();
                facts.Size = static_cast<long long>(data.size());
                facts.Sha256 = Sha256Hex(data);
                if (!part.FileName().empty())
                    facts.Path =
                        folder.Save(part.FileName(), "part." + std::to_string(saved.size()), data);
                saved.push_back(std::move(facts));
            });
        } catch (const Exception& e) {
            throw folder.FailedPartWay(e, named, "files");
        }
    }

    TJsonWriter json;
    std::size_t leaf = 0;
    WriteTreeNode(json, tree.Root(), ExtractDir ? &saved : nullptr, leaf);
    json.Finish();
    return 0;
}

// JSON text back to bytes: every character must be one of U+0000..U+00FF.
std::string Bytes(const QJsonValue& Value, const std::string& Key) {
    if (!Value.isString())
        throw Exception("\"" + Key + "\" must be a string");
    const QString text = Value.toString();
    std::string out;
    out.reserve(static_cast<std::size_t>(text.size()));
    for (QChar ch : text) {
        if (ch.unicode() > 0xFF)
            throw Exception("\"" + Key + "\" holds a character above U+00FF");
        out += static_cast<char>(ch.unicode());
    }
    return out;
}

template <std::size_t N>
int EnumValue(const QJsonValue& Value, const std::string& Key, const char* const (&Names)[N]) {
    const std::string name = Bytes(Value, Key);
    for (std::size_t i = 0; i < N; ++i)
        if (name == Names[i])
            return static_cast<int>(i);
    throw Exception("\"" + Key + "\" has the unknown value \"" + name + "\"");
}

QJsonArray Array(const QJsonValue& Value, const std::string& Key) {
    if (!Value.isArray())
        throw Exception("\"" + Key + "\" must be an array");
    return Value.toArray();
}

QJsonObject Object(const QJsonValue& Value, const std::string& Key) {
    if (!Value.isObject())
        throw Exception("\"" + Key + "\" must be an object");
    return Value.toObject();
}

void ReadAddress(const QJsonValue& Value, const std::string& Key, TmsMailAddress& Address) {
    const QJsonObject o = Object(Value, Key);
    if (o.contains("name"))
        Address.SetName(Bytes(o["name"], Key + ".name"));
    if (o.contains("address"))
        Address.SetAddress(Bytes(o["address"], Key + ".address"));
}

void ReadAddressList(const QJsonObject& Json, const char* Key, TmsAddressList& List) {
    if (!Json.contains(Key))
        return;
    for (const QJsonValue& v : Array(Json[Key], Key)) {
        auto address = std::make_unique<TmsMailAddress>();
        ReadAddress(v, Key, *address);
        List.Add(std::move(address));
    }
}

void ReadLines(const QJsonObject& Json, const char* Key, TStringList& Lines) {
    if (!Json.contains(Key))
        return;
    for (const QJsonValue& v : Array(Json[Key], Key))
        Lines.Add(Bytes(v, Key));
}

int Encode(bool Article, const std::string& File) {
    TMemoryStream source;
    source.LoadFromFile(File);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromRawData(source.Data().data(), static_cast<qsizetype>(source.Size())),
        &error);
    if (doc.isNull())
        throw Exception(File + ": " + error.errorString().toStdString());
    if (!doc.isObject())
        throw Exception(File + ": not a JSON object");
    const QJsonObject json = doc.object();

    std::unique_ptr<TmsCustomMessage> message;
    if (Article) {
        auto article = std::make_unique<TmsArticle>();
        if (json.contains("newsgroups"))
            article->SetNewsGroups(Bytes(json["newsgroups"], "newsgroups"));
        message = std::move(article);
    } else {
        auto m = std::make_unique<TmsMessage>();
        ReadAddressList(json, "recipients", m->Recipients());
        ReadAddressList(json, "cc", m->CC());
        ReadAddressList(json, "bcc", m->BCC());
        if (json.contains("priority"))
            m->SetPriority(
                static_cast<TmsPriority>(EnumValue(json["priority"], "priority", PriorityNames)));
        if (json.contains("return_receipt")) {
            if (!json["return_receipt"].isBool())
                throw Exception("\"return_receipt\" must be true or false");
            m->SetReturnReceipt(json["return_receipt"].toBool());
        }
        message = std::move(m);
    }
    if (json.contains("content_type"))
        message->SetContentType(Bytes(json["content_type"], "content_type"));
    if (json.contains("charset"))
        message->SetCharSet(
            static_cast<TmsCharSet>(EnumValue(json["charset"], "charset", CharSetNames)));
    if (json.contains("encoding"))
        message->SetEncoding(
            static_cast<TmsMsgEncoding>(EnumValue(json["encoding"], "encoding", EncodingNames)));
    if (json.contains("subject"))
        message->SetSubject(Bytes(json["subject"], "subject"));
    if (json.contains("sender"))
        ReadAddress(json["sender"], "sender", message->Sender());
    ReadLines(json, "headers", message->Headers());
    ReadLines(json, "body", message->Body());
    if (json.contains("attachments")) {
        for (const QJsonValue& v : Array(json["attachments"], "attachments")) {
            const QJsonObject o = Object(v, "attachments");
            auto item = std::make_unique<TmsAttItem>();
            if (o.contains("file_name"))
                item->SetFileName(Bytes(o["file_name"], "file_name"));
            if (o.contains("content_type"))
                item->SetContentType(Bytes(o["content_type"], "content_type"));
            if (o.contains("transfer_encoding")) {
                const std::string name = Bytes(o["transfer_encoding"], "transfer_encoding");
                bool known = false;
                for (std::size_t i = 0; i < TransferEncodingNames.size(); ++i) {
                    if (name == TransferEncodingNames[i]) {
                        item->SetTransferEncoding(static_cast<TmsTransferEncoding>(i));
                        known = true;
                    }
                }
                if (!known)
                    throw Exception("\"transfer_encoding\" has the unknown value \"" + name + "\"");
            }
            if (o.contains("path"))
                item->Stream().LoadFromFile(Bytes(o["path"], "path"));
            message->Attachments().Add(std::move(item));
        }
    }

    TMemoryStream out;
    message->SaveToStream(out);
    WriteAll(STDOUT_FILENO, out.Data(), "standard output");
    return 0;
}

int Run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(Usage, stderr);
        return 2;
    }
    const std::string verb = args[0];
    bool article = false;
    std::string file;
    std::string extract;
    bool hasExtract = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--article") {
            article = true;
        } else if (verb != "encode" && args[i] == "--extract" && i + 1 < args.size()) {
            extract = args[++i];
            hasExtract = true;
        } else if (file.empty() && !args[i].starts_with("--")) {
            file = args[i];
        } else {
            std::fputs(Usage, stderr);
            return 2;
        }
    }
    if (file.empty() || (verb != "decode" && verb != "encode" && verb != "tree") ||
        (verb == "tree" && article)) {
        std::fputs(Usage, stderr);
        return 2;
    }
    if (verb == "tree")
        return Tree(file, hasExtract ? &extract : nullptr);
    if (verb == "decode")
        return Decode(article, file, hasExtract ? &extract : nullptr);
    return Encode(article, file);
}

} // namespace

#ifdef MSMIME_HUGE_PAGES
// The large buffers of a run (the message, decoded files, the encoded text) are written once from
// end to end; backed by huge pages they take a fraction of the page faults, which otherwise cost a
// third of the time of a large message. Smaller blocks are left alone: room reserved ahead (a
// list of lines, say) is often written only in part, and a huge page that is touched counts whole.
namespace {

constexpr std::size_t HugeFrom = std::size_t{4} << 20;
constexpr std::uintptr_t HugePage = std::uintptr_t{2} << 20;

void* Allocate(std::size_t Size) {
    void* p = std::malloc(Size ? Size : 1);
    if (!p)
        throw std::bad_alloc();
    if (Size >= HugeFrom) {
        const auto begin = (reinterpret_cast<std::uintptr_t>(p) + HugePage - 1) & ~(HugePage - 1);
        const auto end = (reinterpret_cast<std::uintptr_t>(p) + Size) & ~(HugePage - 1);
        if (end > begin)
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return p;
}

} // namespace

void* operator new(std::size_t Size) {
    return Allocate(Size);
}
void* operator new[](std::size_t Size) {
    return Allocate(Size);
}
void operator delete(void* P) noexcept {
    std::free(P);
}
void operator delete[](void* P) noexcept {
    std::free(P);
}
void operator delete(void* P, std::size_t) noexcept {
    std::free(P);
}
void operator delete[](void* P, std::size_t) noexcept {
    std::free(P);
}
#endif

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
