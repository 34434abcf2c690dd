// GetParameterValue and GetFirstToken; the input is the parameter name, a line break, the value.
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* Data, std::size_t Size) {
    const std::string input = fuzz::Bytes(Data, Size);
    const std::size_t cut = input.find('\n');
    const std::string name = cut == std::string::npos ? std::string("name") : input.substr(0, cut);
    const std::string value = cut == std::string::npos ? input : input.substr(cut + 1);
    fuzz::Guarded([&] {
        (void)ms::GetParameterValue(name, value);
        (void)ms::GetFirstToken(value);
    });
    return 0;
}
