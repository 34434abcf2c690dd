#pragma once

// The certificate options every checking tool takes (--trust, --ca-file), run against a TLS
// server of the tool's protocol with certificates made here: one of the server's own, one from
// a test CA. The environment's trust store is a CA that vouches for neither, so what passes
// passes through the options alone.

#include "support/process.h"
#include "support/testca.h"
#include "support/tlsserver.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Script is one whole check inside TLS; Out is what the tool prints for it.
inline void CheckToolTrustOptions(const std::string& Tool, const std::string& PasswordEnv,
                                  const std::vector<std::string>& Script, const std::string& Out) {
    TestCA ca;
    TestCA stranger("Stranger CA");
    const TestCA::Leaf own = ca.SelfSigned("Bridge", {"bridge.invalid"}, {});
    const TestCA::Leaf issued = ca.IssueLocal();
    const std::string ownPrint = TestCA::Fingerprint(own.CertFile);
    const std::string issuedPrint = TestCA::Fingerprint(issued.CertFile);
    std::string upper = ownPrint;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string usage = "usage: " + Tool.substr(Tool.rfind('/') + 1);
    const struct {
        const TestCA::Leaf* Leaf;
        std::vector<std::string> Options;
        int Exit;
        std::string Out;
        std::string Err; // a usage error: its start
    } cases[] = {
        {&own, {}, 1, "", "Certificate verification failed: self-signed certificate\n"},
        {&own, {"--trust", ownPrint}, 0, Out, ""},
        {&own, {"--trust", upper}, 0, Out, ""},
        {&issued,
         {"--trust", ownPrint},
         1,
         "",
         "Certificate verification failed: not the trusted certificate (trusted " + ownPrint +
             ", offered " + issuedPrint + ")\n"},
        {&issued,
         {},
         1,
         "",
         "Certificate verification failed: unable to get local issuer certificate\n"},
        {&issued, {"--ca-file", ca.CertFile()}, 0, Out, ""},
        {&own,
         {"--ca-file", ca.CertFile()},
         1,
         "",
         "Certificate verification failed: self-signed certificate\n"},
        {&issued, {"--trust", "sha256:12"}, 2, "", usage},
        {&issued, {"--trust", issuedPrint.substr(7)}, 2, "", usage},
        {&issued, {"--trust"}, 2, "", usage},
        {&issued, {"--ca-file"}, 2, "", usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Leaf->CertFile + " " + testing::PrintToString(c.Options));
        std::vector<std::string> argv{Tool, "--timeout", "10", "--tls"};
        argv.insert(argv.end(), c.Options.begin(), c.Options.end());
        // Wrong usage never connects: no server waits for it.
        std::optional<TlsScriptedServer> server;
        if (c.Exit != 2) {
            server.emplace(Script, TlsScriptedServer::Options{c.Leaf->CertFile, c.Leaf->KeyFile});
            argv.insert(argv.end(), {server->HostPort(), "u"});
        }
        const ProcessResult r = RunProcess(
            argv, {PasswordEnv + "=pw", "SSL_CERT_FILE=" + stranger.CertFile(), "SSL_CERT_DIR"});
        EXPECT_EQ(r.ExitCode, c.Exit) << r.Err;
        EXPECT_EQ(r.Out, c.Out);
        if (c.Exit == 2) {
            EXPECT_EQ(r.Err.rfind(c.Err, 0), 0u) << r.Err;
            EXPECT_NE(r.Err.find("[--trust sha256:HEX] [--ca-file FILE]"), std::string::npos);
        } else {
            EXPECT_EQ(r.Err, c.Err);
        }
    }
}

} // namespace testsupport
