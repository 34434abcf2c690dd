#include "Application.h"

#include "desktop/Browser.h"
#include "desktop/SingleInstance.h"
#include "service/CheckerThrd.h"
#include "service/OAuthSessions.h"
#include "store/LocalText.h"
#include "store/ServerCheckRegistry.h"
#include "ui/ConnectionTest.h"
#include "ui/ErrorBox.h"
#include "ui/PostwatchMain.h"
#include "ui/msTi.h"

#include <QApplication>
#include <QFileInfo>
#include <QFont>
#include <QSettings>
#include <QSocketNotifier>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <unistd.h>

namespace {

// The last line of defence: whatever escapes an event handler is shown, never unwound through the
// event loop.
class TApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* Receiver, QEvent* Event) override {
        try {
            return QApplication::notify(Receiver, Event);
        } catch (...) {
            ErrorBox::ShowException(std::current_exception());
            return false;
        }
    }
};

// The end of the session (SIGTERM, SIGHUP) or Ctrl+C ends the program as Exit does, so the
// single-instance block and the endpoint go with it. The handler only writes to a pipe.
int SignalPipe[2] = {-1, -1};

extern "C" void OnEndSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe[1], &byte, 1);
}

// SIGTERM, SIGHUP and SIGINT end the run through the event loop: OnEnd is called there.
std::unique_ptr<QSocketNotifier> WatchEndSignals(std::function<void()> OnEnd) {
    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        ::sigaction(sig, &action, nullptr);
    auto notifier = std::make_unique<QSocketNotifier>(SignalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [OnEnd = std::move(OnEnd)] {
        char buffer[16];
        while (::read(SignalPipe[0], buffer, sizeof buffer) > 0) {
        }
        OnEnd();
    });
    return notifier;
}

// With a window the signals end the program as its Exit does.
std::unique_ptr<QSocketNotifier> WatchEndSignals(TForm1& Form) {
    return WatchEndSignals([&Form] { Form.Guard([&Form] { Form.ExitActionExecute(&Form); }); });
}

// The windows ask for the classic desktop families; on Linux the metric-compatible families are
// the closest, so the captions fit the laid-out sizes. DejaVu Sans is what every desktop has.
void InstallFontSubstitutes() {
    const QStringList sans{QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                           QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")};
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"), sans);
    QFont::insertSubstitutions(QStringLiteral("Tahoma"), sans);
}

// How long the end of the program waits for checks whose connections it has shut.
constexpr std::chrono::milliseconds WorkerGrace(1500);

} // namespace

TCommandLine ParseCommandLine(int argc, const char* const* argv) {
    TCommandLine line;
    bool follow = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--status") {
            line.Request = SingleInstance::TRequest::Status;
        } else if (arg == "--status=json") {
            line.Request = SingleInstance::TRequest::StatusJson;
        } else if (arg == "--follow") {
            follow = true;
        } else if (arg == "--check-now") {
            line.Request = SingleInstance::TRequest::CheckNow;
        } else if (arg == "--quit") {
            line.Request = SingleInstance::TRequest::Quit;
        } else if (arg == "--sign-in" || arg.starts_with("--sign-in=")) {
            const bool joined = arg != "--sign-in";
            if (!joined && i + 1 >= argc) {
                line.Action = TCommandLine::TAction::Unknown;
                line.Unknown = std::string(arg);
                return line;
            }
            line.Action = TCommandLine::TAction::SignIn;
            line.SignIn = joined ? std::string(arg.substr(10)) : std::string(argv[++i]);
        } else if (arg == "--help" || arg == "-h") {
            line.Action = TCommandLine::TAction::Help;
            return line;
        } else if (arg == "--version") {
            line.Action = TCommandLine::TAction::Version;
            return line;
        } else if (arg.starts_with("--")) {
            // Qt's own options take one dash; anything else with two is a mistake, and acting on
            // a mistyped request (starting a second window, say) would be worse than refusing it.
            line.Action = TCommandLine::TAction::Unknown;
            line.Unknown = std::string(arg);
            return line;
        }
    }
    if (follow && line.Request == SingleInstance::TRequest::StatusJson) {
        line.Request = SingleInstance::TRequest::FollowJson;
    } else if (follow) {
        // A stream of the text form would be hard to split; a bar reads the JSON lines.
        line.Action = TCommandLine::TAction::Unknown;
        line.Unknown = "--follow";
        line.Why = "--follow goes with --status=json";
    }
    return line;
}

