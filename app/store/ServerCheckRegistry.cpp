/*
 * Reads and writes the program's settings: the general options and one group for each mailbox in
 * an ini file, with passwords and refresh tokens handed to a password store that can use the
 * desktop's keyring. The first mailbox has the group "Email", later ones "Mailbox2", "Mailbox3"
 * and so on without a gap. A secret is found by an id that holds the group, server and user name,
 * so code that changes one of these takes the old id first and has the store rename the secret
 * afterwards. Unknown security, protocol or sign-in values read as no value, and Mailbox then
 * refuses to build the settings for a check.
 */
#include "store/ServerCheckRegistry.h"

#include "store/EncDec.h"
#include "store/LocalText.h"
#include "store/SecretService.h"

#include "core/msstrutils.h"

#include <QString>

#include <algorithm>

// Null until something assigns it.
std::shared_ptr<TServerRegistry> ServerRegistry;

namespace {
constexpr const char* Options = "Options";
constexpr const char* Email = "Email";

// The first Count characters (code points, never half of a pair).
QString CutToCharacters(const QString& Text, int Count) {
    // A character outside the basic plane takes two QChars but one code point, so counting in
    // UCS-4 keeps its halves together: with Count 1 an emoji survives whole.
    const QList<uint> points = Text.toUcs4();
    if (points.size() <= Count)
        return Text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), Count);
}

// The Unicode line and paragraph separators have categories of their own, so testing for control
// characters alone would let them through.
bool BreakOrControl(QChar C) {
    const QChar::Category kind = C.category();
    return kind == QChar::Other_Control || kind == QChar::Separator_Line ||
           kind == QChar::Separator_Paragraph;
}

// These numbers are the stored format. MailboxSecurity reads them back, so the two must change
// together.
std::int32_t SecurityValue(ms::TmsSecurity Value) {
    switch (Value) {
    case ms::TmsSecurity::SslTls:
        return 1;
    case ms::TmsSecurity::StartTls:
        return 2;
    case ms::TmsSecurity::None:
        break;
    }
    return 0;
}

const char* ProtocolText(ms::TmsMailProtocol Value) {
    return Value == ms::TmsMailProtocol::Imap ? "IMAP" : "POP3";
}
const char* AuthenticationText(ms::TmsAuthentication Value) {
    return Value == ms::TmsAuthentication::OAuth2 ? "OAuth2" : "Password";
}

// The sign-in's own values, each stored only while it says something.
struct TOAuthKey {
    const char* Ident;
    std::string TMailboxSettings::*Field;
};
// ReadMailbox and WriteMailboxSignIn both walk this table through the member pointers, so a
// further key of this kind needs one row here and no code in either.
constexpr TOAuthKey OAuthKeys[] = {
    {"OAuth Provider", &TMailboxSettings::OAuthProvider},
    {"OAuth Issuer", &TMailboxSettings::OAuthIssuer},
    {"OAuth Client Id", &TMailboxSettings::OAuthClientId},
    {"OAuth Client Secret", &TMailboxSettings::OAuthClientSecret},
    {"OAuth Scope", &TMailboxSettings::OAuthScope},
};

// Works on a copy with the same group, server and user; only the kind of secret differs, which
// keeps a mailbox's token apart from its password.
TMailboxId TokenOf(TMailboxId Id) {
    Id.Secret = TMailboxId::TSecret::RefreshToken;
    return Id;
}

// "mail:995" gives "mail". With no server, Index 1 gives "Mailbox 2", since people count from one.
std::string DefaultName(int Index, const std::string& Server) {
    // The host as the log's "Logging in to" line shows it.
    const std::string host = Server.substr(0, Server.find(':'));
    return host.empty() ? "Mailbox " + std::to_string(Index + 1) : host;
}
} // namespace

// Returns one name for each mailbox in the same order, so a mailbox's index is also the index of
// its name. A name equal to an earlier one gets its number: "Work" and "work" become "Work" and
// "work (2)".
std::vector<std::string> MailboxDisplayNames(const std::vector<TMailboxSettings>& Boxes) {
    std::vector<std::string> names;
    std::vector<QString> folded;
    for (int i = 0; i < static_cast<int>(Boxes.size()); ++i) {
        const TMailboxSettings& box = Boxes[static_cast<std::size_t>(i)];
        const std::string name = box.Name.empty() ? DefaultName(i, box.Server) : box.Name;
        // A hand-edited name still makes one whole line of the log and the tip.
        QString shown = FromBytes(name);
        for (QChar& c : shown) {
            if (BreakOrControl(c))
                c = QLatin1Char(' ');
        }
        // Cut before the comparison, so two long names that differ only past the limit are told
        // apart by number as well. The number is added after the cut and may take the result over
        // the limit.
        shown = CutToCharacters(shown, MaxMailboxNameLength);
        if (std::find(folded.begin(), folded.end(), shown.toCaseFolded()) != folded.end())
            shown += QStringLiteral(" (%1)").arg(i + 1);
        folded.push_back(shown.toCaseFolded());
        names.push_back(ToBytes(shown));
    }
    return names;
}

