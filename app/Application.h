#pragma once

#include "desktop/SingleInstance.h"

#include <functional>
#include <string>

class TForm1;

// What the command line asks for. Requests for a running instance (--check-now, --quit) are
// sent at start; --status, --status=json and --status=json --follow ask it and print, never
// starting the program; --help and --version print and end; an option of two dashes that is none
// of these, or --follow without --status=json, is refused. Anything else (Qt's own one-dash
// options) is left to the application object.
struct TCommandLine {
    enum class TAction { Run, Help, Version, Unknown, SignIn };
    TAction Action = TAction::Run;
    SingleInstance::TRequest Request = SingleInstance::TRequest::Show;
    std::string Unknown; // the refused option
    std::string SignIn;  // the mailbox of --sign-in NAME
    std::string Why;     // why a known option was refused; empty for an unknown one
};

TCommandLine ParseCommandLine(int argc, const char* const* argv);
// The --help text.
const char* UsageText();

// --sign-in NAME: the provider's sign-in of the mailbox named Name in the browser, its refresh
// token kept in the keyring. What happens goes to standard output, a failure to standard error
// (exit code 1); Ctrl+C cancels.
int RunSignIn(int argc, char** argv, const std::string& Name);

// The program entry: single-instance hand-over, the application object, the main window, the
// event loop, and an end that never waits long for a check still running.
struct TRunHooks {
    // Called once FormCreate has succeeded, before the event loop starts.
    std::function<void(TForm1& Form)> OnCreated;
};

int RunPostwatch(int argc, char** argv, const TRunHooks& Hooks = {});
