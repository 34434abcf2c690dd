#pragma once

#include "pop/mscheck.h"
#include "sys/msregini.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// The settings store: one property per setting, read from and written to the settings file on
// every access (nothing is cached). Safe to share between the main thread and check workers: the
// file wrapper serialises every operation.
class TServerRegistry {
public:
    // The key of the settings; the file is $XDG_CONFIG_HOME/Kestrava/Postwatch.conf.
    static constexpr const char* KeyName = "\\Software\\Kestrava\\Postwatch";

    TServerRegistry();
    TServerRegistry(const TServerRegistry&) = delete;
    TServerRegistry& operator=(const TServerRegistry&) = delete;

    bool AutoStart() const;
    void SetAutoStart(bool Value);
    bool LogToFile() const;
    void SetLogToFile(bool Value);
    bool ShowNextCheck() const;
    void SetShowNextCheck(bool Value);
    std::int32_t TickCount() const;
    void SetTickCount(std::int32_t Value);
    std::string Server() const;
    void SetServer(const std::string& Value);
    std::string UserName() const;
    void SetUserName(const std::string& Value);
    // The plain password; stored scrambled. SetPassword raises "String too long" beyond 72
    // characters and then leaves the stored password as it was.
    std::string Password() const;
    void SetPassword(const std::string& Value);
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

    // Server, user name and password, read anew; raises the "not specified" error of the first
    // that is empty (security is left at none).
    ms::TmsMailbox MailboxFields() const;
    // The mailbox of a check: the fields as above, then the security, the protocol and the
    // folder; a value that is no choice raises "Connection security setting is not valid" or
    // "Protocol setting is not valid".
    ms::TmsMailbox Mailbox() const;

    const ms::TmsRegIniFile& IniFile() const noexcept { return FIniFile; }

private:
    ms::TmsRegIniFile FIniFile;
};

// The one store of the program: created by TForm1::FormCreate, released by TForm1::FormClose. Used
// on the main thread only; check workers hold their own reference.
extern std::shared_ptr<TServerRegistry> ServerRegistry;
