/*
 * Jobs run on worker threads while their progress and results reach the main thread through a
 * locked queue. Test, Detect and RunJob each wrap their work in a function for Launch, whose
 * worker queues lines with Post, stores an outcome and wakes an eventfd. A socket notifier on that
 * descriptor calls Drain, which emits the signals on the main thread. A cancelled run is dropped
 * without waiting: the TWorkers list owns it until its thread has ended and Collect joins it.
 * Where both locks are needed, TWorkers::Lock is taken before a run's Lock.
 */
#include "ui/ConnectionTest.h"

#include "service/FailureHint.h"

#include "ui/ErrorBox.h"

#include "checker/msmailcheck.h"
#include "core/msexcept.h"
#include "core/msstrutils.h"
#include "net/mssocket.h"

#include <QSocketNotifier>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

// ---- The runs and their workers -------------------------------------------------------------

namespace {

// A run was cancelled: the worker stops at its next step.
class ERunCanceled : public ms::Exception {
public:
    ERunCanceled() : ms::Exception("Canceled") {}
};

} // namespace

// What one worker shares with the main thread; every field below Lock is guarded by it.
struct TConnectionTest::TRun {
    // Non-blocking, so a read in Drain that finds the counter at zero returns at once instead of
    // stalling the main thread.
    TRun() : EventFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~TRun() {
        if (EventFd >= 0)
            ::close(EventFd);
    }
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

    const int EventFd;
    std::thread Thread;

    std::mutex Lock;
    std::deque<std::string> Lines;
    // Set once, after the worker's last line; Drain takes its presence as the end of the run.
    std::optional<TConnectionOutcome> Outcome;
    bool Canceled = false;
    // Canceled, for a job that polls rather than posts.
    std::atomic<bool> Stop{false};
    // Written and read under TWorkers::Lock, not under this run's Lock.
    bool Ended = false;
    // -1 while there is no connection that a cancel may shut.
    int Socket = -1;
    // Borrowed from the mail check: set in OnClient and cleared in OnRelease, so it is not to be
    // used outside Lock.
    ms::TmsClientSocket* Client = nullptr;

    // Worker side.
    void Post(const std::string& Line) {
        {
            // The check and the push share one lock, so no line can be queued once CancelLocked
            // has run. The exception is also what stops a cancelled worker at its next line.
            std::lock_guard<std::mutex> guard(Lock);
            if (Canceled)
                throw ERunCanceled();
            Lines.push_back(Line);
        }
        Wake();
    }
    // The eventfd counter adds up: three wakes before the main thread gets round to it leave 3,
    // and a single read returns 3 and resets it to zero. One Drain can therefore serve many lines.
    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(EventFd, &one, sizeof one);
    }
    void ThrowIfCanceled() {
        std::lock_guard<std::mutex> guard(Lock);
        if (Canceled)
            throw ERunCanceled();
    }
    // Either side: no more lines, the open connection shut so that a wait ends now.
    void CancelLocked() {
        // The caller holds Lock. The socket is shut down but not closed, because the client still
        // owns the descriptor; closing it here would free its number for reuse while the client
        // goes on using it.
        Canceled = true;
        Stop = true;
        if (Client != nullptr)
            Client->SetCancelRequested(true);
        if (Socket >= 0)
            ::shutdown(Socket, SHUT_RDWR);
    }
};

namespace {

// Every worker that has not been joined yet, the abandoned ones too. Never destroyed, so that a
// worker still running at exit is no joinable thread being destroyed.
struct TWorkers {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::shared_ptr<TConnectionTest::TRun>> Runs;