// Throws on the first rule that is broken. Only the first mailbox may have no name; its host then
// stands in and has to pass the same tests. Names holds the names as shown, and a mailbox that is
// not in it yet passes an Index equal to its size, so it is compared with all of them.
void ValidateMailboxName(int Index, const std::string& Name, const std::string& Server,
                         const std::vector<std::string>& Names) {
    std::string name = Name;
    if (name.empty()) {
        if (Index != 0)
            throw ms::Exception("Mailbox name is not specified");
        name = DefaultName(0, Server);
    }
    const QString text = FromBytes(name);
    for (QChar c : text) {
        if (BreakOrControl(c))
            throw ms::Exception("Mailbox name must not contain line breaks or control characters");
    }
    if (text.toUcs4().size() > MaxMailboxNameLength)
        throw ms::Exception("Mailbox name is longer than " + std::to_string(MaxMailboxNameLength) +
                            " characters");
    for (int i = 0; i < static_cast<int>(Names.size()); ++i) {
        const std::string& other = Names[static_cast<std::size_t>(i)];
        // Skipping its own entry lets a mailbox keep its name when it is saved again.
        if (i != Index && FromBytes(other).compare(text, Qt::CaseInsensitive) == 0)
            throw ms::Exception("A mailbox named \"" + other + "\" already exists");
    }
}

// The scrambled text is dropped: the call is made only so that a password that cannot be stored
// throws now. With KeepPassword set there is no new password to test.
void ValidateMailboxSettings(int Index, const TMailboxSettings& Value,
                             const std::vector<std::string>& Names) {
    ValidateMailboxName(Index, Value.Name, Value.Server, Names);
    // Refused here rather than half way through the group.
    if (!Value.KeepPassword)
        EncDec::ScramblePassword(Value.Password);
}

TServerRegistry::TServerRegistry() : TServerRegistry(std::make_unique<TSecretServiceKeyring>()) {}

// The password store is given FIniFile, so FIniFile must be declared before FPasswords in the
// class: members are built in declaration order, whatever the order in this list.
TServerRegistry::TServerRegistry(std::unique_ptr<TKeyringBackend> Keyring)
    : FIniFile(KeyName, ms::KEY_ALL_ACCESS),
      FPasswords(std::make_unique<TPasswordStore>(std::move(Keyring), FIniFile)) {}

// Builds the key a secret is filed under from the group, server and user name as they stand in the
// file at this moment. Callers that change one of them must therefore call this before and after
// the write. The name is for people: the shown name when one is stored, else the host.
TMailboxId TServerRegistry::MailboxId(int Index) const {
    const std::string section = MailboxSection(Index);
    TMailboxId id{section,
                  FIniFile.ReadString(section, "Server", ""),
                  FIniFile.ReadString(section, "User Name", ""),
                  {}};
    if (!FIniFile.ReadString(section, "Name", "").empty()) {
        const std::vector<std::string> names = MailboxNames();
        if (Index < static_cast<int>(names.size()))
            id.Name = names[static_cast<std::size_t>(Index)];
        return id;
    }
    const std::string server = ms::Trim(id.Server);
    // An address in brackets contains colons itself, so it ends at the bracket: in "[::1]:993" the
    // bracket is at 4, and 3 characters from position 1 give "::1".
    if (!server.empty() && server.front() == '[')
        id.Name = server.substr(1, server.find(']') == std::string::npos ? std::string::npos
                                                                         : server.find(']') - 1);
    else
        id.Name = server.substr(0, server.find(':'));
    if (id.Name.empty())
        id.Name = "the mailbox"; // no server yet: the label still reads as a sentence
    return id;
}

