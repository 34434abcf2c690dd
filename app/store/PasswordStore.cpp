#include "store/PasswordStore.h"

#include "store/EncDec.h"

#include "core/msexcept.h"
#include "sys/msregini.h"

#include <cstring>
#include <exception>
#include <utility>

namespace {
constexpr const char* PasswordValue = "Password";
constexpr const char* RefreshTokenValue = "OAuth Refresh Token";

// The settings file's value that holds the secret while the keyring cannot.
const char* ValueName(const TMailboxId& Id) {
    return Id.Secret == TMailboxId::TSecret::RefreshToken ? RefreshTokenValue : PasswordValue;
}

// What the log lines call the secret.
std::string SecretOf(const TMailboxId& Id) {
    return (Id.Secret == TMailboxId::TSecret::RefreshToken ? "Sign-in token of " : "Password of ") +
           Id.Name;
}

// Tokens are longer than any password: scrambled with the key repeated, no length limit.
std::string Scramble(const TMailboxId& Id, const std::string& Plain) {
    return Id.Secret == TMailboxId::TSecret::RefreshToken ? EncDec::ScrambleToken(Plain)
                                                          : EncDec::ScramblePassword(Plain);
}
} // namespace

void WipeString(std::string& Text) noexcept {
    // Every byte the buffer holds, also those past the end of the text.
    Text.resize(Text.capacity());
    volatile char* p = Text.data();
    for (std::size_t i = 0; i < Text.size(); ++i)
        p[i] = 0;
    Text.clear();
}

TPasswordStore::TPasswordStore(std::unique_ptr<TKeyringBackend> Keyring, ms::TmsRegIniFile& File)
    : FKeyring(std::move(Keyring)), FFile(File) {}

TPasswordStore::~TPasswordStore() {
    {
        std::lock_guard<std::mutex> guard(FLock);
        FStopping = true;
    }
    // What is still queued then falls back to the file at once, so no write is lost.
    FKeyring->Abort();
    FChanged.notify_all();
    if (FThread.joinable())
        FThread.join();
}

void TPasswordStore::SetLog(std::function<void(const std::string&)> Log) {
    // Waits for a line under way, so the old sink is never called once this returns.
    std::lock_guard<std::recursive_mutex> call(FLogCall);
    std::lock_guard<std::mutex> guard(FLogLock);
    FLog = std::move(Log);
}

void TPasswordStore::Log(const std::string& Text) {
    // Recursive: the sink may show an error box, and its events may log or replace the sink.
    std::lock_guard<std::recursive_mutex> call(FLogCall);
    std::function<void(const std::string&)> log;
    {
        std::lock_guard<std::mutex> guard(FLogLock);
        log = FLog;
    }
    if (log)
        log(Text);
}

bool TPasswordStore::Once(bool& Logged) {
    std::lock_guard<std::mutex> guard(FLogLock);
    return !std::exchange(Logged, true);
}

bool TPasswordStore::FirstWord(const TMailboxId& Id) {
    std::lock_guard<std::mutex> guard(FLogLock);
    return FTold.insert(Id.Group + ValueName(Id)).second;
}

void TPasswordStore::KeptInFile(const TMailboxId& Id, const std::string& Why) {
    if (!FirstWord(Id))
        return;
    Log(SecretOf(Id) + " is kept in the settings file: " + Why);
}

TKeyringAnswer TPasswordStore::Noted(TKeyringAnswer Answer) {
    if (Answer.Kind != TKeyringAnswer::Failed || !Answer.NoKeyring) {
        std::lock_guard<std::mutex> guard(FLock);
        FNoAnswer = false;
    }
    return Answer;
}

void TPasswordStore::Post(std::function<void()> Job) {
    std::lock_guard<std::mutex> guard(FLock);
    FJobs.push_back(std::move(Job));
    if (!FThread.joinable())
        FThread = std::thread([this] { Run(); });
    FChanged.notify_all();
}

void TPasswordStore::Run() {
    std::unique_lock<std::mutex> lock(FLock);
    for (;;) {
        FChanged.wait(lock, [this] { return FStopping || !FJobs.empty(); });
        if (FJobs.empty())
            return;
        std::function<void()> job = std::move(FJobs.front());
        FJobs.pop_front();
        FRunning = true;
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            Log(std::string("Password store: ") + e.what());
        } catch (...) {
            Log("Password store: unknown error");
        }
        job = nullptr; // its captured copies go before the next job starts
        lock.lock();
        FRunning = false;
        FChanged.notify_all();
    }
}

bool TPasswordStore::Flush(std::chrono::milliseconds Bound) {
    std::unique_lock<std::mutex> lock(FLock);
    return FChanged.wait_for(lock, Bound, [this] { return FJobs.empty() && !FRunning; });
}

