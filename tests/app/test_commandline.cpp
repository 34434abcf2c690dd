/*
 * Checks the command line twice over: first by parsing argument lists inside the test process,
 * then by running the built program and reading its exit code and output. Parse feeds the tables
 * that cover requests, mistakes and sign-in. RunBinary starts the program with one argument and
 * collects the result in a BinaryRun. The tests that use it make a private home first and look
 * afterwards whether the program left anything in its runtime folder or wrote settings.
 */
#include "Application.h"
#include "appfixture.h"
#include "childprocess.h"

#include <QDir>

using apptest::PrivateHome;
using apptest::TChildProcess;

namespace {

// Puts the program name in front, since a parser of argv takes the first entry for it and not for
// an option. The rows can then list just what a user would type.
TCommandLine Parse(std::vector<const char*> Args) {
    Args.insert(Args.begin(), "postwatch");
    return ParseCommandLine(static_cast<int>(Args.size()), Args.data());
}

TEST(CommandLine, RequestsHelpVersionAndMistakes) {
    using A = TCommandLine::TAction;
    using R = SingleInstance::TRequest;
    const struct {
        std::vector<const char*> Args;
        A Action;
        R Request;
        std::string Unknown;
    } cases[] = {
        {{}, A::Run, R::Show, ""},
        {{"--check-now"}, A::Run, R::CheckNow, ""},
        {{"--quit"}, A::Run, R::Quit, ""},
        // Qt's own options have one dash and go to the application object.
        {{"-platform", "offscreen", "--quit"}, A::Run, R::Quit, ""},
        {{"--help"}, A::Help, R::Show, ""},
        {{"-h"}, A::Help, R::Show, ""},
        {{"--check-now", "--version"}, A::Version, R::CheckNow, ""},
        {{"--chek-now"}, A::Unknown, R::Show, "--chek-now"},
        // A mistake is refused even after a valid request: nothing is acted on.
        {{"--quit", "--bogus"}, A::Unknown, R::Quit, "--bogus"},
        {{"--help=x"}, A::Unknown, R::Show, "--help=x"},
        {{"--status"}, A::Run, R::Status, ""},
        {{"--status=json"}, A::Run, R::StatusJson, ""},
        {{"--status=json", "--follow"}, A::Run, R::FollowJson, ""},
        {{"--follow", "--status=json"}, A::Run, R::FollowJson, ""},
        // A stream is only of JSON lines.
        {{"--follow"}, A::Unknown, R::Show, "--follow"},
        {{"--status", "--follow"}, A::Unknown, R::Status, "--follow"},
        {{"--status=xml"}, A::Unknown, R::Show, "--status=xml"},
    };
    // Action and Request are compared separately, because a mistake changes the action and leaves
    // the request that was read before it: "--quit --bogus" gives Unknown together with Quit. The
    // caller must therefore look at Action first.
    for (const auto& c : cases) {
        const TCommandLine line = Parse(c.Args);
        // Calling back() on an empty list is undefined, and the first row is empty, so it gets a
        // text of its own.
        const std::string shown = c.Args.empty() ? "(none)" : c.Args.back();
        EXPECT_EQ(line.Action, c.Action) << shown;
        EXPECT_EQ(line.Request, c.Request) << shown;
        EXPECT_EQ(line.Unknown, c.Unknown) << shown;
    }
}

// The option takes the next argument as the name, whatever it looks like, so "--sign-in --quit"
// names a mailbox "--quit" and does not ask to quit. Without a next argument the option itself is
// reported as the mistake.
TEST(CommandLine, SignInNamesItsMailbox) {
    using A = TCommandLine::TAction;
    const struct {
        std::vector<const char*> Args;
        A Action;
        std::string SignIn, Unknown;
    } cases[] = {
        {{"--sign-in", "Work"}, A::SignIn, "Work", ""},
        {{"--sign-in=My box"}, A::SignIn, "My box", ""},
        {{"--sign-in", "--quit"}, A::SignIn, "--quit", ""},
        {{"--sign-in"}, A::Unknown, "", "--sign-in"},
        {{"--sign-in", "Work", "--bogus"}, A::Unknown, "Work", "--bogus"},
    };
    for (const auto& c : cases) {
        const TCommandLine line = Parse(c.Args);
        EXPECT_EQ(line.Action, c.Action) << c.Args.back();
        EXPECT_EQ(line.SignIn, c.SignIn) << c.Args.back();
        EXPECT_EQ(line.Unknown, c.Unknown) << c.Args.back();
    }
}

// The real binary with no mailbox stored: had it started, it would stay running with its
// first-use window, so a prompt exit shows that nothing was started.
struct BinaryRun {
    // Optional, so that a program which gave no exit code cannot be mistaken for one that ended
    // with 0.
    std::optional<int> Code;
    std::string Output;
};

// Output holds standard output, and standard error too when StdErr is IntoOutput. The offscreen
// platform lets the program run where there is no display.
BinaryRun RunBinary(const std::string& Arg, TChildProcess::TStdErr StdErr) {
    TChildProcess p(POSTWATCH_BINARY, {Arg}, {"QT_QPA_PLATFORM=offscreen"}, StdErr);
    EXPECT_TRUE(p.Started());
    BinaryRun run;
    run.Code = p.WaitForExit(10000);
    run.Output = p.Output();
    return run;
}

// The exit codes tell the outcomes apart: 0 for a request that was answered, 2 for a mistake on
// the command line, 1 for a valid request that could not be carried out.
TEST(CommandLine, TheBinaryPrintsAndEndsWithoutStarting) {
    apptest::EnsureApplication();
    PrivateHome home;
    const QString runtime = QString::fromStdString(home.Root + "/runtime");

    const BinaryRun help = RunBinary("--help", TChildProcess::TStdErr::Inherit);
    EXPECT_EQ(help.Code, std::optional<int>(0));
    for (const char* option : {"--check-now", "--quit", "--help", "--version"})
        EXPECT_NE(help.Output.find(option), std::string::npos) << option;

    const BinaryRun version = RunBinary("--version", TChildProcess::TStdErr::Inherit);
    EXPECT_EQ(version.Code, std::optional<int>(0));
    EXPECT_EQ(version.Output, std::string("postwatch ") + POSTWATCH_VERSION + "\n");

    // The usage of a mistake goes to standard error, and standard output stays empty.
    const BinaryRun quiet = RunBinary("--bogus", TChildProcess::TStdErr::Inherit);
    EXPECT_EQ(quiet.Code, std::optional<int>(2));
    EXPECT_EQ(quiet.Output, "");
    const BinaryRun wrong = RunBinary("--bogus", TChildProcess::TStdErr::IntoOutput);
    EXPECT_EQ(wrong.Code, std::optional<int>(2));
    EXPECT_NE(wrong.Output.find("unknown option --bogus"), std::string::npos) << wrong.Output;
    EXPECT_NE(wrong.Output.find("Usage: postwatch"), std::string::npos) << wrong.Output;

    // A sign-in needs a mailbox of that name that signs in with its provider.
    const BinaryRun none = RunBinary("--sign-in=Work", TChildProcess::TStdErr::IntoOutput);
    EXPECT_EQ(none.Code, std::optional<int>(1));
    EXPECT_EQ(none.Output, "postwatch: sign-in of Work failed: there is no mailbox of that name\n");

    // No instance block was taken and no settings were written.
    EXPECT_TRUE(QDir(runtime).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(home.ConfigFile())));
}

