#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

// Single instance per user session.
//
// The running instance publishes a 32-bit value (its process id) in the shared-memory block
// InstanceBlockName(); the value names its local endpoint, a Unix-domain socket in the user's
// runtime folder. A second start connects there, asks the instance to show its window, waits for
// the answer and ends with exit code 0. A value left by a killed instance names an endpoint nobody
// listens on: the new start then runs normally.
namespace SingleInstance {

// "/mspostwatch-<uid>", with a tag of the runtime folder when it is not the usual
// /run/user/<uid>: an endpoint can only be reached from the same runtime folder anyway.
std::string InstanceBlockName();
// The user's runtime folder, or a private folder in the temp folder when XDG_RUNTIME_DIR is unset;
// raises when that folder is not the user's own.
std::string EndpointFolder();
std::string EndpointPath(std::uint32_t Value);

// The value published in the block Name, 0 when none.
std::uint32_t FindInstanceWindow(const std::string& Name);
// Asks the instance behind Value to show its window. False when nobody answers the endpoint (a
// stale value); true once the request was delivered, even when the answer is late.
bool HandOver(std::uint32_t Value, int TimeoutMs = 5000);
// Hands over to a running instance and ends the process with exit code 0, or returns.
void CheckSingleInstance();

} // namespace SingleInstance

// The running instance's endpoint; OnShow runs on the main thread for every request.
class TInstanceEndpoint {
public:
    explicit TInstanceEndpoint(std::uint32_t Value);
    ~TInstanceEndpoint();
    TInstanceEndpoint(const TInstanceEndpoint&) = delete;
    TInstanceEndpoint& operator=(const TInstanceEndpoint&) = delete;

    std::function<void()> OnShow;
    const std::string& Path() const noexcept { return FPath; }

private:
    void Accept();

    std::string FPath;
    int FSocket = -1;
    std::unique_ptr<QSocketNotifier> FNotifier;
};
