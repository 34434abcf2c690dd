#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace ms {
class TmsRegIniFile;
}

// Which mailbox a password belongs to: its settings group, server and user, and the name a person
// sees in the keyring's own tool.
struct TMailboxId {
    std::string Group;
    std::string Server;
    std::string User;
    std::string Name;
    // What the item holds: the password, or the refresh token of the provider's sign-in (an
    // item of its own, beside the password's).
    enum class TSecret { Password, RefreshToken };
    TSecret Secret = TSecret::Password;

    bool SameKey(const TMailboxId& Other) const {
        return Group == Other.Group && Server == Other.Server && User == Other.User &&
               Secret == Other.Secret;
    }
};

// What a keyring answered.
struct TKeyringAnswer {
    enum TKind { Done, NotFound, Failed };
    TKind Kind = Failed;
    std::string Why; // for Failed: why, never holding the secret
    // For Failed: no keyring answered at all (no bus, no service on it, no answer in time), so
    // nothing can be kept there; else the keyring itself refused.
    bool NoKeyring = false;
};

// The desktop's keyring as the store sees it. Every call but Reachable is made on the store's own
// thread only, one at a time, and ends by itself within a bound of the back-end's choosing.
class TKeyringBackend {
public:
    virtual ~TKeyringBackend() = default;
    // Whether there is a bus to ask at all; answers at once, without any I/O.
    virtual bool Reachable() const = 0;
    virtual TKeyringAnswer Lookup(const TMailboxId& Id, std::string& Secret) = 0;
    virtual TKeyringAnswer Store(const TMailboxId& Id, const std::string& Label,
                                 const std::string& Secret) = 0;
    // Removing an item that is not there is Done.
    virtual TKeyringAnswer Clear(const TMailboxId& Id) = 0;
    // Any thread: the call under way and every later one fail at once.
    virtual void Abort() = 0;
};

// The passwords of the mailboxes: in the keyring when one answers, otherwise scrambled in the
// settings file as the "Password" value of the mailbox's group.
//
// The file's value, while there is one, is the current password: it is written only when the
// keyring could not take a password, and removed once the keyring holds the same text. So a read
// never needs the keyring while the file has a value, and nothing is lost when the keyring goes.
//
// Keyring calls run on a thread of the store's own, in the order they were asked for, so the
// calling thread never waits for the keyring except in Read, and there at most ReadBound. Without
// a bus everything happens on the calling thread, exactly as the settings file alone would.
class TPasswordStore {
public:
    TPasswordStore(std::unique_ptr<TKeyringBackend> Keyring, ms::TmsRegIniFile& File);
    // Aborts the keyring, then finishes what is queued (writes reach the file) and ends the thread.
    ~TPasswordStore();
    TPasswordStore(const TPasswordStore&) = delete;
    TPasswordStore& operator=(const TPasswordStore&) = delete;

    // The label of a mailbox's item in the keyring.
    static std::string Label(const TMailboxId& Id) {
        return "Postwatch: " + Id.Name +
               (Id.Secret == TMailboxId::TSecret::RefreshToken ? " (sign-in)" : "");
    }

    // The password, empty when none is stored. Waits for the keyring at most ReadBound; a keyring
    // that has not answered by then counts as absent, and later reads do not wait for it again
    // until it has answered a call. A damaged file value raises "Invalid Character" as before.
    std::string Read(const TMailboxId& Id);
    // For the user interface: the file's password at once when it has one or no keyring can be
    // asked (Ready true); else Ready false, and Done is called later on the store's thread with
    // what the keyring holds (Answered false when it failed or did not answer in time).
    struct TAsyncRead {
        bool Ready = false;
        std::string Password;
    };
    TAsyncRead ReadNoWait(const TMailboxId& Id,
                          std::function<void(bool Answered, const std::string& Password)> Done);
    // Raises "String too long" beyond 72 characters (a password; a token has no limit), before
    // anything is written.
    void Write(const TMailboxId& Id, const std::string& Plain);
    // The mailbox's server, user or name changed: its secret follows.
    void Rename(const TMailboxId& From, const TMailboxId& To);
    // The mailbox is gone: so is its secret, from the keyring and the file.
    void Remove(const TMailboxId& Id);
    // A password found in the file goes to the keyring: written, read back, and only then removed
    // from the file.
    void MoveToKeyring(const TMailboxId& Id);
    // Whether the file holds a password value for the group (no keyring asked).
    bool InFile(const std::string& Group) const;
    // Whether a keyring may be asked at all (no I/O).
    bool KeyringReachable() const { return FKeyring->Reachable(); }

    // Log lines about where passwords are kept, never with a password, at most one a run for
    // each mailbox: called on the thread that made the call, or on the store's own thread.
    void SetLog(std::function<void(const std::string& Text)> Log);
    // Waits until everything queued so far has run, at most Bound; true when it has.
    bool Flush(std::chrono::milliseconds Bound);

    std::chrono::milliseconds ReadBound{4000};

private:
    void Post(std::function<void()> Job);
    void Run();
    void Log(const std::string& Text);
    bool Once(bool& Logged); // true the first time only
    // True the first time a line about the mailbox is to be logged in this run.
    bool FirstWord(const TMailboxId& Id);
    void KeptInFile(const TMailboxId& Id, const std::string& Why);
    // What the keyring answered, noted: an answer of any kind ends the read's time-out.
    TKeyringAnswer Noted(TKeyringAnswer Answer);
    // Stores and reads back; Done only when the keyring gives the same text back.
    TKeyringAnswer StoreVerified(const TMailboxId& Id, const std::string& Plain);
    bool InFile(const TMailboxId& Id) const;
    std::string FileRead(const TMailboxId& Id) const; // the unscrambled value, or empty
    void FileWrite(const TMailboxId& Id, const std::string& Scrambled);
    void FileRemove(const TMailboxId& Id);
    // With ForCheck false (the dialogs) a keyring that is not there is not worth a line.
    std::string KeyringRead(const TMailboxId& Id, bool* Failed = nullptr, bool ForCheck = true);
    void KeyringWrite(const TMailboxId& Id, const std::string& Plain, const std::string& Scrambled);

    std::unique_ptr<TKeyringBackend> FKeyring;
    ms::TmsRegIniFile& FFile;

    std::recursive_mutex FLogCall;
    std::mutex FLogLock;
    std::function<void(const std::string&)> FLog;
    bool FLoggedSlow = false;
    std::set<std::string> FTold; // the groups of the mailboxes a line was logged about

    std::mutex FLock;
    std::condition_variable FChanged;
    std::deque<std::function<void()>> FJobs;
    bool FStopping = false;
    bool FRunning = false;  // a job is under way
    bool FNoAnswer = false; // a read ran out of time, and the keyring has not answered since
    bool FProbing = false;  // a lookup is queued to learn whether it answers again
    std::thread FThread;    // started with the first job
};

// Overwrites a string's bytes before it is released.
void WipeString(std::string& Text) noexcept;

// Wipes a password when it goes out of scope.
class TWipeOnExit {
public:
    explicit TWipeOnExit(std::string& Text) : FText(Text) {}
    ~TWipeOnExit() { WipeString(FText); }
    TWipeOnExit(const TWipeOnExit&) = delete;
    TWipeOnExit& operator=(const TWipeOnExit&) = delete;

private:
    std::string& FText;
};