TEST(CommandLine, AStatusRequestWithoutAnInstanceSaysSoAndStartsNothing) {
    apptest::EnsureApplication();
    PrivateHome home;
    const QString runtime = QString::fromStdString(home.Root + "/runtime");
    for (const char* option : {"--status", "--status=json"}) {
        // Each option runs twice, because one run cannot show where the text went. With standard
        // error left out the output is empty, and with it included the message appears, so the
        // message went to standard error and a script reading the output gets nothing.
        const BinaryRun quiet = RunBinary(option, TChildProcess::TStdErr::Inherit);
        EXPECT_EQ(quiet.Code, std::optional<int>(1)) << option;
        EXPECT_EQ(quiet.Output, "") << option;
        const BinaryRun told = RunBinary(option, TChildProcess::TStdErr::IntoOutput);
        EXPECT_EQ(told.Output, "postwatch: no running instance\n") << option;
    }
    const BinaryRun follow = RunBinary("--follow", TChildProcess::TStdErr::IntoOutput);
    EXPECT_EQ(follow.Code, std::optional<int>(2));
    // Searching backwards from position 0 can match at the very start only, so this asks for the
    // first line and leaves the text after it open.
    EXPECT_EQ(follow.Output.rfind("postwatch: --follow goes with --status=json\n", 0), 0u)
        << follow.Output;
    EXPECT_TRUE(QDir(runtime).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(home.ConfigFile())));
}

} // namespace