// Never asks the keyring. The file decides when it holds the value or no keyring can be reached;
// otherwise the answer is true, which then means only that there may be a password.
bool TServerRegistry::MayHavePassword(int Index) const {
    const std::string section = MailboxSection(Index);
    if (FPasswords->InFile(section) || !FPasswords->KeyringReachable()) {
        std::string plain =
            EncDec::UnscramblePassword(FIniFile.ReadString(section, "Password", ""));
        const bool some = !plain.empty();
        // The clear text was needed only to see whether it is empty, so it is wiped before the
        // return.
        WipeString(plain);
        return some;
    }
    return true;
}

bool TServerRegistry::AutoStart() const {
    return FIniFile.ReadBool(Options, "AutoStart", false);
}
// Storing either value also ends FirstUse, which looks for the presence of this key.
void TServerRegistry::SetAutoStart(bool Value) {
    FIniFile.WriteBool(Options, "AutoStart", Value);
}

// A missing key comes back as the default, so comparing with a text that is never stored tells
// "not there" from a stored no, which ReadBool would report alike.
bool TServerRegistry::FirstUse() const {
    // A yes or no is never stored as a bare line end.
    const std::string missing = "\n";
    return ms::Trim(Server()).empty() && MailboxCount() == 1 &&
           FIniFile.ReadString(Options, "AutoStart", missing) == missing;
}

bool TServerRegistry::LogToFile() const {
    return FIniFile.ReadBool(Options, "Log to file", false);
}
void TServerRegistry::SetLogToFile(bool Value) {
    FIniFile.WriteBool(Options, "Log to file", Value);
}

bool TServerRegistry::ShowNextCheck() const {
    return FIniFile.ReadBool(Options, "Show Next Check", true);
}
void TServerRegistry::SetShowNextCheck(bool Value) {
    FIniFile.WriteBool(Options, "Show Next Check", Value);
}

std::int32_t TServerRegistry::TickCount() const {
    return FIniFile.ReadInteger(Options, "Tick Count", 10);
}
void TServerRegistry::SetTickCount(std::int32_t Value) {
    FIniFile.WriteInteger(Options, "Tick Count", Value);
}

std::string TServerRegistry::Server() const {
    return FIniFile.ReadString(Email, "Server", "");
}
// Returns the name to store for the first mailbox when a new server would change the name it is
// shown under, or an empty text when nothing needs keeping. Going from "old:110" to "new:110"
// keeps "old", while "old:110" to "old:995" leaves the host as it was and keeps nothing. It reads
// the old server from the file, so it must run before the new one is written.
std::string TServerRegistry::KeptFirstName(const std::string& NewServer) const {
    // With one mailbox no name is shown, and its group stays as the single-mailbox program
    // knows it.
    if (MailboxCount() < 2 || !FIniFile.ReadString(Email, "Name", "").empty())
        return {};
    const std::string old = Server();
    if (ms::Trim(old).empty() || DefaultName(0, old) == DefaultName(0, NewServer))
        return {};
    // Taken from the shown names, not from DefaultName, so that the stored name is the cleaned and
    // shortened one already seen.
    return MailboxNames().front();
}

void TServerRegistry::SetServer(const std::string& Value) {
    // Once the new server is written the old id can no longer be built, and the secret would stay
    // behind under it.
    const TMailboxId before = MailboxId();
    if (const std::string kept = KeptFirstName(Value); !kept.empty())
        FIniFile.WriteString(Email, "Name", kept);
    FIniFile.WriteString(Email, "Server", Value);
    FPasswords->Rename(before, MailboxId());
}

std::string TServerRegistry::UserName() const {
    return FIniFile.ReadString(Email, "User Name", "");
}
void TServerRegistry::SetUserName(const std::string& Value) {
    // The user name is part of the id as well, so the old id is taken before the write here too.
    const TMailboxId before = MailboxId();
    FIniFile.WriteString(Email, "User Name", Value);
    FPasswords->Rename(before, MailboxId());
}

std::string TServerRegistry::Password() const {
    return MailboxPassword(0);
}
void TServerRegistry::SetPassword(const std::string& Value) {
    SetMailboxPassword(0, Value);
}

std::optional<ms::TmsSecurity> TServerRegistry::Security() const {
    return MailboxSecurity(0);
}

void TServerRegistry::SetSecurity(ms::TmsSecurity Value) {
    FIniFile.WriteInteger(Email, "Security", SecurityValue(Value));
}

ms::TmsMailbox TServerRegistry::MailboxFields() const {
    return MailboxFields(0);
}

ms::TmsMailbox TServerRegistry::Mailbox() const {
    return Mailbox(0);
}