const char* UsageText() {
    return "Usage: postwatch [OPTION]\n"
           "Watches mailboxes from the system tray.\n"
           "\n"
           "  --check-now  make the running instance check at once (starts Postwatch when none "
           "runs)\n"
           "  --quit       end the running instance and wait until it has gone\n"
           "  --sign-in NAME  sign in to the provider of mailbox NAME in the browser\n"
           "  --status     print the running instance's state, one line a mailbox\n"
           "  --status=json\n"
           "               the same as one JSON object; with --follow, one such line at once\n"
           "               and after every change, until the instance ends\n"
           "  --help       show this help and exit\n"
           "  --version    show the version and exit\n";
}

namespace {

// What the command line asks that is answered without starting the program (help, version, a
// mistake, a sign-in, the running instance's status): its exit code; nothing for a run.
std::optional<int> AnswerWithoutStarting(const TCommandLine& Line, int argc, char** argv) {
    switch (Line.Action) {
    case TCommandLine::TAction::Run:
        break;
    case TCommandLine::TAction::Help:
        std::fputs(UsageText(), stdout);
        return 0;
    case TCommandLine::TAction::Version:
        std::printf("postwatch %s\n", POSTWATCH_VERSION);
        return 0;
    case TCommandLine::TAction::Unknown:
        if (!Line.Why.empty())
            std::fprintf(stderr, "postwatch: %s\n%s", Line.Why.c_str(), UsageText());
        else
            std::fprintf(stderr, "postwatch: unknown option %s\n%s", Line.Unknown.c_str(),
                         UsageText());
        return 2;
    case TCommandLine::TAction::SignIn:
        return RunSignIn(argc, argv, Line.SignIn);
    }
    if (Line.Request == SingleInstance::TRequest::Status ||
        Line.Request == SingleInstance::TRequest::StatusJson ||
        Line.Request == SingleInstance::TRequest::FollowJson) {
        // Asked and printed here: a status request never starts the program.
        switch (SingleInstance::PrintStatus(Line.Request)) {
        case SingleInstance::TStatusAnswer::Printed:
            return 0;
        case SingleInstance::TStatusAnswer::NoInstance:
            std::fprintf(stderr, "postwatch: no running instance\n");
            return 1;
        case SingleInstance::TStatusAnswer::NoAnswer:
            std::fprintf(stderr, "postwatch: the running instance did not answer\n");
            return 1;
        }
    }
    return std::nullopt;
}

} // namespace

