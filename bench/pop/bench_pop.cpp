// Complete checks (connect, greeting, USER, PASS, STAT, QUIT) against an in-process loopback
// POP3 server.

#include "pop/mspop.h"
#include "popserver.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

namespace {

using benchsupport::LoopbackPOPServer;

// Each iteration times one whole POP3 session: a fresh client logs in, checks the message count
// and logs out. The two benchmarks differ in the client's blocking mode, and each keeps one server
// for all its iterations, so starting it is not timed.
void Check(const std::string& host, bool blocking) {
    ms::TmsPOPClient client;
    client.SetBlocking(blocking);
    client.SetHost(host);
    client.SetUserName("user");
    client.SetPassword("password");
    client.Login();
    // The loopback server answers STAT with 3 messages, so another count means that the exchange
    // went wrong.
    if (client.MessageCount() != 3)
        throw std::runtime_error("wrong count");
    client.Logout();
}

void BM_BlockingCheck(benchmark::State& state) {
    LoopbackPOPServer server;
    const std::string host = server.HostPort();
    for (auto _ : state)
        Check(host, true);
}
BENCHMARK(BM_BlockingCheck)->Unit(benchmark::kMicrosecond);

void BM_NonBlockingCheck(benchmark::State& state) {
    LoopbackPOPServer server;
    const std::string host = server.HostPort();
    for (auto _ : state)
        Check(host, false);
}
BENCHMARK(BM_NonBlockingCheck)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv); // the non-blocking mode runs on its event loop
    benchmark::Initialize(&argc, argv);
    // Initialize takes the flags it knows out of argv, so whatever is left is a mistake.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