// ---- Several mailboxes ------------------------------------------------------------------------

std::string TServerRegistry::MailboxSection(int Index) {
    // Index counts from 0 and the group names from 1: 0 gives "Email" and 1 gives "Mailbox2", so
    // there is no "Mailbox1".
    return Index == 0 ? std::string(Email) : "Mailbox" + std::to_string(Index + 1);
}

// The first mailbox counts even without a group, so the result is at least 1. Counting stops at
// the first missing group: with "Mailbox2" and "Mailbox4" the result is 2, which is why
// RemoveMailbox has to close the gap.
int TServerRegistry::MailboxCount() const {
    int count = 1;
    while (FIniFile.SectionExists(MailboxSection(count)))
        ++count;
    return count;
}

// Fills in just the name and server, all that the naming needs, so no password is read for it.
std::vector<std::string> TServerRegistry::MailboxNames() const {
    const int count = MailboxCount();
    std::vector<TMailboxSettings> boxes(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::string section = MailboxSection(i);
        boxes[static_cast<std::size_t>(i)].Name = FIniFile.ReadString(section, "Name", "");
        boxes[static_cast<std::size_t>(i)].Server = FIniFile.ReadString(section, "Server", "");
    }
    return MailboxDisplayNames(boxes);
}

// The caller passes the limit, so that WriteMailbox can also accept the place just past the last
// mailbox.
void TServerRegistry::CheckIndex(int Index, int Count) const {
    if (Index < 0 || Index >= Count)
        throw ms::Exception("Mailbox " + std::to_string(Index + 1) + " does not exist");
}

void TServerRegistry::ValidateMailboxName(int Index, const std::string& Name,
                                          const std::string& Server) const {
    ::ValidateMailboxName(Index, Name, Server, MailboxNames());
}

// With WithPassword false the call does not wait for a keyring. The caller has to look at
// KeepPassword before taking an empty password as "none".
TMailboxSettings TServerRegistry::ReadMailbox(int Index, bool WithPassword) const {
    CheckIndex(Index, MailboxCount());
    const std::string section = MailboxSection(Index);
    TMailboxSettings box;
    box.Name = FIniFile.ReadString(section, "Name", "");
    box.Enabled = MailboxEnabled(Index);
    box.Server = FIniFile.ReadString(section, "Server", "");
    box.UserName = FIniFile.ReadString(section, "User Name", "");
    if (WithPassword) {
        box.Password = MailboxPassword(Index);
    } else {
        // What can be had at once (the file's value, or no keyring to ask); else it stays as
        // stored and unseen.
        const TPasswordStore::TAsyncRead read =
            FPasswords->ReadNoWait(MailboxId(Index), [](bool, const std::string&) {});
        // The callback does nothing, so an answer that comes later is dropped. KeepPassword makes
        // WriteMailbox leave the stored password alone instead of replacing it with an empty one.
        if (read.Ready)
            box.Password = read.Password;
        else
            box.KeepPassword = true;
    }
    box.Security = MailboxSecurity(Index);
    box.Protocol = MailboxProtocol(Index);
    box.Folder = MailboxFolder(Index);
    box.Authentication = MailboxAuthentication(Index);
    for (const TOAuthKey& key : OAuthKeys)
        box.*key.Field = FIniFile.ReadString(section, key.Ident, "");
    box.TrustedCertificate = MailboxTrustedCertificate(Index);
    box.Address = MailboxAddress(Index);
    return box;
}

