// GetHeaderList (and the other header routines) over a header block; the first line is the name.
#include "fuzz_common.h"

#include "core/msstringlist.h"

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
    return 0;
}
