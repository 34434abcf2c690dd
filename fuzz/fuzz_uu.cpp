// UUDecodeLine on one line, with the begin-line routines and the encoder on what it gives.
#include "fuzz_common.h"

#include "message/msuucode.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* Data, std::size_t Size) {
    const std::string line = fuzz::Bytes(Data, Size);
    fuzz::Guarded([&] {
        if (ms::IsUUBeginLine(line))
            (void)ms::UUFileName(line);
        const std::string bytes = ms::UUDecodeLine(line);
        if (bytes.size() > 45)
            std::abort();
        // What a line carries is written back as a line that carries the same bytes.
        if (ms::UUDecodeLine(ms::UUEncodeLine(bytes)) != bytes)
            std::abort();
    });
    return 0;
}