// Changes a mailbox, or adds one when Index equals the count. All of the tests on the name and
// password come before the first write. Then the group is written, the secrets are renamed to the
// new id, and new secrets are stored last.
void TServerRegistry::WriteMailbox(int Index, const TMailboxSettings& Given) {
    CheckIndex(Index, MailboxCount() + 1);
    TMailboxSettings Value = Given;
    // Done while the file still has the old server, which KeptFirstName compares with the new one.
    if (Index == 0 && Value.Name.empty() && Index < MailboxCount())
        Value.Name = KeptFirstName(Value.Server);
    ValidateMailboxSettings(Index, Value, MailboxNames());
    const std::string section = MailboxSection(Index);
    const bool first = Index == 0;
    // Has to be settled before the first write, because that write creates the group of a new
    // mailbox and raises the count.
    const bool existed = Index < MailboxCount();
    const TMailboxId before = existed ? MailboxId(Index) : TMailboxId{};
    // Tells a key that is present but empty from one that is missing, which ReadString with an
    // empty default cannot.
    const auto has = [&](const char* Ident) {
        for (const auto& [ident, value] : FIniFile.ReadSection(section))
            if (ident == Ident)
                return true;
        return false;
    };
    // Later mailboxes get the key even when its value is the default. The first one gets it only
    // when there is something to say or the key is already there.
    if (!first || !Value.Name.empty() || has("Name"))
        FIniFile.WriteString(section, "Name", Value.Name);
    // For the first mailbox, enabled with no key writes nothing; once "Enabled" has been stored as
    // no, the key stays and is updated.
    if (!first || !Value.Enabled || has("Enabled"))
        FIniFile.WriteBool(section, "Enabled", Value.Enabled);
    FIniFile.WriteString(section, "Server", Value.Server);
    FIniFile.WriteString(section, "User Name", Value.UserName);
    // The server and user are already written, so the new ids are right. Renaming before the next
    // step moves the old secret along, and a new password then takes its place instead of leaving
    // the old one under the old id.
    if (existed) {
        FPasswords->Rename(before, MailboxId(Index));
        FPasswords->Rename(TokenOf(before), MailboxTokenId(Index));
    }
    if (!Value.KeepPassword)
        SetMailboxPassword(Index, Value.Password);
    // No value leaves the stored token as it is, while an empty text is a value and is passed on.
    if (Value.RefreshToken)
        SetMailboxRefreshToken(Index, *Value.RefreshToken);
    // No choice counts as None. For the first mailbox the key is skipped only if both the new and
    // the stored setting are None, so going back from TLS is still written.
    const ms::TmsSecurity security = Value.Security.value_or(ms::TmsSecurity::None);
    if (!first || security != ms::TmsSecurity::None ||
        MailboxSecurity(Index) != ms::TmsSecurity::None)
        FIniFile.WriteInteger(section, "Security", SecurityValue(security));
    // Left out while they say what their absence says: files of POP3 users stay byte for byte.
    if (Value.Protocol && *Value.Protocol != MailboxProtocol(Index))
        FIniFile.WriteString(section, "Protocol", ProtocolText(*Value.Protocol));
    // MailboxFolder gives "INBOX" for a missing key too, so an empty or "INBOX" choice adds no key
    // to a group without one.
    const std::string folder = Value.Folder.empty() ? std::string("INBOX") : Value.Folder;
    if (folder != MailboxFolder(Index))
        FIniFile.WriteString(section, "Folder", folder);
    WriteMailboxSignIn(Index, Value);
    if (Value.TrustedCertificate != MailboxTrustedCertificate(Index))
        SetMailboxTrustedCertificate(Index, Value.TrustedCertificate);
    SetMailboxAddress(Index, Value.Address);
}

// A sign-in method without a value leaves the stored text untouched, even one that
// MailboxAuthentication does not know.
void TServerRegistry::WriteMailboxSignIn(int Index, const TMailboxSettings& Value) {
    const std::string section = MailboxSection(Index);
    const auto has = [&](const char* Ident) {
        for (const auto& [ident, value] : FIniFile.ReadSection(section))
            if (ident == Ident)
                return true;
        return false;
    };
    if (Value.Authentication && *Value.Authentication != MailboxAuthentication(Index))
        FIniFile.WriteString(section, "Authentication", AuthenticationText(*Value.Authentication));
    for (const TOAuthKey& key : OAuthKeys) {
        const std::string& value = Value.*key.Field;
        // An emptied field removes its key, and a field that was never set writes nothing, so a
        // mailbox with a plain password gains no OAuth keys.
        if (!value.empty())
            FIniFile.WriteString(section, key.Ident, value);
        else if (has(key.Ident))
            FIniFile.DeleteValue(section, key.Ident);
    }
}

int TServerRegistry::AddMailbox(const TMailboxSettings& Value) {
    // Groups have no gaps, so the count is also the first free index.
    const int index = MailboxCount();
    WriteMailbox(index, Value);
    return index;
}

