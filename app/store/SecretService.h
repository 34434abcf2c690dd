#pragma once

#include "store/PasswordStore.h"

#include <chrono>
#include <mutex>

struct _GCancellable;
struct _GMainContext;
struct _GAsyncResult;

// The desktop's keyring through the Secret Service on the session bus (libsecret), with a schema
// of the program's own: items carry "application" = "Postwatch", "mailbox" (the settings group),
// "server" and "user", and the label "Postwatch: NAME".
//
// Each call is asynchronous underneath and run to its end on the calling thread's own main
// context, cancelled once it has taken CallBound, so a keyring that never answers cannot hold
// the store's thread. With no session bus at all (DBUS_SESSION_BUS_ADDRESS unset without a
// $XDG_RUNTIME_DIR/bus socket, or "disabled:") nothing is asked, so no bus is ever started.
class TSecretServiceKeyring : public TKeyringBackend {
public:
    static constexpr const char* SchemaName = "com.kestrava.Postwatch.Password";
    static constexpr const char* TokenSchemaName = "com.kestrava.Postwatch.RefreshToken";
    static constexpr const char* Application = "Postwatch";

    explicit TSecretServiceKeyring(std::chrono::milliseconds CallBound = std::chrono::seconds(20));
    ~TSecretServiceKeyring() override;

    bool Reachable() const override { return FReachable; }
    TKeyringAnswer Lookup(const TMailboxId& Id, std::string& Secret) override;
    TKeyringAnswer Store(const TMailboxId& Id, const std::string& Label,
                         const std::string& Secret) override;
    TKeyringAnswer Clear(const TMailboxId& Id) override;
    void Abort() override;

    // Whether the environment names a session bus; read once, at construction.
    static bool SessionBusNamed();

private:
    // Whether the bus has the service or can start it; asked before every call, so a bus without
    // it is told apart at once and the library's own error path is never taken.
    TKeyringAnswer ServicePresent();
    template <class Begin> _GAsyncResult* RunCall(const Begin& Start, std::string& Why);

    bool FReachable;
    std::chrono::milliseconds FCallBound;
    std::mutex FLock;
    _GCancellable* FCurrent = nullptr;
    bool FAborted = false;
    _GMainContext* FContext = nullptr; // the store's thread only
    bool FTimedOut = false;            // the last call ran out of time (the store's thread only)
};