    static TWorkers& Instance() {
        static TWorkers* workers = new TWorkers;
        return *workers;
    }
    void Add(const std::shared_ptr<TConnectionTest::TRun>& Run) {
        std::lock_guard<std::mutex> guard(Lock);
        Runs.push_back(Run);
    }
    // The worker's last step. It also wakes Shutdown, which waits on Changed for this flag.
    void Ended(TConnectionTest::TRun& Run) {
        std::lock_guard<std::mutex> guard(Lock);
        Run.Ended = true;
        Changed.notify_all();
    }
    // Joins the workers that have ended; true when none is left.
    bool Collect() {
        std::vector<std::shared_ptr<TConnectionTest::TRun>> done;
        bool empty = false;
        {
            // Ended runs are taken out under the lock but joined after it is released, so other
            // workers can report their end meanwhile. The copies in done keep each run alive until
            // its thread is joined.
            std::lock_guard<std::mutex> guard(Lock);
            for (auto it = Runs.begin(); it != Runs.end();) {
                if ((*it)->Ended) {
                    done.push_back(*it);
                    it = Runs.erase(it);
                } else {
                    ++it;
                }
            }
            empty = Runs.empty();
        }
        // A run whose thread could not be started is listed as ended too, and has nothing to join.
        for (const auto& run : done)
            if (run->Thread.joinable())
                run->Thread.join();
        return empty;
    }
};

// One check with the values given; Secured is set once a line has gone through TLS.
void RunCheck(TConnectionTest::TRun& Run, const ms::TmsMailbox& Mailbox, bool Validate,
              std::int32_t TimeOut, bool& Secured, std::int32_t& Count) {
    ms::TmsMailCheck check; // the mailbox's protocol, POP3 or IMAP
    check.Validate = Validate;
    check.OnReport = [&Run](const std::string& Line) {
        // The log-out closes the connection before the client is released: from here on a
        // cancel must not shut a descriptor that may already belong to someone else.
        if (Line == "Logging out") {
            std::lock_guard<std::mutex> guard(Run.Lock);
            Run.Socket = -1;
        }
        Run.Post(ms::EscapeControls(Line));
    };
    check.OnClient = [&Run, &Secured, TimeOut](ms::TmsClientSocket& Client) {
        if (TimeOut > 0)
            Client.SetTimeOut(TimeOut);
        {
            std::lock_guard<std::mutex> guard(Run.Lock);
            Run.Client = &Client;
        }
        // The client masks the password itself; server text is escaped.
        Client.OnTrace = [&Run, &Client, &Secured](QObject*, bool Outgoing,
                                                   const std::string& Line) {
            // Set by the first traced line with TLS active and never reset here, so it stays true
            // when a later step such as the log-in fails. Detect depends on that.
            if (Client.TLSActive())
                Secured = true;
            Run.Post((Outgoing ? "C: " : "S: ") + ms::EscapeControls(Line));
        };
        // Known while open, so a cancel can shut it; forgotten before it is closed.
        Client.OnConnected = [&Run, &Client](QObject*) {
            // A cancel may have come while Socket was still -1 and found nothing to shut. Looking
            // at Canceled under the same lock closes that gap: either CancelLocked sees the socket
            // or this does.
            std::lock_guard<std::mutex> guard(Run.Lock);
            Run.Socket = Client.Socket();
            if (Run.Canceled)
                ::shutdown(Run.Socket, SHUT_RDWR);
        };
    };
    check.OnRelease = [&Run](ms::TmsClientSocket&) {
        // Waits for a cancel in progress to finish with the client, then forgets it, so
        // CancelLocked cannot reach a released one.
        std::lock_guard<std::mutex> guard(Run.Lock);
        Run.Socket = -1;
        Run.Client = nullptr;
    };
    check.OnCounted = [&Count](std::int32_t N) { Count = N; };
    check.Execute(Mailbox);
}

// The certificate a failure on it carries; nothing for any other failure.
std::optional<ms::TmsCertificateInfo> OfferedCertificate(const std::exception_ptr& Error) {
    // Rethrowing is the way to learn the type behind an exception_ptr. A null pointer throws
    // nothing and falls through to the empty result.
    try {
        if (Error)
            std::rethrow_exception(Error);
    } catch (const ms::EmsCertificateError& e) {
        return e.Certificate;
    } catch (...) {
    }
    return std::nullopt;
}

// The mailbox with its access token, when it has a source of one.
ms::TmsMailbox WithAccessToken(TConnectionTest::TRun& Run, ms::TmsMailbox Mailbox,
                               const TAccessTokenSource& Token) {
    if (!Token)
        return Mailbox;
    Run.Post("Getting an access token from the provider");
    Mailbox.Authentication = ms::TmsAuthentication::OAuth2;
    Mailbox.AccessToken = Token();
    // A cancel that came while the token was being fetched is noticed here, before any connection
    // is opened with it.
    Run.ThrowIfCanceled();
    return Mailbox;
}

std::string LoggedIn(std::int32_t Count, ms::TmsMailProtocol Protocol) {
    if (Protocol == ms::TmsMailProtocol::Imap)
        return "Logged in: " + ms::TmsMailCheck::UnreadLine(Count);
    return "Logged in: " + std::to_string(Count) + " messages waiting";
}

} // namespace