// Moves each later group one place down. Removing the first of three puts the contents of
// "Mailbox2" into "Email" and of "Mailbox3" into "Mailbox2", and "Mailbox3" goes away.
void TServerRegistry::RemoveMailbox(int Index) {
    const int count = MailboxCount();
    CheckIndex(Index, count);
    if (count == 1)
        throw ms::Exception("The only mailbox cannot be removed");
    // Ids are built from the file, so those of the mailboxes that move are taken before it is
    // rewritten.
    std::vector<TMailboxId> moving;
    for (int i = Index + 1; i < count; ++i)
        moving.push_back(MailboxId(i));
    // Its secrets go first, while its group still holds them.
    FPasswords->Remove(MailboxId(Index));
    FPasswords->Remove(MailboxTokenId(Index));
    // One write: the file never shows a gap or a mailbox twice.
    std::vector<std::pair<std::string, std::optional<ms::TmsRegIniFile::TSection>>> groups;
    // All contents are read before anything is written, so no group is overwritten while it is
    // still needed.
    for (int i = Index; i + 1 < count; ++i)
        groups.emplace_back(MailboxSection(i), FIniFile.ReadSection(MailboxSection(i + 1)));
    groups.emplace_back(MailboxSection(count - 1), std::nullopt);
    FIniFile.RewriteSections(groups);
    // The file's values moved with their groups; the keyring's items follow them.
    for (std::size_t k = 0; k < moving.size(); ++k) {
        // moving[k] was at Index + 1 + k and now belongs at Index + k. Going upwards, each item
        // enters the place that the removal or the previous step has just freed, which matters
        // when neighbours share server and user.
        FPasswords->Rename(moving[k], MailboxId(Index + static_cast<int>(k)));
        FPasswords->Rename(TokenOf(moving[k]), MailboxTokenId(Index + static_cast<int>(k)));
    }
}

// Swaps two groups and does not shift those between them: with a Delta of 2 the middle one stays
// where it is.
void TServerRegistry::MoveMailbox(int Index, int Delta) {
    const int count = MailboxCount();
    CheckIndex(Index, count);
    CheckIndex(Index + Delta, count);
    const std::string a = MailboxSection(Index);
    const std::string b = MailboxSection(Index + Delta);
    // After the rewrite the same indexes give the other mailbox's id, so both are taken now.
    const TMailboxId oldA = MailboxId(Index);
    const TMailboxId oldB = MailboxId(Index + Delta);
    FIniFile.RewriteSections({{a, FIniFile.ReadSection(b)}, {b, FIniFile.ReadSection(a)}});
    // The keyring's items follow their groups; two mailboxes of one server and user would meet
    // on the way, so theirs pass through a spare place.
    const auto follow = [&](const TMailboxId& OldA, const TMailboxId& OldB, const TMailboxId& NewA,
                            const TMailboxId& NewB) {
        // With the same server and user the two ids differ only in their group, so moving A
        // straight to B's place would land on B's item before that has moved away.
        if (OldA.Server == OldB.Server && OldA.User == OldB.User) {
            TMailboxId spare = OldA;
            // For "Email" this is "SwapEmail", a group MailboxSection never returns, so no
            // mailbox's item can be there.
            spare.Group = "Swap" + a;
            FPasswords->Rename(OldA, spare);
            FPasswords->Rename(OldB, NewB);
            FPasswords->Rename(spare, NewA);
        } else {
            FPasswords->Rename(OldA, NewA);
            FPasswords->Rename(OldB, NewB);
        }
    };
    // The old first mailbox now lives at Index + Delta and the other at Index, hence the crossed
    // order of the new ids.
    follow(oldA, oldB, MailboxId(Index + Delta), MailboxId(Index));
    follow(TokenOf(oldA), TokenOf(oldB), MailboxTokenId(Index + Delta), MailboxTokenId(Index));
}

bool TServerRegistry::MailboxEnabled(int Index) const {
    return FIniFile.ReadBool(MailboxSection(Index), "Enabled", true);
}

void TServerRegistry::SetMailboxEnabled(int Index, bool Value) {
    CheckIndex(Index, MailboxCount());
    FIniFile.WriteBool(MailboxSection(Index), "Enabled", Value);
}

std::string TServerRegistry::MailboxPassword(int Index) const {
    return FPasswords->Read(MailboxId(Index));
}

void TServerRegistry::SetMailboxPassword(int Index, const std::string& Value) {
    // The store refuses a password that is too long before it writes anything.
    FPasswords->Write(MailboxId(Index), Value);
}

// A missing or empty key means None. Text that is not a number becomes -1 and, like 3, ends as no
// value, so Mailbox can refuse it.
std::optional<ms::TmsSecurity> TServerRegistry::MailboxSecurity(int Index) const {
    const std::string text = FIniFile.ReadString(MailboxSection(Index), "Security", "");
    if (text.empty())
        return ms::TmsSecurity::None;
    switch (ms::TryStrToInt(text).value_or(-1)) {
    case 0:
        return ms::TmsSecurity::None;
    case 1:
        return ms::TmsSecurity::SslTls;
    case 2:
        return ms::TmsSecurity::StartTls;
    default:
        return std::nullopt;
    }
}

