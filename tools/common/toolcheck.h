#pragma once

// The check side of the tools: what runs once the library is loaded (see toolstart.h).

#include "checkargs.h"

#include "checker/mscheck.h"
#include "net/mssocket.h"

#include <functional>
#include <string>

namespace tools {

// The client set-up of every checking tool: the time-out, the CA file, read-ahead on, and with -v
// the conversation on standard error ("C: " and "S: " lines). Lines that carry the password reach
// the trace masked by the client; what the server sent is shown with its control characters
// escaped.
void PrepareClient(ms::TmsClientSocket& Client, const CheckArgs& Args);

// Runs Check and returns the exit code: 0, or 1 after writing what it raised to standard error
// with its control characters escaped.
int RunReporting(const std::function<void()>& Check);

// The mailbox of a tool's check: the password, or with --oauth2 the access token as Secret; the
// trusted certificate of --trust.
ms::TmsMailbox CheckMailbox(const CheckArgs& Args, const std::string& Secret,
                            ms::TmsMailProtocol Protocol, const std::string& Folder = "INBOX");

} // namespace tools
