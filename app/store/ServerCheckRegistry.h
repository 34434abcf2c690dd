#pragma once

#include "store/PasswordStore.h"

#include "pop/mscheck.h"
#include "sys/msregini.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The settings of one mailbox, as one group of the file holds them. Index 0 is the first mailbox
// (group Email, where Name and Enabled are optional); index i > 0 is group Mailbox<i+1>.
struct TMailboxSettings {
    // As stored; empty for the first mailbox means its default name.
    std::string Name;
    bool Enabled = true;
    std::string Server;
    std::string UserName;
    std::string Password;
    // Password was not read and the stored one stays as it is (the keyring is not waited for).
    bool KeepPassword = false;
    // nullopt: the stored value is no choice this version knows.
    std::optional<ms::TmsSecurity> Security = ms::TmsSecurity::None;
    // nullopt as for Security; WriteMailbox then leaves the stored text alone.
    std::optional<ms::TmsMailProtocol> Protocol = ms::TmsMailProtocol::Pop3;
    // The IMAP folder; empty stands for INBOX.
    std::string Folder = "INBOX";
    // How the mailbox logs in; nullopt as for Security.
    std::optional<ms::TmsAuthentication> Authentication = ms::TmsAuthentication::Password;
    // For OAuth2: a preset provider's name, or an issuer whose endpoints are discovered; the
    // client id and secret and the scope where they differ from the preset's (empty: the
    // preset's). Stored only when they say something.
    std::string OAuthProvider;
    std::string OAuthIssuer;
    std::string OAuthClientId;
    std::string OAuthClientSecret;
    std::string OAuthScope;
    // The refresh token of a sign-in made while the mailbox was edited, written with it; nullopt
    // keeps the stored one (what ReadMailbox gives).
    std::optional<std::string> RefreshToken;
    // "sha256:HEX" of the one certificate the mailbox's server is trusted by; empty for none.
    std::string TrustedCertificate = {};
    // The e-mail address the mailbox was set up from; empty when none was given.
    std::string Address = {};
};

// The naming rules of the mailbox list, shared by the settings store and the mailbox list's draft
// so the two cannot differ. Only Name and Server of each mailbox are read.
constexpr int MaxMailboxNameLength = 40;
// The name a mailbox is shown and logged by: its Name, else the host part of its server, else
// "Mailbox <n>"; cut to 40 characters, control characters as blanks, and a name already taken by
// an earlier mailbox (ignoring case) followed by " (<n>)".
std::vector<std::string> MailboxDisplayNames(const std::vector<TMailboxSettings>& Boxes);
// Raises the reason a name cannot be stored for mailbox Index with Server, Names being the
// display names of the list as it stands (Index may be its end, for a new mailbox): empty (except
// for the first, which then has its default), a line break or other control character, longer
// than 40 characters, or the name of another mailbox, compared ignoring case.
void ValidateMailboxName(int Index, const std::string& Name, const std::string& Server,
                         const std::vector<std::string>& Names);
// What WriteMailbox refuses before it writes anything: the name as above, then a password over 72
// characters ("String too long") unless the stored one is kept.
void ValidateMailboxSettings(int Index, const TMailboxSettings& Value,
                             const std::vector<std::string>& Names);

// The settings store: one property per setting, read from and written to the settings file on
// every access (nothing is cached). Safe to share between the main thread and check workers: the
// file wrapper serialises every operation.
class TServerRegistry {
public:
    // The key of the settings; the file is $XDG_CONFIG_HOME/Kestrava/Postwatch.conf.
    static constexpr const char* KeyName = "\\Software\\Kestrava\\Postwatch";

    TServerRegistry();
    // With the given keyring in place of the desktop's (tests).
    explicit TServerRegistry(std::unique_ptr<TKeyringBackend> Keyring);
    TServerRegistry(const TServerRegistry&) = delete;
    TServerRegistry& operator=(const TServerRegistry&) = delete;