// Upper and lower case do not matter, and a missing key means a password. Other text gives no
// value instead of falling back to one of the two.
std::optional<ms::TmsAuthentication> TServerRegistry::MailboxAuthentication(int Index) const {
    const std::string text =
        ms::UpperCase(FIniFile.ReadString(MailboxSection(Index), "Authentication", ""));
    if (text.empty() || text == "PASSWORD")
        return ms::TmsAuthentication::Password;
    if (text == "OAUTH2")
        return ms::TmsAuthentication::OAuth2;
    return std::nullopt;
}

TMailboxId TServerRegistry::MailboxTokenId(int Index) const {
    return TokenOf(MailboxId(Index));
}

std::string TServerRegistry::MailboxRefreshToken(int Index) const {
    return FPasswords->Read(MailboxTokenId(Index));
}

void TServerRegistry::SetMailboxRefreshToken(int Index, const std::string& Value) {
    FPasswords->Write(MailboxTokenId(Index), Value);
}

// Groups without the key are POP3. As with the sign-in method, an unknown text gives no value and
// is left for Mailbox to refuse.
std::optional<ms::TmsMailProtocol> TServerRegistry::MailboxProtocol(int Index) const {
    const std::string text =
        ms::UpperCase(FIniFile.ReadString(MailboxSection(Index), "Protocol", ""));
    if (text.empty() || text == "POP3")
        return ms::TmsMailProtocol::Pop3;
    if (text == "IMAP")
        return ms::TmsMailProtocol::Imap;
    return std::nullopt;
}

std::optional<ms::TmsMailProtocol> TServerRegistry::Protocol() const {
    return MailboxProtocol(0);
}

void TServerRegistry::SetProtocol(ms::TmsMailProtocol Value) {
    FIniFile.WriteString(Email, "Protocol", ProtocolText(Value));
}

// The result is never empty, so WriteMailbox can compare folders directly.
std::string TServerRegistry::MailboxFolder(int Index) const {
    const std::string folder = FIniFile.ReadString(MailboxSection(Index), "Folder", "");
    return folder.empty() ? std::string("INBOX") : folder;
}

std::string TServerRegistry::MailboxAddress(int Index) const {
    return FIniFile.ReadString(MailboxSection(Index), "Address", "");
}

// Compares after trimming, so blanks alone on a mailbox without an address write nothing. An
// emptied address removes the key.
void TServerRegistry::SetMailboxAddress(int Index, const std::string& Value) {
    const std::string address = ms::Trim(Value);
    const std::string section = MailboxSection(Index);
    if (address == MailboxAddress(Index))
        return;
    if (address.empty())
        FIniFile.DeleteValue(section, "Address");
    else
        FIniFile.WriteString(section, "Address", address);
}

std::string TServerRegistry::Folder() const {
    return MailboxFolder(0);
}

// An empty text is stored as given and reads back as "INBOX" through MailboxFolder.
void TServerRegistry::SetFolder(const std::string& Value) {
    FIniFile.WriteString(Email, "Folder", Value);
}

std::string TServerRegistry::MailboxTrustedCertificate(int Index) const {
    return FIniFile.ReadString(MailboxSection(Index), "Trusted Certificate", "");
}

void TServerRegistry::SetMailboxTrustedCertificate(int Index, const std::string& Value) {
    if (Value.empty())
        FIniFile.DeleteValue(MailboxSection(Index), "Trusted Certificate");
    else
        FIniFile.WriteString(MailboxSection(Index), "Trusted Certificate", Value);
}

std::string TServerRegistry::TrustedCertificate() const {
    return MailboxTrustedCertificate(0);
}

void TServerRegistry::SetTrustedCertificate(const std::string& Value) {
    SetMailboxTrustedCertificate(0, Value);
}