// ---- The settings file ---------------------------------------------------------------------

bool TPasswordStore::InFile(const std::string& Group) const {
    TMailboxId id;
    id.Group = Group;
    return InFile(id);
}

bool TPasswordStore::InFile(const TMailboxId& Id) const {
    // A value that is there but empty is an empty password set while no keyring answered.
    static const std::string absent("\x01");
    return FFile.ReadString(Id.Group, ValueName(Id), absent) != absent;
}

std::string TPasswordStore::FileRead(const TMailboxId& Id) const {
    const std::string scrambled = FFile.ReadString(Id.Group, ValueName(Id), "");
    return Id.Secret == TMailboxId::TSecret::RefreshToken ? EncDec::UnscrambleToken(scrambled)
                                                          : EncDec::UnscramblePassword(scrambled);
}

void TPasswordStore::FileWrite(const TMailboxId& Id, const std::string& Scrambled) {
    FFile.WriteString(Id.Group, ValueName(Id), Scrambled);
}

void TPasswordStore::FileRemove(const TMailboxId& Id) {
    FFile.DeleteValue(Id.Group, ValueName(Id));
}

// ---- On the store's thread -----------------------------------------------------------------

TKeyringAnswer TPasswordStore::StoreVerified(const TMailboxId& Id, const std::string& Plain) {
    TKeyringAnswer answer = Noted(FKeyring->Store(Id, Label(Id), Plain));
    if (answer.Kind != TKeyringAnswer::Done)
        return answer;
    std::string back;
    TWipeOnExit wipe(back);
    answer = Noted(FKeyring->Lookup(Id, back));
    if (answer.Kind == TKeyringAnswer::NotFound)
        return {TKeyringAnswer::Failed, "the keyring did not give it back"};
    if (answer.Kind == TKeyringAnswer::Done && back != Plain)
        return {TKeyringAnswer::Failed, "the keyring gave back another text"};
    return answer;
}

std::string TPasswordStore::KeyringRead(const TMailboxId& Id, bool* Failed, bool ForCheck) {
    if (InFile(Id))
        return FileRead(Id);
    std::string secret;
    const TKeyringAnswer answer = Noted(FKeyring->Lookup(Id, secret));
    if (Failed != nullptr)
        *Failed = answer.Kind == TKeyringAnswer::Failed;
    if (answer.Kind == TKeyringAnswer::Failed) {
        WipeString(secret);
        // Where no keyring is there, a mailbox being set up in a dialog has nothing in it yet:
        // where its password goes is told when it is written.
        if ((ForCheck || !answer.NoKeyring) && FirstWord(Id))
            Log(SecretOf(Id) + " could not be read from the keyring: " + answer.Why);
    }
    return secret;
}

void TPasswordStore::KeyringWrite(const TMailboxId& Id, const std::string& Plain,
                                  const std::string& Scrambled) {
    const TKeyringAnswer answer =
        Plain.empty() ? Noted(FKeyring->Clear(Id)) : StoreVerified(Id, Plain);
    if (answer.Kind == TKeyringAnswer::Done) {
        FileRemove(Id);
        return;
    }
    FileWrite(Id, Scrambled);
    if (!Plain.empty())
        KeptInFile(Id, answer.Why);
}

// ---- The calls -----------------------------------------------------------------------------

