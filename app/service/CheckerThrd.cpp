#include "service/CheckerThrd.h"

#include "service/FailureHint.h"
#include "service/OAuthSessions.h"

#include "store/PasswordStore.h"

#include "checker/msmailcheck.h"
#include "core/msstrutils.h"
#include "imap/msimap.h"
#include "net/mserrors.h"
#include "pop/mspop.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

// ---------------------------------------------------------------------------------------------
// TCheckerContext

TCheckerContext::TCheckerContext(TMailboxReader Mailbox) : FMailbox(std::move(Mailbox)) {
    FEventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FEventFd < 0)
        ms::RaiseLastOSError();
    FNotifier = std::make_unique<QSocketNotifier>(FEventFd, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] { Drain(); });
}

TCheckerContext::~TCheckerContext() {
    Close();
    // Closed workers end at once; only a connection attempt still under way can hold one, and that
    // is bounded by the client's time-out.
    Shutdown(std::chrono::hours(1));
    FNotifier.reset();
    ::close(FEventFd);
}

TCheckerThread* TCheckerContext::Launch(TMailboxReader Mailbox, std::string Prefix,
                                        std::shared_ptr<TNewMailTracker> NewMail) {
    auto worker = std::make_unique<TCheckerThread>(this, std::move(Mailbox), std::move(Prefix),
                                                   std::move(NewMail));
    if (OnLaunch)
        OnLaunch();
    worker->Start(); // a thread that cannot be had raises here; nothing is registered then
    FThreads.push_back(worker.get());
    return worker.release();
}

void TCheckerContext::Close() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FClosed)
        return;
    FClosed = true;
    // A blocked read of a worker returns at once when its connection is shut.
    for (const auto& [worker, socket] : FSockets)
        ::shutdown(socket, SHUT_RDWR);
    FChanged.notify_all();
}

void TCheckerContext::CancelRunning() {
    std::lock_guard<std::mutex> guard(FLock);
    for (TCheckerThread* worker : FThreads) {
        if (FEnded.count(worker) != 0)
            continue;
        worker->Cancel();
        const auto socket = FSockets.find(worker);
        if (socket != FSockets.end())
            ::shutdown(socket->second, SHUT_RDWR);
    }
    // A worker waiting for its line to be taken is let go too.
    FChanged.notify_all();
}

bool TCheckerContext::Closed() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FClosed;
}

bool TCheckerContext::Shutdown(std::chrono::milliseconds Bound) {
    const auto deadline = std::chrono::steady_clock::now() + Bound;
    {
        std::unique_lock<std::mutex> lock(FLock);
        FChanged.wait_until(lock, deadline, [this] {
            for (TCheckerThread* worker : FThreads) {
                if (FEnded.count(worker) == 0)
                    return false;
            }
            return true;
        });
    }
    for (auto it = FThreads.begin(); it != FThreads.end();) {
        bool ended;
        {
            std::lock_guard<std::mutex> guard(FLock);
            ended = FEnded.count(*it) != 0;
        }
        if (ended) {
            TCheckerThread* worker = *it;
            it = FThreads.erase(it);
            Forget(worker);
            delete worker;
        } else {
            ++it;
        }
    }
    return FThreads.empty();
}

void TCheckerContext::Forget(TCheckerThread* Worker) {
    Worker->Join();
    std::lock_guard<std::mutex> guard(FLock);
    FEnded.erase(Worker);
    // An end still queued must not name a released worker.
    for (Item& item : FQueue) {
        if (item.Ended == Worker)
            item.Ended = nullptr;
    }
}

void TCheckerContext::Wake() {
    const std::uint64_t one = 1;
    // The counter cannot overflow in practice; a failed write only delays nothing else.
    [[maybe_unused]] const ssize_t n = ::write(FEventFd, &one, sizeof one);
}

void TCheckerContext::ReportStatus(const std::string& Text) {
    auto request = std::make_shared<Request>();
    request->Text = Text;
    {
        std::unique_lock<std::mutex> lock(FLock);
        if (FClosed)
            throw ECheckAborted();
        FQueue.push_back(Item{request, nullptr});
    }
    Wake();
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [&] { return request->Done || FClosed; });
    if (!request->Done)
        throw ECheckAborted();
    // The error is taken out under the lock, so only this thread touches the exception object
    // from here on, whichever thread lets go of the request last.
    std::exception_ptr error = std::exchange(request->Error, nullptr);
    lock.unlock();
    if (error)
        std::rethrow_exception(error);
}

void TCheckerContext::AttachSocket(TCheckerThread* Worker, int Socket) {
    std::lock_guard<std::mutex> guard(FLock);
    FSockets[Worker] = Socket;
    if (FClosed || Worker->Cancelled())
        ::shutdown(Socket, SHUT_RDWR);
}

void TCheckerContext::DetachSocket(TCheckerThread* Worker) {
    std::lock_guard<std::mutex> guard(FLock);
    FSockets.erase(Worker);
}

void TCheckerContext::Ended(TCheckerThread* Worker) {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FQueue.push_back(Item{nullptr, Worker});
        FEnded.insert(Worker);
        FChanged.notify_all();
    }
    Wake();
}

void TCheckerContext::Release(TCheckerThread* Worker) {
    for (auto it = FThreads.begin(); it != FThreads.end(); ++it) {
        if (*it == Worker) {
            FThreads.erase(it);
            Forget(Worker);
            delete Worker;
            return;
        }
    }
}