TConnectionTest::TConnectionTest(QObject* Parent) : QObject(Parent) {}

// Does not wait for the worker. The functions Test and Detect launch hold copies of their values
// and no pointer to this object, so the worker may outlive it.
TConnectionTest::~TConnectionTest() {
    Abandon();
}

void TConnectionTest::Launch(std::function<TConnectionOutcome(TRun&)> Job) {
    // The previous run goes first and without a Finished, even if starting the new one then fails.
    Abandon();
    auto run = std::make_shared<TRun>();
    if (run->EventFd < 0)
        throw ms::Exception("Cannot start the connection test");
    FNotifier = std::make_unique<QSocketNotifier>(run->EventFd, QSocketNotifier::Read);
    connect(FNotifier.get(), &QSocketNotifier::activated, this, &TConnectionTest::Drain);
    TWorkers::Instance().Add(run);
    // The list of workers keeps the run alive until its thread is joined.
    TRun* raw = run.get();
    try {
        run->Thread = std::thread([raw, Job = std::move(Job)] {
            TConnectionOutcome outcome;
            try {
                outcome = Job(*raw);
            } catch (const ERunCanceled&) {
                outcome.Result = TConnectionOutcome::TResult::Canceled;
            } catch (...) {
                outcome.Result = TConnectionOutcome::TResult::Failed;
                outcome.Text = "Error checking mail: " +
                               ms::EscapeControls(ErrorBox::MessageOf(std::current_exception()));
            }
            {
                // The outcome must be stored before the wake, or Drain could run, find none and
                // not be called again. Ended comes last, since it declares the thread ready to be
                // joined.
                std::lock_guard<std::mutex> guard(raw->Lock);
                raw->Outcome = std::move(outcome);
            }
            raw->Wake();
            TWorkers::Instance().Ended(*raw);
        });
    } catch (const std::system_error&) {
        // No thread exists to mark this run as ended, so it is done here; otherwise it would stay
        // in the list and Shutdown would wait its full Bound for it.
        TWorkers::Instance().Ended(*run);
        TWorkers::Instance().Collect();
        FNotifier.reset();
        throw ms::Exception("Cannot start the connection test");
    }
    // Set after the thread has started, yet no wake is missed: Drain is called from the main
    // thread's event loop, so it cannot run before this function returns.
    FRun = std::move(run);
}

// Ends the run silently: the notifier goes first so that Drain is not called again, then the
// worker is told to stop. Collect joins just the workers that have already ended; this one may be
// left for a later call.
void TConnectionTest::Abandon() {
    if (!FRun)
        return;
    FNotifier.reset();
    {
        std::lock_guard<std::mutex> guard(FRun->Lock);
        FRun->CancelLocked();
    }
    FRun.reset();
    TWorkers::Instance().Collect();
}

