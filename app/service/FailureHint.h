// One plain sentence on what to do about a failed check, for the places a user reads (Test's
// result, the tip, the failure notification). The log keeps the failure's own text.
#pragma once

#include "pop/mscheck.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

// The port of "host:port" or "[address]:port"; nothing when none (or no valid one) is named.
std::optional<std::uint16_t> PortOf(const std::string& Server);

// The advice for Error on Mailbox, or an empty text when there is none to give.
std::string FailureHint(const std::exception_ptr& Error, const ms::TmsMailbox& Mailbox);

// Text with the hint on a line of its own after it, or Text alone.
std::string WithFailureHint(const std::string& Text, const std::exception_ptr& Error,
                            const ms::TmsMailbox& Mailbox);
