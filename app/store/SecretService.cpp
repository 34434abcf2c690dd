/*
 * Keeps a mailbox's secret in the desktop keyring through libsecret, turning its asynchronous
 * calls into ones that block the store's thread for a bounded time. Lookup, Store and Clear take
 * the same path: they return early without a bus or with names that are not UTF-8, ask the bus
 * through ServicePresent whether a keyring is there, then make the libsecret call through RunCall
 * and turn its result into a TKeyringAnswer. RunCall turns a main context of its own, so the
 * program's main loop is not involved. Abort comes from another thread; FLock guards FAborted and
 * FCurrent, which both sides use.
 */
#include "store/SecretService.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Name is kept as a pointer, so it must outlive the schema. The attributes fill slots 0 to 3; the
// zeroed slot 4 has a null name, which is where libsecret stops reading.
SecretSchema MakeSchema(const char* Name) {
    SecretSchema s{};
    s.name = Name;
    s.flags = SECRET_SCHEMA_NONE;
    const char* names[] = {"application", "mailbox", "server", "user"};
    for (std::size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        s.attributes[i].name = names[i];
        s.attributes[i].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    }
    return s;
}

// The schema's name keeps the two items of a mailbox apart: a lookup matches it too.
const SecretSchema* Schema(const TMailboxId& Id) {
    // Static, so the pointer handed to libsecret stays valid even for a call that RunCall has
    // given up on.
    static const SecretSchema password = MakeSchema(TSecretServiceKeyring::SchemaName);
    static const SecretSchema token = MakeSchema(TSecretServiceKeyring::TokenSchemaName);
    return Id.Secret == TMailboxId::TSecret::RefreshToken ? &token : &password;
}

// The attributes of a mailbox's item; the texts stay with Id, which outlives the table.
class TAttributes {
public:
    // Without destroy functions the table borrows its keys and values, and releasing it frees
    // neither.
    explicit TAttributes(const TMailboxId& Id) : FTable(g_hash_table_new(g_str_hash, g_str_equal)) {
        Put("application", TSecretServiceKeyring::Application);
        Put("mailbox", Id.Group.c_str());
        Put("server", Id.Server.c_str());
        Put("user", Id.User.c_str());
    }
    ~TAttributes() { g_hash_table_unref(FTable); }
    TAttributes(const TAttributes&) = delete;
    TAttributes& operator=(const TAttributes&) = delete;
    GHashTable* Table() const { return FTable; }

private:
    void Put(const char* Name, const char* Value) {
        g_hash_table_insert(FTable, const_cast<char*>(Name), const_cast<char*>(Value));
    }
    GHashTable* FTable;
};

// The keyring keeps text attributes; names it cannot take are refused before any call.
bool Utf8(const TMailboxId& Id) {
    for (const std::string* s : {&Id.Group, &Id.Server, &Id.User, &Id.Name}) {
        // Given a length, g_utf8_validate also refuses a zero byte, which would otherwise cut the
        // attribute short where TAttributes passes c_str().
        if (!g_utf8_validate(s->data(), static_cast<gssize>(s->size()), nullptr))
            return false;
    }
    return true;
}

// A call under way. One that was given up (its time-out, or the end of the program) is freed
// by its own answer, whenever that comes.
struct TPending {
    bool Done = false;
    bool Abandoned = false;
    GAsyncResult* Result = nullptr;
};

// Runs on the store's thread while RunCall turns the context, so the flags need no lock. The
// result is referenced because the caller's hold on it ends with this callback; that reference
// passes through RunCall to whoever finishes the call.
void OnDone(GObject*, GAsyncResult* Result, gpointer Data) {
    auto* pending = static_cast<TPending*>(Data);
    if (pending->Abandoned) {
        delete pending;
        return;
    }
    pending->Result = G_ASYNC_RESULT(g_object_ref(Result));
    pending->Done = true;
}