void TConnectionTest::Cancel() {
    if (!FRun)
        return;
    // Dropped before the signal, so a handler finds Running() false and may start another run. The
    // outcome is made here because the worker's own is no longer read.
    Abandon();
    TConnectionOutcome outcome;
    outcome.Result = TConnectionOutcome::TResult::Canceled;
    outcome.Text = "Canceled";
    emit Finished(outcome);
}

void TConnectionTest::Drain() {
    if (!FRun)
        return;
    // The counter is reset before the queue is emptied. The other way round, a line posted between
    // the two steps would have its wake swallowed and wait in the queue for the next one.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(FRun->EventFd, &count, sizeof count);
    std::deque<std::string> lines;
    std::optional<TConnectionOutcome> outcome;
    {
        std::lock_guard<std::mutex> guard(FRun->Lock);
        lines.swap(FRun->Lines);
        // Taken under the same lock as the lines. The worker stores it after its last Post, so an
        // outcome seen here means that all lines are in hand.
        outcome = FRun->Outcome;
    }
    // Held across the signals: a handler may start another run or cancel this one.
    const std::shared_ptr<TRun> run = FRun;
    for (const std::string& line : lines) {
        emit LineAdded(QString::fromLocal8Bit(line.data(), static_cast<qsizetype>(line.size())));
        // A handler has cancelled or replaced the run, so the remaining lines are dropped. Holding
        // the old run also keeps its address from being reused, which would defeat this
        // comparison.
        if (FRun != run)
            return;
    }
    if (!outcome)
        return;
    // Cleared before Finished, so that its handler may start the next run at once.
    FNotifier.reset();
    FRun.reset();
    TWorkers::Instance().Collect();
    emit Finished(*outcome);
}

void TConnectionTest::Test(const ms::TmsMailbox& Mailbox, TAccessTokenSource Token) {
    // Copied on the main thread, as the worker must not read a member that may change or be gone.
    const std::int32_t timeOut = TimeOut;
    Launch([Mailbox, timeOut, Token = std::move(Token)](TRun& Run) {
        bool secured = false;
        std::int32_t count = -1;
        TConnectionOutcome outcome;
        try {
            RunCheck(Run, WithAccessToken(Run, Mailbox, Token), true, timeOut, secured, count);
        } catch (const ERunCanceled&) {
            // Passed on for Launch to turn into Canceled; the handler below would report it as a
            // failure.
            throw;
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            outcome.Result = TConnectionOutcome::TResult::Failed;
            // Handled here and not left to Launch, because the hint and the offered certificate
            // need the error together with the mailbox.
            outcome.Text = WithFailureHint("Error checking mail: " +
                                               ms::EscapeControls(ErrorBox::MessageOf(error)),
                                           error, Mailbox);
            outcome.Certificate = OfferedCertificate(error);
            return outcome;
        }
        outcome.Result = TConnectionOutcome::TResult::Succeeded;
        outcome.Text = LoggedIn(count, Mailbox.Protocol);
        return outcome;
    });
}

