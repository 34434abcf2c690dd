#pragma once

// A keyring in memory for the program's tests, in place of the desktop's.

#include "store/PasswordStore.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace apptest {

// A keyring in memory; what it holds and how it misbehaves are shared with the test.
struct TFakeState {
    struct TItem {
        std::string Label, Secret;
    };
    using TKey = std::tuple<std::string, std::string, std::string>;
    static TKey KeyOf(const TMailboxId& Id) { return {Id.Group, Id.Server, Id.User}; }

    std::mutex Lock;
    std::condition_variable Changed;
    bool Reachable = true;
    std::string StoreFails;  // why, when writes are refused
    std::string LookupFails; // why, when reads are refused
    bool Garbles = false;    // keeps another text than it was given
    bool Forgets = false;    // keeps nothing although it says it did
    bool Hangs = false;      // no call returns until released or aborted
    bool NoService = false;  // every call fails as where no keyring is on the bus
    bool Aborted = false;
    std::map<TKey, TItem> Items;
    // The refresh tokens of the provider's sign-in, items of their own.
    std::map<TKey, TItem> Tokens;
    std::map<TKey, TItem>& ItemsOf(const TMailboxId& Id) {
        return Id.Secret == TMailboxId::TSecret::RefreshToken ? Tokens : Items;
    }

    void Release() {
        std::lock_guard<std::mutex> guard(Lock);
        Hangs = false;
        Changed.notify_all();
    }
    std::optional<TItem> Item(const std::string& Server, const std::string& User,
                              const std::string& Group = "Email") {
        std::lock_guard<std::mutex> guard(Lock);
        const auto it = Items.find({Group, Server, User});
        if (it == Items.end())
            return std::nullopt;
        return it->second;
    }
};

class TFakeKeyring : public TKeyringBackend {
public:
    explicit TFakeKeyring(std::shared_ptr<TFakeState> State) : FState(std::move(State)) {}
    bool Reachable() const override { return FState->Reachable; }
    TKeyringAnswer Lookup(const TMailboxId& Id, std::string& Secret) override {
        std::unique_lock<std::mutex> lock(FState->Lock);
        if (!Wait(lock))
            return {TKeyringAnswer::Failed, "aborted"};
        if (FState->NoService)
            return NoService();
        if (!FState->LookupFails.empty())
            return {TKeyringAnswer::Failed, FState->LookupFails};
        const auto it = FState->ItemsOf(Id).find(TFakeState::KeyOf(Id));
        if (it == FState->ItemsOf(Id).end())
            return {TKeyringAnswer::NotFound, {}};
        Secret = it->second.Secret;
        return {TKeyringAnswer::Done, {}};
    }
    TKeyringAnswer Store(const TMailboxId& Id, const std::string& Label,
                         const std::string& Secret) override {
        std::unique_lock<std::mutex> lock(FState->Lock);
        if (!Wait(lock))
            return {TKeyringAnswer::Failed, "aborted"};
        if (FState->NoService)
            return NoService();
        if (!FState->StoreFails.empty())
            return {TKeyringAnswer::Failed, FState->StoreFails};
        if (!FState->Forgets)
            FState->ItemsOf(Id)[TFakeState::KeyOf(Id)] = {Label,
                                                          FState->Garbles ? Secret + "?" : Secret};
        return {TKeyringAnswer::Done, {}};
    }
    TKeyringAnswer Clear(const TMailboxId& Id) override {
        std::unique_lock<std::mutex> lock(FState->Lock);
        if (!Wait(lock))
            return {TKeyringAnswer::Failed, "aborted"};
        if (FState->NoService)
            return NoService();
        FState->ItemsOf(Id).erase(TFakeState::KeyOf(Id));
        return {TKeyringAnswer::Done, {}};
    }
    void Abort() override {
        std::lock_guard<std::mutex> guard(FState->Lock);
        FState->Aborted = true;
        FState->Changed.notify_all();
    }

private:
    static TKeyringAnswer NoService() {
        return {TKeyringAnswer::Failed, "no Secret Service on the session bus", true};
    }
    bool Wait(std::unique_lock<std::mutex>& Lock) {
        FState->Changed.wait(Lock, [this] { return !FState->Hangs || FState->Aborted; });
        return !FState->Aborted;
    }
    std::shared_ptr<TFakeState> FState;
};

} // namespace apptest