// Cancelling ends RunCall's wait. Returning G_SOURCE_REMOVE destroys the source, which RunCall
// later reads as the sign that the bound ran out.
gboolean OnTimeout(gpointer Cancel) {
    g_cancellable_cancel(G_CANCELLABLE(Cancel));
    return G_SOURCE_REMOVE;
}

// Why a call failed: the time-out or the end of the program when one cut it short, else the
// keyring's own words. NoKeyring where nothing answered.
TKeyringAnswer Failure(GError* Error, const std::string& CutShort, bool NoKeyring) {
    // CutShort goes first because a cancelled call may also bring a GError that says no more than
    // that it was cancelled. Error is owned here: its text is copied before it is freed.
    std::string why = CutShort;
    if (why.empty())
        why = Error != nullptr ? Error->message : "no answer";
    if (Error != nullptr)
        g_error_free(Error);
    return {TKeyringAnswer::Failed, why, NoKeyring};
}

TKeyringAnswer NoSessionBus() {
    return {TKeyringAnswer::Failed, "no session bus", true};
}

} // namespace

bool TSecretServiceKeyring::SessionBusNamed() {
    // Once set, the variable decides alone, even when empty: the socket is not looked for. The 9
    // is the length of "disabled:", so any address with that prefix counts as no bus.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return *address != '\0' && std::strncmp(address, "disabled:", 9) != 0;
    // What the bus library would also find by itself, and nothing it would have to start.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return false;
    struct stat st {};
    // With XDG_RUNTIME_DIR at /run/user/1000 this tests /run/user/1000/bus, which must be a socket
    // and not a plain file.
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The bus is looked for once, here; Lookup, Store and Clear go by that answer.
TSecretServiceKeyring::TSecretServiceKeyring(std::chrono::milliseconds CallBound)
    : FReachable(SessionBusNamed()), FCallBound(CallBound) {}

TSecretServiceKeyring::~TSecretServiceKeyring() {
    if (FContext != nullptr)
        g_main_context_unref(FContext);
}

void TSecretServiceKeyring::Abort() {
    std::lock_guard<std::mutex> guard(FLock);
    FAborted = true;
    if (FCurrent != nullptr) {
        // FCurrent is set after the context exists and cleared under this lock before RunCall
        // drops its reference, so both pointers are valid here.
        g_cancellable_cancel(FCurrent);
        // The store's thread may be waiting in the context for a call that ignores the cancel.
        g_main_context_wakeup(FContext);
    }
}

// Starts one call and turns the context until it answers, the bound runs out or Abort cancels it.
// Returns a result the caller must finish and unref, or null with Why set when the call was given
// up. Why can also be set beside a result, when answer and cut-off come in the same turn.
template <class Begin>
GAsyncResult* TSecretServiceKeyring::RunCall(const Begin& Start, std::string& Why) {
    if (FContext == nullptr)
        FContext = g_main_context_new();
    GCancellable* cancel = g_cancellable_new();
    {
        // Checking FAborted and publishing FCurrent under one lock leaves no gap: an Abort is
        // either seen here or finds the call to cancel.
        std::lock_guard<std::mutex> guard(FLock);
        if (FAborted) {
            g_object_unref(cancel);
            Why = "the program is ending";
            return nullptr;
        }
        FCurrent = cancel;
    }
    // Must come before Start: the answer is delivered to the context that is the thread's default
    // when the call begins.
    g_main_context_push_thread_default(FContext);
    auto* pending = new TPending;
    Start(cancel, &OnDone, pending);
    GSource* timeout = g_timeout_source_new(static_cast<guint>(FCallBound.count()));
    g_source_set_callback(timeout, &OnTimeout, cancel, nullptr);
    g_source_attach(timeout, FContext);
    // Not until the call ends once cancelled: a call that waits for the bus to start the service
    // ends only when the bus gives up, long after the bound.
    while (!pending->Done && !g_cancellable_is_cancelled(cancel))
        g_main_context_iteration(FContext, TRUE);
    GAsyncResult* result = pending->Result;
    // An answered call is freed here. One given up is left to OnDone, which runs when a later call
    // turns the same context.
    if (pending->Done)
        delete pending;
    else
        pending->Abandoned = true;
    // Read before g_source_destroy, after which a timer that never fired would look like one that
    // did.
    const bool timedOut = g_source_is_destroyed(timeout);
    g_source_destroy(timeout);
    g_source_unref(timeout);
    g_main_context_pop_thread_default(FContext);
    {
        // The end of the program outranks the time-out, so a call given up by Abort is not
        // reported as a missing keyring through FTimedOut. Seconds are whole: a bound of 2500 ms
        // reads as 2 seconds.
        std::lock_guard<std::mutex> guard(FLock);
        FCurrent = nullptr;
        if (FAborted)
            Why = "the program is ending";
        else if (timedOut)
            Why = "no answer within " + std::to_string(FCallBound.count() / 1000) + " seconds";
        FTimedOut = timedOut && !FAborted;
    }
    g_object_unref(cancel);
    return result;
}

// Makes up to three RunCalls, each with the full bound, and the caller's own call is a fourth:
// with 2000 ms, a slow but answering bus can hold a Lookup for nearly 8 seconds.
TKeyringAnswer TSecretServiceKeyring::ServicePresent() {
    std::string why;
    GAsyncResult* result =
        RunCall([](GCancellable* Cancel, GAsyncReadyCallback Done,
                   gpointer Data) { g_bus_get(G_BUS_TYPE_SESSION, Cancel, Done, Data); },
                why);
    if (result == nullptr)
        return {TKeyringAnswer::Failed, why, FTimedOut};
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    g_object_unref(result);
    if (bus == nullptr)
        return Failure(error, why, true);
    // The shared connection would otherwise end the program when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Running, or started by the bus when asked: a desktop's keyring is usually the latter.
    bool present = false;
    for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
        const bool owner = std::strcmp(method, "NameHasOwner") == 0;
        result = RunCall(
            [&](GCancellable* Cancel, GAsyncReadyCallback Done, gpointer Data) {
                // NameHasOwner takes the name and replies with a boolean; ListActivatableNames
                // takes nothing and replies with a list, asked for only when the first says no.
                // The -1 is GDBus's default time limit; RunCall's bound applies besides.
                g_dbus_connection_call(
                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    method, owner ? g_variant_new("(s)", "org.freedesktop.secrets") : nullptr,
                    owner ? G_VARIANT_TYPE("(b)") : G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                    -1, Cancel, Done, Data);
            },
            why);
        if (result == nullptr)
            break;
        GVariant* reply = g_dbus_connection_call_finish(bus, result, &error);
        g_object_unref(result);
        if (reply == nullptr)
            break;
        if (owner) {
            gboolean has = FALSE;
            g_variant_get(reply, "(b)", &has);
            present = has != FALSE;
        } else {
            GVariant* names = g_variant_get_child_value(reply, 0);
            gsize count = 0;
            const gchar** list = g_variant_get_strv(names, &count);
            for (gsize i = 0; i < count && !present; ++i)
                present = std::strcmp(list[i], "org.freedesktop.secrets") == 0;
            // The array is ours but its strings belong to names, so it alone is freed, and names
            // is released after the comparison.
            g_free(list);
            g_variant_unref(names);
        }
        g_variant_unref(reply);
        if (present)
            break;
    }
    g_object_unref(bus);
    if (present)
        return {TKeyringAnswer::Done, {}};
    // A bus that does not answer, or answers that nobody provides the service: no keyring.
    if (error != nullptr || !why.empty())
        return Failure(error, why, error != nullptr || FTimedOut);
    return {TKeyringAnswer::Failed, "no Secret Service on the session bus", true};
}