void TConnectionTest::Detect(const ms::TmsMailbox& Mailbox, const TSecurePorts& Ports,
                             const TSecurePorts& Defaults, TAccessTokenSource Token) {
    const std::int32_t timeOut = TimeOut;
    Launch([Mailbox, Ports, Defaults, timeOut, Token = std::move(Token)](TRun& Run) {
        const std::string host = ms::Trim(HostOf(ms::Trim(Mailbox.Server)));
        if (host.empty())
            throw ms::Exception("Server is not specified");
        // Every attempt is secured before it logs in, so the token never travels in clear.
        const ms::TmsMailbox withToken = WithAccessToken(Run, Mailbox, Token);
        const std::optional<std::uint16_t> typed = PortOf(ms::Trim(Mailbox.Server));
        // Overwritten by each attempt that fails on a certificate and kept through other failures;
        // reported only if no attempt succeeds.
        std::optional<ms::TmsCertificateInfo> refused;
        for (const TDetectAttempt& attempt : DetectionOrder(Ports, typed)) {
            Run.ThrowIfCanceled();
            ms::TmsMailbox tried = withToken;
            tried.Security = attempt.Security;
            tried.Server = ServerFor(host, attempt, {0, 0}); // always with its port
            Run.Post(std::string("Trying ") + SecurityName(attempt.Security) + " on port " +
                     std::to_string(attempt.Port));
            bool secured = false;
            std::int32_t count = -1;
            std::exception_ptr error;
            try {
                // The credentials go only inside TLS: a refused STLS ends the attempt first.
                RunCheck(Run, tried, false, timeOut, secured, count);
            } catch (const ERunCanceled&) {
                throw;
            } catch (...) {
                error = std::current_exception();
            }
            // A cancel that shuts the socket can surface as an ordinary connection error, caught
            // above. Without this check it would be reported as an attempt that did not work.
            Run.ThrowIfCanceled();
            if (auto offered = OfferedCertificate(error))
                refused = std::move(offered);
            // TLS decides, not the absence of an error. If TLS comes up and the password is then
            // refused, the attempt still counts as found, the search stops, and the refusal
            // follows "Found: ..." in the text.
            if (!secured) {
                Run.Post(std::string(SecurityName(attempt.Security)) + " did not work: " +
                         ms::EscapeControls(error ? ErrorBox::MessageOf(error) : "no TLS"));
                continue;
            }
            TConnectionOutcome outcome;
            outcome.Result = TConnectionOutcome::TResult::Succeeded;
            outcome.Security = attempt.Security;
            outcome.Server = ServerFor(host, attempt, Defaults);
            outcome.Text = std::string("Found: ") + SecurityName(attempt.Security) + " on port " +
                           std::to_string(attempt.Port) + ", certificate verified. ";
            outcome.Text +=
                error ? WithFailureHint("Error checking mail: " +
                                            ms::EscapeControls(ErrorBox::MessageOf(error)),
                                        error, tried)
                      : LoggedIn(count, Mailbox.Protocol);
            return outcome;
        }
        // Security stays unset, which is what keeps the dialog from changing its boxes.
        TConnectionOutcome outcome;
        outcome.Result = TConnectionOutcome::TResult::Failed;
        outcome.Text = "No secure way to connect was found; the connection security is left "
                       "as it was";
        outcome.Certificate = std::move(refused);
        return outcome;
    });
}

void TConnectionTest::RunJob(TJob Job) {
    Launch([Job = std::move(Job)](TRun& Run) {
        // Turns the cancel exception into a false result, so that it does not unwind through the
        // job. The job may use post and Run.Stop only until it returns.
        const TPost post = [&Run](const std::string& Line) {
            try {
                Run.Post(Line);
                return true;
            } catch (const ERunCanceled&) {
                return false;
            }
        };
        TConnectionOutcome outcome = Job(post, Run.Stop);
        // Whatever a job returns after a cancel is discarded, and the run ends as Canceled.
        Run.ThrowIfCanceled();
        return outcome;
    });
}

bool TConnectionTest::Shutdown(std::chrono::milliseconds Bound) {
    TWorkers& workers = TWorkers::Instance();
    {
        // wait_for releases this lock while it waits, which lets the workers in to report their
        // end. Cancelling a run that was already abandoned does no harm.
        std::unique_lock<std::mutex> guard(workers.Lock);
        for (const auto& run : workers.Runs) {
            std::lock_guard<std::mutex> runGuard(run->Lock);
            run->CancelLocked();
        }
        workers.Changed.wait_for(guard, Bound, [&workers] {
            for (const auto& run : workers.Runs)
                if (!run->Ended)
                    return false;
            return true;
        });
    }
    // Workers still busy after Bound stay in the list unjoined, and the result is then false.
    return workers.Collect();
}