void TCheckerContext::Drain() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(FEventFd, &count, sizeof count);
    // One item at a time: a handler may run a nested event loop that drains the rest.
    for (;;) {
        Item item;
        bool closed = false;
        {
            std::lock_guard<std::mutex> guard(FLock);
            if (FQueue.empty())
                return;
            item = std::move(FQueue.front());
            FQueue.pop_front();
            closed = FClosed;
        }
        if (item.Log) {
            std::exception_ptr error;
            if (!closed) {
                try {
                    if (OnLog)
                        OnLog(item.Log->Text);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            std::lock_guard<std::mutex> guard(FLock);
            item.Log->Done = !closed;
            item.Log->Error = error;
            FChanged.notify_all();
        } else if (item.Ended != nullptr) {
            if (!closed && OnTerminated)
                OnTerminated(item.Ended);
            Release(item.Ended);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// TCheckerThread

TCheckerThread::TCheckerThread(TCheckerContext* Context, std::function<ms::TmsMailbox()> Mailbox,
                               std::string Prefix, std::shared_ptr<TNewMailTracker> NewMail)
    : FContext(Context), FMailbox(std::move(Mailbox)), FPrefix(std::move(Prefix)),
      FTracker(std::move(NewMail)) {}

TCheckerThread::~TCheckerThread() {
    Join();
}

void TCheckerThread::Start() {
    FThread = std::thread([this] { Run(); });
}

void TCheckerThread::Join() {
    if (FThread.joinable())
        FThread.join();
}

void TCheckerThread::Run() {
    Execute();
    FContext->Ended(this);
}

void TCheckerThread::ReportStatus(const std::string& Text) {
    if (Cancelled())
        throw ECheckAborted();
    FStatusText = Text;
    FContext->ReportStatus(FPrefix.empty() ? FStatusText : FPrefix + FStatusText);
}

void TCheckerThread::Execute() {
    std::string message;
    try {
        CheckMail();
        return;
    } catch (const ECheckAborted&) {
        return;
    } catch (const ESignInExpired& e) {
        // Told once; the later checks of the mailbox fail without a word until the user signs
        // in again, and the tip keeps saying why.
        FFailureAdvice = FailureHint(std::current_exception(), FChecked);
        if (Cancelled())
            return;
        FFailureText = e.Message();
        if (e.FirstTime()) {
            try {
                ReportStatus(e.Message());
            } catch (...) {
                // As for the error line below.
            }
        }
        return;
    } catch (const ms::Exception& e) {
        message = e.Message();
        FOutcome.store(TBackOff::OutcomeOf(std::current_exception()));
        FFailureAdvice = FailureHint(std::current_exception(), FChecked);
    } catch (const std::exception& e) {
        message = e.what();
        FOutcome.store(TBackOff::OutcomeOf(std::current_exception()));
    }
    if (Cancelled())
        return;
    FFailureText = ms::EscapeControls(message);
    try {
        ReportStatus("Error checking mail: " + message);
    } catch (...) {
        // The report itself failed (the log file still cannot be written, or the program is
        // ending): the line is in the view already, and the check ends normally.
    }
}

void TCheckerThread::CheckMail() {
    // Read once: the password may come from the keyring. Overwritten when the check ends.
    ms::TmsMailbox mailbox = FMailbox ? FMailbox() : FContext->ReadMailbox();
    try {
        CheckMailbox(mailbox);
    } catch (const ms::EmsTokenRefused&) {
        // The provider may have ended the token before its time: one more login with a new one.
        if (mailbox.Authentication != ms::TmsAuthentication::OAuth2 || FCheckResult.load() != -1)
            throw;
        OAuthSessions().Refused(mailbox.AccessToken);
        mailbox = FMailbox ? FMailbox() : FContext->ReadMailbox();
        CheckMailbox(mailbox);
    }
}

void TCheckerThread::CheckMailbox(ms::TmsMailbox& Mailbox) {
    ms::TmsMailCheck check;
    check.OnReport = [this](const std::string& Line) { ReportStatus(Line); };
    // The connection is known to the context while it is open, so that the end of the program
    // can shut it; it is forgotten before the client closes it and its number can be reused.
    check.OnClient = [this](ms::TmsClientSocket& Client) {
        // Replies are received in blocks; what each read returns is the same.
        Client.SetReadAhead(true);
        Client.OnConnected = [this, &Client](QObject*) {
            FContext->AttachSocket(this, Client.Socket());
        };
    };
    check.OnRelease = [this](ms::TmsClientSocket&) { FContext->DetachSocket(this); };
    check.OnCounted = [this](std::int32_t Count) { FCheckResult.store(Count); };
    if (std::shared_ptr<TNewMailTracker> tracker = FTracker ? FTracker : FContext->NewMail()) {
        check.OnTransaction = [this, tracker](ms::TmsPOPClient& Client) {
            tracker->Track(
                Client, [this](const std::string& Line) { ReportStatus(Line); }, FNewMail);
        };
        check.OnIMAPTransaction = [this, tracker](ms::TmsIMAPClient& Client) {
            FFolderMessages.store(Client.MessageCount());
            tracker->Track(
                Client, [this](const std::string& Line) { ReportStatus(Line); }, FNewMail);
        };
    } else {
        check.OnIMAPTransaction = [this](ms::TmsIMAPClient& Client) {
            FFolderMessages.store(Client.MessageCount());
        };
    }
    TWipeOnExit wipe(Mailbox.Password);
    // Everything but the password, which is never copied.
    FChecked.Server = Mailbox.Server;
    FChecked.UserName = Mailbox.UserName;
    FChecked.Security = Mailbox.Security;
    FChecked.Protocol = Mailbox.Protocol;
    FChecked.Folder = Mailbox.Folder;
    FChecked.TrustedCertificate = Mailbox.TrustedCertificate;
    FChecked.Authentication = Mailbox.Authentication;
    FUnread.store(Mailbox.Protocol == ms::TmsMailProtocol::Imap);
    FSettingsRead.store(true);
    check.Execute(Mailbox);
}