// Gives only what signing in needs; Mailbox adds the connection settings. It can wait for the
// keyring, which CheckMailboxFields avoids.
ms::TmsMailbox TServerRegistry::MailboxFields(int Index) const {
    const std::string section = MailboxSection(Index);
    // Each field is checked before the next is read, so a missing server or user name is
    // reported before a password that cannot be read.
    ms::TmsMailbox box;
    box.Server = FIniFile.ReadString(section, "Server", "");
    box.UserName = FIniFile.ReadString(section, "User Name", "");
    if (box.Server.empty() || box.UserName.empty())
        ms::ValidateMailbox(box);
    // A mailbox that signs in with its provider has no password to read or ask for.
    if (MailboxAuthentication(Index) == ms::TmsAuthentication::OAuth2) {
        // Returned with an empty password and without the full check, which comes only after a
        // password has been read.
        box.Authentication = ms::TmsAuthentication::OAuth2;
        return box;
    }
    box.Password = MailboxPassword(Index);
    ms::ValidateMailbox(box);
    return box;
}

// Applies the same tests as MailboxFields without asking the keyring, so a mailbox that passes
// here can still turn out to have no password when it is read.
void TServerRegistry::CheckMailboxFields(int Index) const {
    const std::string section = MailboxSection(Index);
    ms::TmsMailbox box;
    box.Server = FIniFile.ReadString(section, "Server", "");
    box.UserName = FIniFile.ReadString(section, "User Name", "");
    // Stands for "some password" unless none can be stored; the check reads the real one. A
    // mailbox that signs in with its provider needs none.
    const bool token = MailboxAuthentication(Index) == ms::TmsAuthentication::OAuth2;
    // The star only has to be non-empty; the box is local and is dropped after the test. With a
    // token the password store is not consulted at all.
    box.Password = token || MayHavePassword(Index) ? "*" : "";
    ms::ValidateMailbox(box);
}

// Either returns complete settings or throws. The fields come first, so a missing server is
// reported before a bad security or protocol value.
ms::TmsMailbox TServerRegistry::Mailbox(int Index) const {
    ms::TmsMailbox box = MailboxFields(Index);
    const std::optional<ms::TmsSecurity> security = MailboxSecurity(Index);
    // An unknown value fails the check rather than fall back to plain text.
    if (!security)
        throw ms::Exception("Connection security setting is not valid");
    box.Security = *security;
    const std::optional<ms::TmsMailProtocol> protocol = MailboxProtocol(Index);
    // Never guess the protocol: a wrong guess would send the password to the wrong service.
    if (!protocol)
        throw ms::Exception("Protocol setting is not valid");
    box.Protocol = *protocol;
    box.Folder = MailboxFolder(Index);
    // MailboxFields treats an unknown sign-in method like a password, so this test is what keeps
    // such a mailbox from being checked.
    if (!MailboxAuthentication(Index))
        throw ms::Exception("Authentication setting is not valid");
    box.TrustedCertificate = MailboxTrustedCertificate(Index);
    return box;
}

// The default counts whenever the key is missing: notices, sender and subject, and sound are then
// on, while the count on the icon and the picture only for new mail are off. Changing a default
// here changes the behaviour for files that lack the key.
bool TServerRegistry::NotifyNewMail() const {
    return FIniFile.ReadBool(Options, "Notify about new mail", true);
}
void TServerRegistry::SetNotifyNewMail(bool Value) {
    FIniFile.WriteBool(Options, "Notify about new mail", Value);
}

bool TServerRegistry::ShowSenderAndSubject() const {
    return FIniFile.ReadBool(Options, "Show sender and subject", true);
}
void TServerRegistry::SetShowSenderAndSubject(bool Value) {
    FIniFile.WriteBool(Options, "Show sender and subject", Value);
}

bool TServerRegistry::PlaySound() const {
    return FIniFile.ReadBool(Options, "Play a sound", true);
}
void TServerRegistry::SetPlaySound(bool Value) {
    FIniFile.WriteBool(Options, "Play a sound", Value);
}

bool TServerRegistry::CountOnIcon() const {
    return FIniFile.ReadBool(Options, "Count on icon", false);
}
void TServerRegistry::SetCountOnIcon(bool Value) {
    FIniFile.WriteBool(Options, "Count on icon", Value);
}

bool TServerRegistry::MailPictureOnlyForNew() const {
    return FIniFile.ReadBool(Options, "Mail picture only for new mail", false);
}
void TServerRegistry::SetMailPictureOnlyForNew(bool Value) {
    FIniFile.WriteBool(Options, "Mail picture only for new mail", Value);
}

// A command that was never set and one stored as empty both come back as an empty text.
std::string TServerRegistry::MailReaderCommand() const {
    return FIniFile.ReadString(Options, "Mail reader command", "");
}
void TServerRegistry::SetMailReaderCommand(const std::string& Value) {
    FIniFile.WriteString(Options, "Mail reader command", Value);
}
