/*
 * Computes SHA-256 of data given in pieces or in one call. An OpenSSL call that fails becomes an
 * exception, so a digest that is returned covers all data added.
 */
#include "digest.h"

#include "core/msexcept.h"

namespace msmime {

using ms::Exception;

TSha256::TSha256() {
    if (SHA256_Init(&FCtx) != 1)
        throw Exception("SHA-256 is not available");
}

void TSha256::Add(std::string_view Data) {
    if (SHA256_Update(&FCtx, Data.data(), Data.size()) != 1)
        throw Exception("SHA-256 failed");
}

std::string TSha256::Hex() {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (SHA256_Final(digest, &FCtx) != 1)
        throw Exception("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first: the byte 0x3A gives "3", then "a".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string Sha256Hex(std::string_view Data) {
    TSha256 sha;
    sha.Add(Data);
    return sha.Hex();
}

} // namespace msmime
