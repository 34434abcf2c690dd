// The text codecs: Base64, quoted-printable both ways, encoded words, and the whole-line decoders
// of data lines. The first byte picks one.
#include "fuzz_common.h"

#include "core/msstream.h"
#include "core/msstringlist.h"
#include "message/mscoding.h"

#include <cstdlib>

// The first byte selects one codec by its remainder modulo 9, and the rest of the input is the
// text given to it. Each call runs inside Guarded, which lets the documented exceptions pass and
// aborts on others. Most cases look just for such failures and drop the output, while case 7 also
// compares two decoders.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char* Data, std::size_t Size) {
    if (Size == 0)
        return 0;
    const unsigned char op = Data[0];
    const std::string text = fuzz::Bytes(Data + 1, Size - 1);
    fuzz::Guarded([&] {
        std::string out;
        switch (op % 9) {
        case 0:
            ms::Base64Decode(text, out, 255);
            break;
        case 1:
            // The top bit of the same byte picks the length limit: 1 gives case 1 with 100, and
            // 136 gives case 1 with 255.
            ms::Base64Encode(text, out, op & 0x80 ? 255 : 100);
            break;
        case 2:
            ms::DecodeEncodedWords(text, out);
            break;
        case 3:
            ms::DecodeQuotedPrintableString(text, out, 255);
            break;
        case 4:
            ms::EncodeISO2022JPHeader(text, out);
            break;
        case 5: {
            ms::TMemoryStream stream(text);
            ms::TStringList lines;
            ms::TQuotedPrintable(&stream, &lines).Encode();
            break;
        }
        case 6: {
            ms::TMemoryStream stream;
            ms::TStringList lines;
            lines.SetText(text);
            ms::TQuotedPrintable(&stream, &lines).Decode();
            break;
        }
        case 7: {
            // Up to 255 characters the whole-line decoding is the short one.
            std::string shortOut;
            bool shortFailed = false;
            try {
                ms::Base64Decode(text, shortOut, 255);
            } catch (const ms::EInOutError&) {
                // The failure is kept here instead of going to Guarded, so that the whole-line
                // decoder still runs on the same text.
                shortFailed = true;
            }
            ms::Base64DecodeLine(text, out);
            if (text.size() <= 255 && (shortFailed || out != shortOut))
                std::abort();
            break;
        }
        case 8: {
            ms::TMemoryStream stream;
            ms::TStringList lines;
            lines.SetText(text);
            ms::TQuotedPrintable(&stream, &lines).Decode(true);
            break;
        }
        }
    });
    return 0;
}
