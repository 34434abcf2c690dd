#pragma once

// The SHA-256 digests that decode and tree print of every file in a message.

// The plain SHA-256 functions: the generic digest interface loads and starts its providers first,
// which costs each run about 2 MB of memory for a single algorithm.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace msmime {

// SHA-256 of data handed over in pieces.
class TSha256 {
public:
    TSha256();
    void Add(std::string_view Data);
    // The digest in lower-case hex; the object is spent afterwards.
    std::string Hex();

private:
    SHA256_CTX FCtx{};
};

std::string Sha256Hex(std::string_view Data);

} // namespace msmime