TKeyringAnswer TSecretServiceKeyring::Lookup(const TMailboxId& Id, std::string& Secret) {
    Secret.clear();
    if (!FReachable)
        return NoSessionBus();
    // Store refuses such names, so no item is expected; NotFound keeps KeyringRead from logging a
    // failure.
    if (!Utf8(Id))
        return {TKeyringAnswer::NotFound, {}};
    if (TKeyringAnswer present = ServicePresent(); present.Kind != TKeyringAnswer::Done)
        return present;
    TAttributes attributes(Id);
    std::string why;
    GAsyncResult* result = RunCall(
        [&](GCancellable* Cancel, GAsyncReadyCallback Done, gpointer Data) {
            secret_password_lookupv(Schema(Id), attributes.Table(), Cancel, Done, Data);
        },
        why);
    if (result == nullptr)
        return {TKeyringAnswer::Failed, why, FTimedOut};
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_finish(result, &error);
    g_object_unref(result);
    if (value == nullptr) {
        // Null without an error is how libsecret says that no item matches.
        if (error == nullptr)
            return {TKeyringAnswer::NotFound, {}};
        return Failure(error, why, FTimedOut);
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    Secret.assign(data, length);
    secret_value_unref(value);
    return {TKeyringAnswer::Done, {}};
}

// An item with the same schema and attributes is replaced, so a Rename that changes just Name
// updates the label in place.
TKeyringAnswer TSecretServiceKeyring::Store(const TMailboxId& Id, const std::string& Label,
                                            const std::string& Secret) {
    if (!FReachable)
        return NoSessionBus();
    // NoKeyring stays false: TPasswordStore then keeps the secret in the settings file and gives
    // this text as the reason.
    if (!Utf8(Id) || !g_utf8_validate(Label.data(), static_cast<gssize>(Label.size()), nullptr))
        return {TKeyringAnswer::Failed, "the server or user name is not UTF-8 text"};
    if (TKeyringAnswer present = ServicePresent(); present.Kind != TKeyringAnswer::Done)
        return present;
    TAttributes attributes(Id);
    SecretValue* value =
        secret_value_new(Secret.data(), static_cast<gssize>(Secret.size()), "text/plain");
    std::string why;
    GAsyncResult* result = RunCall(
        [&](GCancellable* Cancel, GAsyncReadyCallback Done, gpointer Data) {
            secret_password_storev_binary(Schema(Id), attributes.Table(), SECRET_COLLECTION_DEFAULT,
                                          Label.c_str(), value, Cancel, Done, Data);
        },
        why);
    secret_value_unref(value);
    if (result == nullptr)
        return {TKeyringAnswer::Failed, why, FTimedOut};
    GError* error = nullptr;
    const gboolean stored = secret_password_store_finish(result, &error);
    g_object_unref(result);
    if (stored)
        return {TKeyringAnswer::Done, {}};
    return Failure(error, why, FTimedOut);
}

TKeyringAnswer TSecretServiceKeyring::Clear(const TMailboxId& Id) {
    if (!FReachable)
        return NoSessionBus();
    // Done, as for an item that is not there, so writing an empty password still removes the
    // file's value.
    if (!Utf8(Id))
        return {TKeyringAnswer::Done, {}};
    if (TKeyringAnswer present = ServicePresent(); present.Kind != TKeyringAnswer::Done)
        return present;
    TAttributes attributes(Id);
    std::string why;
    GAsyncResult* result = RunCall(
        [&](GCancellable* Cancel, GAsyncReadyCallback Done, gpointer Data) {
            secret_password_clearv(Schema(Id), attributes.Table(), Cancel, Done, Data);
        },
        why);
    if (result == nullptr)
        return {TKeyringAnswer::Failed, why, FTimedOut};
    GError* error = nullptr;
    // The returned flag says whether an item was removed; it is ignored because finding none is
    // Done too, and the error alone decides.
    secret_password_clear_finish(result, &error);
    g_object_unref(result);
    if (error == nullptr)
        return {TKeyringAnswer::Done, {}};
    return Failure(error, why, FTimedOut);
}
