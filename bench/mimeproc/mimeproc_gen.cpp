// Writes the inputs of the whole-process MIME benchmark into a folder:
//   two_base64.eml   about 10 MB: a text and two Base64 attachments
//   qp.eml           about 5 MB: one quoted-printable text with 8-bit characters
//   nested_alt.eml   about 1 MB: mixed -> alternative (quoted-printable text and HTML) + a PDF
//   file1.bin, file2.bin, encode.json   two 5 MB files and the msmime encode input naming them
// The bytes come from a fixed-seed generator, so every run measures the same files.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

namespace {

// A xorshift generator feeds random bytes and random words to two encoders, and main joins their
// output with literal headers and boundaries into messages built whole in memory before they are
// written. One TRandom lives through all of main and each draw moves its state on, so the order
// and size of the calls decide the content of everything generated later. The state must not be
// zero, because xorshift would then stay at zero; a non-zero start never gets there. A failed
// Write throws, and main turns that into exit code 1.
struct TRandom {
    std::uint64_t State = 0x9E3779B97F4A7C15ull;
    std::uint32_t Next() {
        State ^= State << 13;
        State ^= State >> 7;
        State ^= State << 17;
        return static_cast<std::uint32_t>(State >> 16);
    }
};

std::string RandomBytes(TRandom& R, std::size_t Size) {
    std::string s(Size, '\0');
    for (char& c : s)
        c = static_cast<char>(R.Next() & 0xFF);
    return s;
}

// Words with a few ISO-8859-1 letters, in lines of about 70 characters.
std::string RandomText(TRandom& R, std::size_t Size) {
    static const char* const words[] = {"mail",       "server",       "check",   "notifier",
                                        "tray",       "message",      "caf\xE9", "na\xEFve",
                                        "gr\xFC\xDF", "r\xE9sum\xE9", "a=b",     "x"};
    std::string s;
    std::size_t line = 0;
    while (s.size() < Size) {
        const char* w = words[R.Next() % (sizeof words / sizeof *words)];
        s += w;
        // The count includes the separator, and the line breaks once it reaches 71. The longest
        // word has 8 letters, so a line holds at most 78 characters before its CR LF.
        line += std::char_traits<char>::length(w) + 1;
        if (line > 70) {
            s += "\r\n";
            line = 0;
        } else {
            s += ' ';
        }
    }
    return s;
}

std::string Base64Lines(const std::string& Data) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // A full line is 57 bytes as 76 characters plus CR LF, and the 80 covers a shorter last line.
    // For 3,750,000 bytes that is 65,789 full lines and a rest of 27 bytes, which becomes 36
    // characters.
    out.reserve(Data.size() / 57 * 78 + 80);
    // 57 is a multiple of 3, so padding can occur only at the very end of the data.
    for (std::size_t i = 0; i < Data.size(); i += 57) {
        const std::size_t end = std::min(Data.size(), i + 57);
        for (std::size_t k = i; k < end; k += 3) {
            const auto b0 = static_cast<unsigned char>(Data[k]);
            // Bytes past the end count as zero in the bit arithmetic, and the tests below put = in
            // their place. The two bytes "Ma" give the indexes 19, 22 and 4, so the group is TWE=.
            const auto b1 = k + 1 < end ? static_cast<unsigned char>(Data[k + 1]) : 0u;
            const auto b2 = k + 2 < end ? static_cast<unsigned char>(Data[k + 2]) : 0u;
            out += a[b0 >> 2];
            out += a[((b0 & 3) << 4) | (b1 >> 4)];
            out += k + 1 < end ? a[((b1 & 15) << 2) | (b2 >> 6)] : '=';
            out += k + 2 < end ? a[b2 & 63] : '=';
        }
        out += "\r\n";
    }
    return out;
}

std::string QuotedPrintable(const std::string& Text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    std::size_t line = 0;
    for (std::size_t i = 0; i < Text.size(); ++i) {
        const auto b = static_cast<unsigned char>(Text[i]);
        // Only a CR LF pair stays a line break; a lone CR or LF falls through and is escaped as
        // =0D or =0A.
        if (b == '\r' && i + 1 < Text.size() && Text[i + 1] == '\n') {
            out += "\r\n";
            ++i;
            line = 0;
            continue;
        }
        std::string piece;
        // A blank at the end of a line is escaped, since mail transport may strip it. RandomText
        // puts its line breaks in place of the space, so there this concerns just a space that
        // ends the whole text.
        const bool lineEnd = i + 1 == Text.size() || Text[i + 1] == '\r';
        if (b == '=' || b >= 127 || (b < 32 && b != '\t') || ((b == ' ' || b == '\t') && lineEnd)) {
            piece = {'=', hex[b >> 4], hex[b & 15]};
        } else {
            piece = std::string(1, static_cast<char>(b));
        }
        // The limit of 75 leaves room for the = of the soft break within the 76 characters that
        // quoted-printable allows. The whole piece is tested, so an escape is never split: at 73
        // characters, =E9 moves to the next line.
        if (line + piece.size() > 75) {
            out += "=\r\n";
            line = 0;
        }
        out += piece;
        line += piece.size();
    }
    return out;
}

