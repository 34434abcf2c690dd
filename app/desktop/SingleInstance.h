#pragma once

#include <QObject>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
class TInstanceEndpoint;

namespace ms {
class TSharedMemory;
}

// Single instance per user session.
//
// The running instance publishes a 32-bit value (its process id) in the block InstanceBlockName();
// the value names its local endpoint, a Unix-domain socket beside the block. A second start
// connects there, hands over its request (show the window, check now, or quit), waits for the
// answer and ends with exit code 0. A value left by a killed instance names an endpoint nobody
// listens on: the new start then runs normally.
//
// Block and endpoints live only where no other user can create anything: the runtime folder, or
// a 0700 folder of this user's in the cache folder. Nothing found in a place another user could
// have prepared is trusted, and no such place ever stops the start.
namespace SingleInstance {

// Status asks for the state as text, StatusJson as one JSON line; FollowJson keeps the
// connection and gets a JSON line at once and after every change, until the instance ends.
enum class TRequest { Show, CheckNow, Quit, Status, StatusJson, FollowJson };

// XDG_RUNTIME_DIR when it is this user's and nobody else may write to it; otherwise
// FallbackFolder(), created at 0700 when missing and used only when it is this user's own 0700
// folder and no link. Raises EOSError naming the paths when neither will do.
std::string StateFolder();
// The folder used without a runtime folder: "<CacheHome>/Kestrava/Postwatch/run", with
// "<Home>/.cache" where CacheHome is not an absolute path. Where that leaves no room for an
// endpoint's socket name, "<Home>/.mspostwatch-<digest of that path>"; empty when neither fits.
// Never a shared folder such as /tmp, where another user could take the name first.
std::string FallbackFolder(const std::string& CacheHome, const std::string& Home);
// The block in StateFolder(): "<folder>/mspostwatch".
std::string InstanceBlockName();
std::string EndpointPath(std::uint32_t Value);

// Opens the block Name; a block there that is not this user's own private file is removed first
// (its folder is ours, so only we or root could have left it).
std::unique_ptr<ms::TSharedMemory> OpenBlock(const std::string& Name);
// The value published in the block Name, 0 when none.
std::uint32_t FindInstanceWindow(const std::string& Name);
// Hands Request to the instance behind Value. False when nobody answers the endpoint (a stale
// value); true once the request was delivered, even when the answer is late. A quit request is
// answered when the instance has withdrawn its block.
bool HandOver(std::uint32_t Value, TRequest Request = TRequest::Show, int TimeoutMs = 5000);
// What asking the running instance for its status came to.
enum class TStatusAnswer { Printed, NoInstance, NoAnswer };
// Asks the running instance for its status (Request is one of the three status requests) and
// writes the answer to OutFd as it comes: at once for a single answer (waiting at most
// TimeoutMs for it), line by line until the instance ends for FollowJson.
TStatusAnswer PrintStatus(TRequest Request, int OutFd = 1, int TimeoutMs = 5000);
// Hands over to a running instance and ends the process with exit code 0, or returns. Without a
// safe folder for the state it returns as well: the start goes on without a hand-over.
void CheckSingleInstance(TRequest Request = TRequest::Show);

// Opens the block and the endpoint for Value and publishes Value. Never raises: where no safe
// place exists, nothing is published, Block and Endpoint stay empty, and the reason (naming the
// path) goes to standard error; the instance then simply runs without hand-over.
void Publish(std::uint32_t Value, std::unique_ptr<ms::TSharedMemory>& Block,
             std::unique_ptr<TInstanceEndpoint>& Endpoint);

} // namespace SingleInstance

// The running instance's endpoint; the handlers run on the main thread, one per request.
//
// Status answers and followers are written without ever waiting: what a reader does not take
// waits in a buffer of its own, at most FollowerBuffer bytes beside the line on its way. When a
// new line does not fit, the oldest whole lines waiting make room: a reader that does not read
// loses lines (never part of one), and one that reads again gets the newest state. At most
// MaxReaders status connections are open at once; a request beyond them is closed unanswered.
class TInstanceEndpoint {
public:
    explicit TInstanceEndpoint(std::uint32_t Value);
    // Answers the quit requests still waiting, so they learn that the instance has ended.
    ~TInstanceEndpoint();
    TInstanceEndpoint(const TInstanceEndpoint&) = delete;
    TInstanceEndpoint& operator=(const TInstanceEndpoint&) = delete;

    std::function<void()> OnShow;
    std::function<void()> OnCheckNow;
    // Must not end the instance from inside the handler: the endpoint is still in use then.
    std::function<void()> OnQuit;
    // The status as text (Json false: lines ending in "\n") or as one JSON object without the
    // line's end. Without it status requests are closed unanswered.
    std::function<std::string(bool Json)> OnStatus;
    const std::string& Path() const noexcept { return FPath; }

    static constexpr std::size_t MaxReaders = 8;
    static constexpr std::size_t FollowerBuffer = 32 * 1024;
    // The socket's own send buffer for a status connection (the kernel's default is far more).
    static constexpr int SocketBuffer = 8 * 1024;
    // Sends Line (its end included) to every follower.
    void Broadcast(const std::string& Line);
    std::size_t Followers() const;
    // The bytes waiting for the readers, all of them together.
    std::size_t Pending() const;
    // Lives as long as the endpoint: the context of connections that use it.
    QObject* Context() const noexcept { return FContext.get(); }

private:
    struct TReader;
    void Accept();
    void AnswerStatus(int Fd, SingleInstance::TRequest Request);
    void Queue(TReader& Reader, const std::string& Text);
    void Flush(TReader& Reader);
    void Drop(TReader& Reader);
    void Sweep();

    std::string FPath;
    int FSocket = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
    std::vector<int> FQuitters;
    std::vector<std::unique_ptr<TReader>> FReaders;
    std::unique_ptr<QObject> FContext = std::make_unique<QObject>();
};
