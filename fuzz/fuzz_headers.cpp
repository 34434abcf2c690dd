// GetHeaderList (and the other header routines) over a header block; the first line is the name.
// The value for display is checked to be clean UTF-8.
#include "fuzz_common.h"

#include "core/msstringlist.h"
#include "message/msheadertext.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::WarmUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* Data, std::size_t Size) {
    ms::TStringList lines;
    lines.SetText(fuzz::Bytes(Data, Size));
    if (lines.Empty())
        return 0;
    const std::string name = lines[0];
    lines.Delete(0);
    fuzz::Guarded([&] {
        ms::TStringList list;
        ms::GetHeaderList(lines, name, list);
    });
    fuzz::Guarded([&] { (void)ms::GetHeaderValue(lines, name); });
    fuzz::Guarded([&] {
        ms::TStringList copy = lines;
        ms::DeleteHeader(copy, name);
        ms::TruncateAtBlankLine(copy);
    });
    fuzz::Guarded([&] {
        // Text for display is valid UTF-8 without control characters, whatever came in.
        const std::string shown = ms::DecodeHeaderText(ms::GetRawHeaderValue(lines, name));
        std::size_t i = 0;
        while (i < shown.size()) {
            const auto b = static_cast<unsigned char>(shown[i]);
            std::size_t n = b < 0x80         ? 1
                            : (b >> 5) == 6  ? 2
                            : (b >> 4) == 14 ? 3
                            : (b >> 3) == 30 ? 4
                                             : 0;
            if (n == 0 || i + n > shown.size() || b < 0x20 || b == 0x7F) {
                std::fprintf(stderr, "display text not clean at %zu\n", i);
                std::abort();
            }
            for (std::size_t k = 1; k < n; ++k) {
                if ((static_cast<unsigned char>(shown[i + k]) >> 6) != 2) {
                    std::fprintf(stderr, "display text not UTF-8 at %zu\n", i);
                    std::abort();
                }
            }
            i += n;
        }
    });
    return 0;
}