// There is no blank line at the end: main appends a Content-Type first, and that text closes the
// header block.
const char* const Headers = "From: Ann Example <ann@example.org>\r\n"
                            "To: Bob Example <bob@example.org>\r\n"
                            "Subject: Benchmark message\r\n"
                            "Date: Tue, 22 Dec 2026 09:00:00 +0000\r\n"
                            "Message-ID: <bench@example.org>\r\n"
                            "MIME-Version: 1.0\r\n";

void Write(const std::string& Path, const std::string& Data) {
    // Binary mode keeps CR LF and the random bytes unchanged. A failed open, as when the folder
    // does not exist, leaves the stream failed, so the check after the write catches it too.
    std::ofstream f(Path, std::ios::binary);
    f.write(Data.data(), static_cast<std::streamsize>(Data.size()));
    if (!f)
        throw std::runtime_error("cannot write " + Path);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: mimeproc_gen DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    TRandom r;
    try {
        std::string m = Headers;
        m += "Content-Type: multipart/mixed; boundary=\"=_outer_1\"\r\n\r\n"
             "This is a multi-part message in MIME format.\r\n\r\n--=_outer_1\r\n"
             "Content-Type: text/plain; charset=us-ascii\r\n\r\nTwo files attached.\r\n";
        for (int k = 1; k <= 2; ++k) {
            m += "--=_outer_1\r\nContent-Type: application/octet-stream; name=\"data" +
                 std::to_string(k) +
                 ".bin\"\r\nContent-Transfer-Encoding: base64\r\n"
                 "Content-Disposition: attachment; filename=\"data" +
                 std::to_string(k) + ".bin\"\r\n\r\n";
            // Base64Lines ends with CR LF, so the next boundary starts on its own line.
            m += Base64Lines(RandomBytes(r, 3'750'000));
        }
        m += "--=_outer_1--\r\n";
        Write(dir + "/two_base64.eml", m);

        m = Headers;
        m += "Content-Type: text/plain; charset=iso-8859-1\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
        m += QuotedPrintable(RandomText(r, 4'600'000));
        m += "\r\n";
        Write(dir + "/qp.eml", m);

        m = Headers;
        m += "Content-Type: multipart/mixed; boundary=\"=_mixed\"\r\n\r\n--=_mixed\r\n"
             "Content-Type: multipart/alternative; boundary=\"=_alt\"\r\n\r\n--=_alt\r\n"
             "Content-Type: text/plain; charset=iso-8859-1\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
        m += QuotedPrintable(RandomText(r, 300'000));
        // QuotedPrintable adds no line break at the end, so the boundary needs its own CR LF.
        // Encoded text cannot contain the boundary, since an = in it is followed by a hex digit or
        // CR LF, not by an underscore.
        m += "\r\n--=_alt\r\nContent-Type: text/html; charset=iso-8859-1\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n\r\n<html><body><p>";
        m += QuotedPrintable(RandomText(r, 380'000));
        m += "</p></body></html>\r\n--=_alt--\r\n\r\n--=_mixed\r\n"
             "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n"
             "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\n";
        m += Base64Lines(RandomBytes(r, 240'000));
        m += "--=_mixed--\r\n";
        Write(dir + "/nested_alt.eml", m);

        Write(dir + "/file1.bin", RandomBytes(r, 5'000'000));
        Write(dir + "/file2.bin", RandomBytes(r, 5'000'000));
        Write(dir + "/encode.json",
              "{\n  \"subject\": \"Benchmark message\",\n"
              "  \"sender\": {\"name\": \"Ann Example\", \"address\": \"ann@example.org\"},\n"
              "  \"recipients\": [{\"name\": \"Bob Example\", \"address\": \"bob@example.org\"}],\n"
              "  \"body\": [\"Two files attached.\"],\n"
              "  \"attachments\": [\n"
              "    {\"file_name\": \"file1.bin\", \"content_type\": \"application/octet-stream\",\n"
              "     \"transfer_encoding\": \"Base64\", \"path\": \"" +
                  dir +
                  "/file1.bin\"},\n"
                  "    {\"file_name\": \"file2.bin\", \"content_type\": "
                  "\"application/octet-stream\",\n"
                  "     \"transfer_encoding\": \"Base64\", \"path\": \"" +
                  dir + "/file2.bin\"}\n  ]\n}\n");
    } catch (const std::exception& e) {
        std::cerr << "mimeproc_gen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
