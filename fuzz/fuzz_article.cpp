// LoadFromStream of a news article, then writing it and reading the written text back.
#include "fuzz_common.h"

#include "core/msstream.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::WarmUp();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* Data, std::size_t Size) {
    ms::TmsArticle message;
    fuzz::Guarded([&] {
        ms::TMemoryStream input(fuzz::Bytes(Data, Size));
        message.LoadFromStream(input);
        ms::TMemoryStream output;
        message.SaveToStream(output);
        ms::TmsArticle again;
        again.LoadFromStream(output);
    });
    return 0;
}