std::string TPasswordStore::Read(const TMailboxId& Id) {
    if (!FKeyring->Reachable()) {
        std::string plain = FileRead(Id);
        if (!plain.empty())
            KeptInFile(Id, "no session bus");
        return plain;
    }
    {
        // After a read ran out of time, none waits again until the keyring has answered; one
        // lookup at a time is queued to learn when it does.
        std::unique_lock<std::mutex> lock(FLock);
        if (FNoAnswer) {
            const bool probe = !FProbing && !InFile(Id);
            FProbing = FProbing || probe;
            lock.unlock();
            if (probe)
                Post([this, Id] {
                    std::string secret;
                    TWipeOnExit wipe(secret);
                    Noted(FKeyring->Lookup(Id, secret));
                    std::lock_guard<std::mutex> guard(FLock);
                    FProbing = false;
                });
            return FileRead(Id);
        }
    }
    struct TState {
        std::mutex Lock;
        std::condition_variable Changed;
        bool Done = false;
        bool Abandoned = false;
        std::string Value;
        std::exception_ptr Error;
        ~TState() { WipeString(Value); }
    };
    auto state = std::make_shared<TState>();
    // Queued behind what was asked before, so a password just written is what comes back.
    Post([this, Id, state] {
        {
            std::lock_guard<std::mutex> guard(state->Lock);
            if (state->Abandoned)
                return;
        }
        std::string value;
        std::exception_ptr error;
        try {
            value = KeyringRead(Id);
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> guard(state->Lock);
        state->Value.swap(value);
        WipeString(value);
        state->Error = error;
        state->Done = true;
        state->Changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->Lock);
    if (!state->Changed.wait_for(lock, ReadBound, [&] { return state->Done; })) {
        state->Abandoned = true;
        lock.unlock();
        {
            std::lock_guard<std::mutex> guard(FLock);
            FNoAnswer = true;
        }
        // The file's value, when there is one, is what the check uses: that is the line then.
        if (InFile(Id) && !FFile.ReadString(Id.Group, ValueName(Id), "").empty())
            KeptInFile(Id, "the keyring did not answer in time");
        else if (FirstWord(Id) && Once(FLoggedSlow))
            Log("The keyring did not answer in time; the check goes on without it");
        return FileRead(Id);
    }
    if (state->Error)
        std::rethrow_exception(state->Error);
    std::string out;
    out.swap(state->Value);
    return out;
}

TPasswordStore::TAsyncRead
TPasswordStore::ReadNoWait(const TMailboxId& Id,
                           std::function<void(bool Found, const std::string& Password)> Done) {
    if (!FKeyring->Reachable() || InFile(Id))
        return {true, FileRead(Id)};
    Post([this, Id, Done = std::move(Done)] {
        std::string secret;
        TWipeOnExit wipe(secret);
        bool failed = false;
        try {
            secret = KeyringRead(Id, &failed, false);
        } catch (...) {
            failed = true;
        }
        Done(!failed, secret);
    });
    return {};
}

void TPasswordStore::Write(const TMailboxId& Id, const std::string& Plain) {
    // Scrambled first: a refused password writes nothing, wherever it would have gone.
    std::string scrambled = Scramble(Id, Plain);
    if (!FKeyring->Reachable()) {
        FileWrite(Id, scrambled);
        if (!Plain.empty())
            KeptInFile(Id, "no session bus");
        return;
    }
    Post([this, Id, plain = Plain, scrambled = std::move(scrambled)]() mutable {
        TWipeOnExit wipe(plain);
        KeyringWrite(Id, plain, scrambled);
    });
}

void TPasswordStore::Rename(const TMailboxId& From, const TMailboxId& To) {
    if ((From.SameKey(To) && From.Name == To.Name) || !FKeyring->Reachable())
        return;
    Post([this, From, To] {
        std::string secret;
        TWipeOnExit wipe(secret);
        const TKeyringAnswer found = Noted(FKeyring->Lookup(From, secret));
        if (found.Kind != TKeyringAnswer::Done) {
            // Left under the old attributes, found again once the keyring answers. Nothing to
            // say while the file holds the password (that is the current one), nor where no
            // keyring is there to hold one.
            if (found.Kind == TKeyringAnswer::Failed && !found.NoKeyring && !InFile(To) &&
                FirstWord(To))
                Log(SecretOf(To) + " could not be moved in the keyring: " + found.Why);
            return;
        }
        const TKeyringAnswer stored = StoreVerified(To, secret);
        if (stored.Kind != TKeyringAnswer::Done) {
            // The old item is the only copy: it goes to the file before it is removed.
            if (!InFile(To))
                FileWrite(To, Scramble(To, secret));
            KeptInFile(To, stored.Why);
        }
        if (!From.SameKey(To))
            Noted(FKeyring->Clear(From));
    });
}

void TPasswordStore::Remove(const TMailboxId& Id) {
    FileRemove(Id);
    if (FKeyring->Reachable())
        Post([this, Id] { Noted(FKeyring->Clear(Id)); });
}

void TPasswordStore::MoveToKeyring(const TMailboxId& Id) {
    if (!FKeyring->Reachable()) {
        if (InFile(Id) && !FFile.ReadString(Id.Group, ValueName(Id), "").empty())
            KeptInFile(Id, "no session bus");
        return;
    }
    Post([this, Id] {
        const std::string scrambled = FFile.ReadString(Id.Group, ValueName(Id), "");
        if (scrambled.empty())
            return;
        std::string plain;
        TWipeOnExit wipe(plain);
        try {
            plain = FileRead(Id);
        } catch (const ms::Exception& e) {
            KeptInFile(Id, e.Message());
            return;
        }
        const TKeyringAnswer answer = StoreVerified(Id, plain);
        if (answer.Kind != TKeyringAnswer::Done) {
            KeptInFile(Id, answer.Why);
            return;
        }
        // Only the value that was moved is removed; a newer one stays.
        if (FFile.ReadString(Id.Group, ValueName(Id), "") == scrambled)
            FileRemove(Id);
        Log(SecretOf(Id) + " moved to the keyring");
    });
}
