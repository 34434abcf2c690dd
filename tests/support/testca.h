#pragma once

// A throw-away certificate authority made at test time: a CA certificate (the trust store of a
// test, through SSL_CERT_FILE) and server certificates signed by it. Everything lives in a
// folder of its own, removed by the destructor. Keys are EC P-256, quick to make.

#include <string>
#include <vector>

namespace testsupport {

class TestCA {
public:
    // Throws std::runtime_error on failure.
    explicit TestCA(const std::string& Name = "Postwatch Test CA");
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    const std::string& Dir() const { return FDir; }
    // PEM of the CA certificate.
    const std::string& CertFile() const { return FCertFile; }

    struct Leaf {
        std::string CertFile; // the server certificate
        std::string KeyFile;  // its private key, unencrypted
    };
    // A server certificate with the common name Name and the given DNS and IP entries as
    // subject alternative names.
    Leaf Issue(const std::string& Name, const std::vector<std::string>& DnsNames,
               const std::vector<std::string>& IpAddresses);
    // The usual one: CN 127.0.0.1, DNS "localhost", IP 127.0.0.1.
    Leaf IssueLocal() { return Issue("127.0.0.1", {"localhost"}, {"127.0.0.1"}); }
    // A server certificate signed by its own key (no CA vouches for it), with the same names.
    Leaf SelfSigned(const std::string& Name, const std::vector<std::string>& DnsNames,
                    const std::vector<std::string>& IpAddresses);

    // "sha256:" and the lower-case hex SHA-256 of the DER form of the PEM certificate in File.
    static std::string Fingerprint(const std::string& File);

private:
    std::string FDir;
    std::string FCertFile;
    void* FKey = nullptr;  // EVP_PKEY of the CA
    void* FCert = nullptr; // X509 of the CA
    int FIssued = 0;

    Leaf Make(const std::string& Name, const std::vector<std::string>& DnsNames,
              const std::vector<std::string>& IpAddresses, bool SelfSigned);
};

} // namespace testsupport