int RunPostwatch(int argc, char** argv, const TRunHooks& Hooks) {
    const TCommandLine line = ParseCommandLine(argc, argv);
    if (const std::optional<int> answered = AnswerWithoutStarting(line, argc, argv))
        return *answered;
    // Requests for the running instance; every other argument is left to the application object.
    const SingleInstance::TRequest request = line.Request;
    try {
        SingleInstance::CheckSingleInstance(request);
    } catch (const std::exception& e) {
        // Before the application object exists there is no box to show it in.
        std::fprintf(stderr, "postwatch: %s\n", e.what());
        return 1;
    }
    if (request == SingleInstance::TRequest::Quit) {
        std::fprintf(stderr, "postwatch: no running instance to quit\n");
        return 1;
    }

    TApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrava"));
    QCoreApplication::setApplicationName(QStringLiteral("Postwatch"));
    // The program lives in the tray: a hidden window is no reason to end.
    QApplication::setQuitOnLastWindowClosed(false);
    InstallFontSubstitutes();

    int result = 0;
    std::shared_ptr<TCheckerContext> checks;
    {
        auto form = std::make_unique<TForm1>();
        bool created = true;
        try {
            form->FormCreate(form.get());
        } catch (...) {
            // Without what FormCreate sets up nothing can run: show why and end.
            ErrorBox::ShowException(std::current_exception());
            created = false;
        }
        checks = form->CheckerContext();
        if (created) {
            if (Hooks.OnCreated)
                Hooks.OnCreated(*form);
            if (!form->msTrayIcon1->HideMainForm())
                form->show();
            if (form->NeedsMailbox())
                form->GuideFirstUse();
            const auto endSignals = WatchEndSignals(*form);
            // Closing the main window ends the run.
            form->OnClosed = [] { QCoreApplication::exit(0); };
            if (!form->Closed())
                result = app.exec();
            form->OnClosed = nullptr;
        } else {
            result = 1;
        }
        form.reset();
    }
    // A check still running was told to stop when the window closed; a connection attempt that
    // cannot be interrupted must not hold the end of the program.
    // Tests of the Options dialog may still be connecting, too.
    const bool testsEnded = TConnectionTest::Shutdown(WorkerGrace);
    if ((checks && !checks->Shutdown(WorkerGrace)) || !testsEnded) {
        std::fflush(nullptr);
        ::_exit(result);
    }
    checks.reset();
    return result;
}

int RunSignIn(int argc, char** argv, const std::string& Name) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kestrava"));
    QCoreApplication::setApplicationName(QStringLiteral("Postwatch"));
    const auto fail = [&Name](const std::string& Why) {
        std::fprintf(stderr, "postwatch: sign-in of %s failed: %s\n", Name.c_str(), Why.c_str());
        return 1;
    };
    // Without a settings file there is no mailbox, and none is made for asking.
    if (!QFileInfo::exists(QSettings().fileName()))
        return fail("there is no mailbox of that name");
    auto registry = std::make_shared<TServerRegistry>();
    const std::vector<std::string> names = registry->MailboxNames();
    int index = -1;
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        if (FromBytes(names[static_cast<std::size_t>(i)])
                .compare(FromBytes(Name), Qt::CaseInsensitive) == 0)
            index = i;
    }
    if (index < 0)
        return fail("there is no mailbox of that name");
    if (registry->MailboxAuthentication(index) != ms::TmsAuthentication::OAuth2)
        return fail("the mailbox logs in with a password: choose \"Sign in with the provider\" "
                    "in Options first");
    TOAuthConfig config;
    try {
        config = ResolveOAuthSettings(OAuthSettingsOf(*registry, index));
    } catch (const ms::Exception& e) {
        return fail(e.Message());
    }
    int result = 1;
    TOAuthSignIn flow(config, [&Name](const QUrl& Url) {
        // The address holds no secret: the code comes back to this program alone.
        std::printf("Sign in to %s in the browser. If none opens, visit:\n%s\n", Name.c_str(),
                    Url.toString(QUrl::FullyEncoded).toUtf8().constData());
        std::fflush(stdout);
        std::string why;
        if (!OpenInBrowser(Url, &why))
            std::fprintf(stderr, "postwatch: no browser opened: %s\n", why.c_str());
    });
    flow.OnSignedIn = [&](const TOAuthTokens& Tokens) {
        try {
            KeepSignIn(*registry, index, Tokens, OAuthSessions());
            if (!registry->Passwords().Flush(std::chrono::seconds(30)))
                throw ms::Exception("the keyring did not answer in time");
            std::printf("%s is signed in.\n", Name.c_str());
            result = 0;
        } catch (const ms::Exception& e) {
            result = fail(e.Message());
        }
        QCoreApplication::exit(result);
    };
    flow.OnFailed = [&](const std::string& Why) {
        result = fail(Why);
        QCoreApplication::exit(result);
    };
    const auto endSignals = WatchEndSignals([&flow] { flow.Cancel(); });
    flow.Start();
    app.exec();
    return result;
}
