#pragma once

// How a checking tool starts. Most of a tool's start is the loading of Qt and the TLS library,
// and a server takes about as long to greet a new connection. So the tool itself needs neither:
// it reads its command line and its secret, starts connecting, and only then loads its check, a
// module of its own, which takes the connection over. The greeting is on its way meanwhile.

#include "checkargs.h"

#include "net/msearlyconnect.h"

#include <string>

namespace tools {

// What a tool's start hands to its check; Args is the tool's own argument structure.
template <class TArgs> struct CheckRun {
    const TArgs& Args;
    const std::string& Secret;
    ms::TmsEarlyConnection& Early;
    int ArgC;
    char** ArgV;
};

// The name of the function each check module exports: int (void* Run) noexcept, Run a CheckRun
// of its tool. The start and its check may each have a C++ run-time of their own, so no
// exception may leave the check.
constexpr const char* CheckEntryName = "RunToolCheck";

// Resolves the server of Args and starts connecting to it, on the port the client will take:
// the one the server text names, else the one of Ports for its security. Nothing is started
// for a check that will not connect (--oauth2 without a token); the connection is empty then,
// and wherever there is nothing to start. The check then connects as it always does.
ms::TmsEarlyConnection StartConnection(const CheckArgs& Args, const std::string& Secret,
                                       const ms::TmsWellKnownPorts& Ports);

// Loads the check module of Tool (Tool.so in the tools' module folder beside the executable's)
// and returns what its entry returns for Run. A module that cannot be loaded is reported on
// standard error and gives 1.
int RunCheckModule(const char* Tool, void* Run);

} // namespace tools