    bool AutoStart() const;
    void SetAutoStart(bool Value);
    // Nothing is set up yet: no server, no further mailbox and no AutoStart choice stored.
    bool FirstUse() const;
    bool LogToFile() const;
    void SetLogToFile(bool Value);
    bool ShowNextCheck() const;
    void SetShowNextCheck(bool Value);
    std::int32_t TickCount() const;
    void SetTickCount(std::int32_t Value);
    std::string Server() const;
    // A first mailbox named after its server keeps that name when the server changes, while
    // there are several (names show in the log and the tip then): the name is given once.
    void SetServer(const std::string& Value);
    // The name to store for the first mailbox before its server becomes NewServer, or empty
    // when none is to be stored.
    std::string KeptFirstName(const std::string& NewServer) const;
    std::string UserName() const;
    void SetUserName(const std::string& Value);
    // The plain password, kept in the keyring when one answers, else scrambled in the file (see
    // TPasswordStore). Password may wait for the keyring a few seconds: never on the main thread.
    // SetPassword raises "String too long" beyond 72 characters and then leaves the stored
    // password as it was.
    std::string Password() const;
    void SetPassword(const std::string& Value);
    // Without waiting for the keyring: false only when surely no password is stored.
    bool MayHavePassword(int Index = 0) const;
    // Where a mailbox's secret is kept: its group, server and user, and the name its keyring
    // label shows (its Name, else the host part of its server).
    TMailboxId MailboxId(int Index = 0) const;
    TPasswordStore& Passwords() const noexcept { return *FPasswords; }
    // "Security" in Email, stored as 0 none (also when missing or empty), 1 TLS from the first
    // byte, 2 STLS after the greeting. Any other text is no choice (nullopt), so that it can
    // never pass for none.
    std::optional<ms::TmsSecurity> Security() const;
    void SetSecurity(ms::TmsSecurity Value);
    // "Protocol" in Email: "POP3" (also when missing or empty) or "IMAP", in any letter case.
    // Any other text is no choice (nullopt), so that it never passes for either.
    std::optional<ms::TmsMailProtocol> Protocol() const;
    void SetProtocol(ms::TmsMailProtocol Value);
    // "Folder" in Email, the IMAP folder; "INBOX" when missing or empty.
    std::string Folder() const;
    void SetFolder(const std::string& Value);
    // "Authentication" of a mailbox's group: "Password" (also when missing or empty) or
    // "OAuth2", in any letter case; any other text is no choice (nullopt).
    std::optional<ms::TmsAuthentication> MailboxAuthentication(int Index) const;
    // The refresh token of an OAuth2 mailbox's sign-in: in the keyring as an item of its own
    // beside the password's, scrambled in the file only where no keyring answers; empty when
    // the mailbox has not signed in. The read may wait for the keyring as Password does.
    std::string MailboxRefreshToken(int Index) const;
    void SetMailboxRefreshToken(int Index, const std::string& Value);
    // Where that token is kept.
    TMailboxId MailboxTokenId(int Index) const;
    // "Trusted Certificate" in Email: "sha256:HEX" of the one certificate accepted from the
    // server (see ms::TmsTlsSession), empty when missing. An empty value removes the key, so it is
    // there only while a certificate is trusted.
    std::string TrustedCertificate() const;
    void SetTrustedCertificate(const std::string& Value);
    // The same for any mailbox's group.
    std::optional<ms::TmsMailProtocol> MailboxProtocol(int Index) const;
    std::string MailboxFolder(int Index) const;
    std::string MailboxTrustedCertificate(int Index) const;
    void SetMailboxTrustedCertificate(int Index, const std::string& Value);
    // "Address" of a mailbox: the e-mail address it was set up from, empty when missing. Set
    // writes it only when one is given and removes it when it is cleared, so the files of users
    // who never type one stay as they were.
    std::string MailboxAddress(int Index) const;
    void SetMailboxAddress(int Index, const std::string& Value);

