// ParseMailAddress on one address in header form.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* Data, std::size_t Size) {
    fuzz::Guarded([&] {
        ms::TmsMailAddress address;
        ms::ParseMailAddress(fuzz::Bytes(Data, Size), address);
    });
    return 0;
}
