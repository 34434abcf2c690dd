#include "CheckerThrd.h"

#include "ServerCheckRegistry.h"
#include "pop/mspop.h"

#include <QSocketNotifier>

#include <cerrno>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

// ---------------------------------------------------------------------------------------------
// TCheckerContext

TCheckerContext::TCheckerContext(std::shared_ptr<TServerRegistry> Registry)
    : FRegistry(std::move(Registry)) {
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

TCheckerThread* TCheckerContext::Launch() {
    auto worker = std::make_unique<TCheckerThread>(this);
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
    if (FClosed)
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

TCheckerThread::TCheckerThread(TCheckerContext* Context) : FContext(Context) {}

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
    FStatusText = Text;
    FContext->ReportStatus(FStatusText);
}

void TCheckerThread::Execute() {
    std::string message;
    try {
        CheckMail();
        return;
    } catch (const ECheckAborted&) {
        return;
    } catch (const ms::Exception& e) {
        message = e.Message();
    } catch (const std::exception& e) {
        message = e.what();
    }
    try {
        ReportStatus("Error checking mail: " + message);
    } catch (...) {
        // The report itself failed (the log file still cannot be written, or the program is
        // ending): the line is in the view already, and the check ends normally.
    }
}

namespace {

// Keeps the worker's connection known to the context while it is open, so that the end of the
// program can shut it.
class SocketRegistration {
public:
    SocketRegistration(TCheckerContext& Context, TCheckerThread* Worker)
        : FContext(Context), FWorker(Worker) {}
    ~SocketRegistration() { FContext.DetachSocket(FWorker); }
    SocketRegistration(const SocketRegistration&) = delete;
    SocketRegistration& operator=(const SocketRegistration&) = delete;

private:
    TCheckerContext& FContext;
    TCheckerThread* FWorker;
};

// An unknown value fails the check rather than fall back to plain text.
ms::TmsSecurity SecurityOf(std::int32_t Value) {
    switch (Value) {
    case TServerRegistry::SecurityNone:
        return ms::TmsSecurity::None;
    case TServerRegistry::SecuritySslTls:
        return ms::TmsSecurity::SslTls;
    case TServerRegistry::SecurityStartTls:
        return ms::TmsSecurity::StartTls;
    default:
        throw ms::Exception("Connection security setting is not valid");
    }
}

} // namespace

void TCheckerThread::CheckMail() {
    TServerRegistry& registry = *FContext->Registry();
    if (registry.Server().empty())
        throw ms::Exception("Server is not specified");
    if (registry.UserName().empty())
        throw ms::Exception("User name is not specified");
    // Read once: it may come from the keyring. Overwritten when the check ends.
    std::string password = registry.Password();
    TWipeOnExit wipe(password);
    if (password.empty())
        throw ms::Exception("Password is not specified");

    // No owner: the window lives on another thread. The client is released on every path.
    ms::TmsPOPClient client(nullptr);
    SocketRegistration registration(*FContext, this);
    client.OnConnected = [this, &client](QObject*) {
        FContext->AttachSocket(this, client.Socket());
    };
    client.SetBlocking(true);
    // Before the host: the choice moves the default port (995 for TLS from the first byte).
    client.SetSecurity(SecurityOf(registry.Security()));
    client.SetHost(ms::ShortString(registry.Server()));
    client.SetUserName(ms::ShortString(registry.UserName()));
    client.SetPassword(ms::ShortString(password));
    ReportStatus("Logging in to " + client.Host().str());
    client.Login();

    std::exception_ptr error;
    try {
        FCheckResult.store(client.MessageCount());
        ReportStatus(std::to_string(client.MessageCount()) + " messages waiting");
    } catch (...) {
        error = std::current_exception();
    }
    // The final steps run on every path after a successful login; an error of theirs replaces
    // the one being handled.
    ReportStatus("Logging out");
    client.Logout();
    ReportStatus("Disconnected");
    if (error)
        std::rethrow_exception(error);
}