    // New mail, in Options: a desktop notification (default on), with sender and subject in it
    // (default on), and the command its default action runs (default empty: the main window).
    bool NotifyNewMail() const;
    void SetNotifyNewMail(bool Value);
    bool ShowSenderAndSubject() const;
    void SetShowSenderAndSubject(bool Value);
    // "Play a sound" in Options: the notifications ask for the desktop's new-mail sound.
    bool PlaySound() const;
    void SetPlaySound(bool Value);
    // "Count on icon" in Options: the tray picture carries the count of unread and new
    // messages. Off when absent: a settings file from before it keeps its picture.
    bool CountOnIcon() const;
    void SetCountOnIcon(bool Value);
    // "Mail picture only for new mail" in Options: the mail picture only while there are new
    // messages (or, for IMAP, unread ones), for mail kept on a POP3 server.
    bool MailPictureOnlyForNew() const;
    void SetMailPictureOnlyForNew(bool Value);
    std::string MailReaderCommand() const;
    void SetMailReaderCommand(const std::string& Value);

    // Server, user name and password, read anew; raises the "not specified" error of the first
    // that is empty (security is left at none).
    ms::TmsMailbox MailboxFields() const;
    // The mailbox of a check: the fields as above, then the security, the protocol, the
    // folder and the trusted certificate; a value that is no choice raises "Connection security
    // setting is not valid" or "Protocol setting is not valid".
    ms::TmsMailbox Mailbox() const;
    // What Check Now checks before a check, without waiting for the keyring: raises the "not
    // specified" error of the first field that is surely empty.
    void CheckMailboxFields(int Index = 0) const;

    // Several mailboxes. Mailbox2, Mailbox3, ... follow Email with no gap: the first missing
    // number ends the list.
    static constexpr int MaxNameLength = MaxMailboxNameLength;
    static std::string MailboxSection(int Index);
    // 1 + the number of further groups; the first mailbox always counts.
    int MailboxCount() const;
    // The names the mailboxes are shown and logged by (MailboxDisplayNames).
    std::vector<std::string> MailboxNames() const;
    // Everything of one mailbox, read anew (the password through MailboxPassword).
    // Without WithPassword nothing waits for the keyring (what the dialogs ask for): the password
    // is there only when it can be had at once, else it is not read (KeepPassword).
    TMailboxSettings ReadMailbox(int Index, bool WithPassword = true) const;
    // Writes everything of one mailbox. It is checked first (ValidateMailboxSettings), so a
    // refused mailbox changes nothing. The first mailbox's Name and
    // Enabled are written only when they say something, so its group stays as the single-mailbox
    // program knows it. Protocol and Folder are written, for any mailbox, only when they differ
    // from what is read (POP3 and INBOX when absent), so a POP3 user's file stays as it was; the
    // trusted certificate only while there is one.
    void WriteMailbox(int Index, const TMailboxSettings& Value);
    // Of all that, only the sign-in: Authentication and the provider's keys, written only when
    // they say something (the refresh token is not written here).
    void WriteMailboxSignIn(int Index, const TMailboxSettings& Value);
    // A new last mailbox; returns its index.
    int AddMailbox(const TMailboxSettings& Value);
    // The ones after it move up one number; the first mailbox can go only while others exist.
    void RemoveMailbox(int Index);
    // Swaps two neighbours' groups whole.
    void MoveMailbox(int Index, int Delta);
    bool MailboxEnabled(int Index) const;
    void SetMailboxEnabled(int Index, bool Value);
    // ValidateMailboxName against the stored list.
    void ValidateMailboxName(int Index, const std::string& Name, const std::string& Server) const;
    // The one way a mailbox's password is read and written.
    std::string MailboxPassword(int Index) const;
    void SetMailboxPassword(int Index, const std::string& Value);
    std::optional<ms::TmsSecurity> MailboxSecurity(int Index) const;
    // As MailboxFields and Mailbox, for any mailbox.
    ms::TmsMailbox MailboxFields(int Index) const;
    ms::TmsMailbox Mailbox(int Index) const;

    const ms::TmsRegIniFile& IniFile() const noexcept { return FIniFile; }

private:
    void CheckIndex(int Index, int Count) const;
    ms::TmsRegIniFile FIniFile;
    std::unique_ptr<TPasswordStore> FPasswords;
};

// The one store of the program: created by TForm1::FormCreate, released by TForm1::FormClose. Used
// on the main thread only; check workers hold their own reference.
extern std::shared_ptr<TServerRegistry> ServerRegistry;
