#pragma once

// A test suite run in both socket modes (the parameter: blocking) against TLS servers whose
// certificates come from a test CA made once for the suite. That CA is the trust store of every
// client in the process while the suite runs; a second CA stands for one nobody trusts.

#include "support/qtapp.h"
#include "support/testca.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace testsupport {

class TlsSuite : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        EnsureApp();
        CA = std::make_unique<TestCA>();
        OtherCA = std::make_unique<TestCA>("Somebody Else's CA");
        Local = CA->IssueLocal();
        Untrusted = OtherCA->IssueLocal();
        // Read by each handshake.
        ::setenv("SSL_CERT_FILE", CA->CertFile().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("SSL_CERT_FILE");
        CA.reset();
        OtherCA.reset();
    }

    static inline std::unique_ptr<TestCA> CA;
    static inline std::unique_ptr<TestCA> OtherCA;
    static inline TestCA::Leaf Local;     // CN/IP 127.0.0.1, DNS localhost
    static inline TestCA::Leaf Untrusted; // right names, signed by a CA the client does not trust
};

inline std::string ModeName(const testing::TestParamInfo<bool>& info) {
    return info.param ? "Blocking" : "NonBlocking";
}

} // namespace testsupport
