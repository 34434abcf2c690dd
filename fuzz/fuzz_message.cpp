// LoadFromStream of a mail message, then writing it and reading the written text back.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::WarmUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* Data, std::size_t Size) {
    fuzz::LoadWriteReload<ms::TmsMessage>(Data, Size);
    return 0;
}
