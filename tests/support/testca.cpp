/*
 * Sets up a throwaway certificate authority and issues server certificates for TLS tests. The
 * constructor makes the CA key and certificate, writes only the certificate to a temporary folder,
 * and keeps both in memory for signing. Issue and SelfSigned share Make, which builds a fresh key
 * and certificate and differs only in who signs and in one extension. Failed steps that go through
 * Require become exceptions, and the smart pointers free the OpenSSL objects on the way out. The
 * destructor deletes the folder, so the paths in a Leaf are good only while its TestCA lives.
 */
#include "testca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

// One deleter serves all four types by overload. unique_ptr does not call it for null, so a failed
// fopen never reaches fclose.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(std::FILE* p) const { std::fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

void Require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test CA: ") + what);
}

Key NewKey() {
    Key key(EVP_EC_gen("P-256"));
    Require(key != nullptr, "key generation");
    return key;
}

// The context supplies the keys behind symbolic values: "hash" is computed from the public key of
// cert, and "keyid" is taken from the subject key identifier of issuer. Both must be in place
// before this call.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores a copy, so ext still frees its own object.
    Require(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// A certificate for Subject, valid from an hour ago for a day; self-signed when Issuer is null.
Cert NewCert(const std::string& subject, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
             const std::vector<std::pair<int, std::string>>& extensions) {
    Cert cert(X509_new());
    Require(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    Require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // With the top bit set, DER would put a zero byte in front to keep the number positive, making
    // it 17 bytes. Clearing it, 0xFF to 0x7F for instance, keeps the serial within 16.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Offsets are seconds from now. Starting an hour back tolerates a peer whose clock runs
    // slightly behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
    // Without an issuer, the subject name filled in just above is used for both.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    // The key must be set before the extensions, as the subject key identifier is derived from it.
    X509_set_pubkey(cert.get(), key);
    for (const auto& [nid, value] : extensions)
        AddExtension(cert.get(), issuer ? issuer : cert.get(), nid, value);
    // Signing comes last because the signature covers everything set above. X509_sign returns the
    // signature's size, or 0 on failure.
    Require(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
    return cert;
}

void WriteCert(const std::string& file, X509* cert) {
    std::unique_ptr<std::FILE, Free> f(std::fopen(file.c_str(), "w"));
    Require(f && PEM_write_X509(f.get(), cert) == 1, "writing a certificate");
}

void WriteKey(const std::string& file, EVP_PKEY* key) {
    std::unique_ptr<std::FILE, Free> f(std::fopen(file.c_str(), "w"));
    // No cipher and no passphrase: the key is written as plain PEM.
    Require(f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "writing a key");
}

} // namespace

TestCA::TestCA(const std::string& Name) {
    std::string templ = (fs::temp_directory_path() / "pw-testca-XXXXXX").string();
    Require(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
    FDir = templ;
    // Readable by a server that drops its privileges.
    fs::permissions(FDir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    try {
        Key key = NewKey();
        Cert cert = NewCert(Name, key.get(), nullptr, key.get(),
                            {{NID_basic_constraints, "critical,CA:TRUE"},
                             {NID_key_usage, "critical,keyCertSign,cRLSign"},
                             {NID_subject_key_identifier, "hash"}});
        FCertFile = FDir + "/ca.pem";
        WriteCert(FCertFile, cert.get());
        // Ownership moves to the raw members only after the last step that can throw. Until then
        // the smart pointers clean up, as the destructor would not run.
        FKey = key.release();
        FCert = cert.release();
    } catch (...) {
        std::error_code ec;
        fs::remove_all(FDir, ec);
        throw;
    }
}

TestCA::~TestCA() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(FKey));
    X509_free(static_cast<X509*>(FCert));
    std::error_code ec;
    fs::remove_all(FDir, ec);
}

TestCA::Leaf TestCA::Issue(const std::string& Name, const std::vector<std::string>& DnsNames,
                           const std::vector<std::string>& IpAddresses) {
    return Make(Name, DnsNames, IpAddresses, false);
}

TestCA::Leaf TestCA::SelfSigned(const std::string& Name, const std::vector<std::string>& DnsNames,
                                const std::vector<std::string>& IpAddresses) {
    return Make(Name, DnsNames, IpAddresses, true);
}

std::string TestCA::Fingerprint(const std::string& File) {
    std::unique_ptr<std::FILE, Free> f(std::fopen(File.c_str(), "r"));
    Require(f != nullptr, "reading a certificate");
    // Only the first certificate in the file is read, so for a chain the fingerprint is that of
    // its first entry.
    Cert cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    Require(cert != nullptr, "reading a certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    Require(X509_digest(cert.get(), EVP_sha256(), digest, &length) == 1, "digest");
    std::string text = "sha256:";
    // Two hex digits and the terminating null: byte 0x0a gives "0a". A SHA-256 digest has 32
    // bytes, so the result is "sha256:" and 64 digits.
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

TestCA::Leaf TestCA::Make(const std::string& Name, const std::vector<std::string>& DnsNames,
                          const std::vector<std::string>& IpAddresses, bool SelfSigned) {
    std::string san;
    for (const auto& d : DnsNames)
        san += (san.empty() ? "DNS:" : ",DNS:") + d;
    for (const auto& ip : IpAddresses)
        san += (san.empty() ? "IP:" : ",IP:") + ip;
    std::vector<std::pair<int, std::string>> extensions{
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_key_identifier, "hash"}};
    // This identifier points to the issuer's key, which a self-signed certificate does not need.
    if (!SelfSigned)
        extensions.emplace_back(NID_authority_key_identifier, "keyid");
    if (!san.empty())
        extensions.emplace_back(NID_subject_alt_name, san);
    Key key = NewKey();
    Cert cert = SelfSigned ? NewCert(Name, key.get(), nullptr, key.get(), extensions)
                           : NewCert(Name, key.get(), static_cast<X509*>(FCert),
                                     static_cast<EVP_PKEY*>(FKey), extensions);
    // The counter rises with each certificate, so earlier files are not overwritten.
    const std::string base = FDir + "/server" + std::to_string(++FIssued);
    Leaf leaf{base + ".pem", base + ".key"};
    WriteCert(leaf.CertFile, cert.get());
    WriteKey(leaf.KeyFile, key.get());
    // The folder is open to other users, so the key file gets its own mode, 0600.
    fs::permissions(leaf.KeyFile, fs::perms::owner_read | fs::perms::owner_write);
    return leaf;
}

} // namespace testsupport
