// Filling the Options dialog from the settings, and writing it back.
#include "ui/OptionsDialog.h"

#include "core/msstrutils.h"
#include "desktop/AutoLoad.h"
#include "store/LocalText.h"
#include "store/MailboxListDraft.h"
#include "store/ServerCheckRegistry.h"
#include "ui/ConnectionTest.h"
#include "ui/ErrorBox.h"
#include "ui/MailboxDialogs.h"
#include "ui/SignInControls.h"

#include "service/OAuthSessions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

// The first mailbox's sign-in, without its refresh token (Test reads that when it needs it).
void FillSignIn(TOptionsDlg& Dialog, const TServerRegistry& Registry) {
    TMailboxSettings box;
    box.Authentication = Registry.MailboxAuthentication(0);
    const TOAuthSettings oauth = OAuthSettingsOf(Registry, 0);
    box.OAuthProvider = oauth.Provider;
    box.OAuthIssuer = oauth.Issuer;
    box.OAuthClientId = oauth.ClientId;
    box.OAuthClientSecret = oauth.ClientSecret;
    box.OAuthScope = oauth.Scope;
    Dialog.SignIn->SetMailbox(box);
    // Read on Test's worker; the store is safe to share with it and outlives the dialog.
    const TServerRegistry* registry = &Registry;
    Dialog.SignIn->ReadStoredToken = [registry] { return registry->MailboxRefreshToken(0); };
    if (Dialog.SignIn->OAuth2())
        Dialog.ShowSignIn();
}

} // namespace

void FillOptionsDialog(TOptionsDlg& Dialog, const TServerRegistry& Registry,
                       const std::string& ExePath) {
    Dialog.AutoLoadCheckBox->setChecked(IsAutoLoadEnabled(ExePath));
    // Who completes first use keeps checking at every start; a stored choice is shown as it is.
    Dialog.AutoStartCheckBox->setChecked(Registry.AutoStart() || Registry.FirstUse());
    Dialog.FrequencyUpDown->SetPosition(Registry.TickCount());
    Dialog.LogToFileCheckBox->setChecked(Registry.LogToFile());
    Dialog.NextCheckCheckBox->setChecked(Registry.ShowNextCheck());
    Dialog.ServerEdit->setText(FromBytes(Registry.Server()));
    // Without a server that is what there is to type first.
    if (ms::Trim(Registry.Server()).empty())
        Dialog.ServerEdit->setFocus();
    Dialog.UserNameEdit->setText(FromBytes(Registry.UserName()));
    // The keyring is never waited for here: its answer fills the edit when it comes. It is handed
    // over under a lock and picked up by a timer of the dialog's, so nothing travels in the event
    // queue between the threads.
    Dialog.PasswordLoaded = false;
    struct TAnswer {
        std::mutex Lock;
        bool Answered = false;
        std::string Password;
        ~TAnswer() { WipeString(Password); }
    };
    auto answer = std::make_shared<TAnswer>();
    const TPasswordStore::TAsyncRead read = Registry.Passwords().ReadNoWait(
        Registry.MailboxId(), [answer](bool Answered, const std::string& Password) {
            if (!Answered)
                return;
            std::lock_guard<std::mutex> guard(answer->Lock);
            answer->Password = Password;
            answer->Answered = true;
        });
    if (!read.Ready) {
        auto* poll = new QTimer(&Dialog);
        poll->setInterval(50);
        QObject::connect(poll, &QTimer::timeout, &Dialog, [&Dialog, poll, answer] {
            std::lock_guard<std::mutex> guard(answer->Lock);
            if (!answer->Answered)
                return;
            if (Dialog.PasswordSuperseded) {
                WipeString(answer->Password);
                poll->deleteLater();
                return;
            }
            if (!Dialog.PasswordLoaded && !Dialog.PasswordEdit->isModified())
                Dialog.PasswordEdit->setText(FromBytes(answer->Password));
            Dialog.PasswordLoaded = true;
            WipeString(answer->Password);
            poll->deleteLater();
        });
        poll->start();
    }
    if (read.Ready) {
        Dialog.PasswordEdit->setText(FromBytes(read.Password));
        Dialog.PasswordLoaded = true;
    }
    // A value this version does not know shows as None; OK then stores None, as seen.
    const std::optional<ms::TmsSecurity> security = Registry.Security();
    const int index = Dialog.SecurityComboBox->findData(
        static_cast<int>(security.value_or(ms::TmsSecurity::None)));
    Dialog.SecurityComboBox->setCurrentIndex(index < 0 ? 0 : index);
    Dialog.NotifyCheckBox->setChecked(Registry.NotifyNewMail());
    Dialog.SenderSubjectCheckBox->setChecked(Registry.ShowSenderAndSubject());
    Dialog.SenderSubjectCheckBox->setEnabled(Dialog.NotifyCheckBox->isChecked());
    Dialog.PlaySoundCheckBox->setChecked(Registry.PlaySound());
    Dialog.PlaySoundCheckBox->setEnabled(Dialog.NotifyCheckBox->isChecked());
    // Who completes first use gets the count; a file from before it keeps its picture.
    Dialog.CountOnIconCheckBox->setChecked(Registry.CountOnIcon() || Registry.FirstUse());
    Dialog.MailPictureCheckBox->setChecked(Registry.MailPictureOnlyForNew());
    Dialog.MailReaderEdit->setText(QString::fromUtf8(Registry.MailReaderCommand()));
    const int protocol = Dialog.ProtocolComboBox->findData(
        static_cast<int>(Registry.Protocol().value_or(ms::TmsMailProtocol::Pop3)));
    Dialog.ProtocolComboBox->setCurrentIndex(protocol < 0 ? 0 : protocol);
    Dialog.FolderEdit->setText(FromBytes(Registry.Folder()));
    Dialog.ConnectionTest->TrustedCertificate = Registry.TrustedCertificate();
    Dialog.AddressEdit->setText(FromBytes(Registry.MailboxAddress(0)));
    FillSignIn(Dialog, Registry);
}

void StoreOptionsDialog(const TOptionsDlg& Dialog, TServerRegistry& Registry,
                        const std::string& ExePath) {
    SetAutoLoad(Dialog.AutoLoadCheckBox->isChecked(), ExePath);
    Registry.SetAutoStart(Dialog.AutoStartCheckBox->isChecked());
    Registry.SetTickCount(Dialog.FrequencyUpDown->Position());
    Registry.SetLogToFile(Dialog.LogToFileCheckBox->isChecked());
    Registry.SetShowNextCheck(Dialog.NextCheckCheckBox->isChecked());
    Registry.SetServer(ToBytes(Dialog.ServerEdit->text()));
    Registry.SetUserName(ToBytes(Dialog.UserNameEdit->text()));
    // A password the keyring has not handed over yet, and that was not typed, stays as it is.
    if (Dialog.PasswordLoaded || Dialog.PasswordEdit->isModified())
        Registry.SetPassword(ToBytes(Dialog.PasswordEdit->text()));
    const auto security =
        static_cast<ms::TmsSecurity>(Dialog.SecurityComboBox->currentData().toInt());
    if (security != ms::TmsSecurity::None || Registry.Security() != ms::TmsSecurity::None)
        Registry.SetSecurity(security);
    // The new-mail settings are written only when they differ from what is read (absent keys
    // read as the defaults), so a user who leaves them alone keeps the file as it was.
    if (Dialog.NotifyCheckBox->isChecked() != Registry.NotifyNewMail())
        Registry.SetNotifyNewMail(Dialog.NotifyCheckBox->isChecked());
    if (Dialog.SenderSubjectCheckBox->isChecked() != Registry.ShowSenderAndSubject())
        Registry.SetShowSenderAndSubject(Dialog.SenderSubjectCheckBox->isChecked());
    if (Dialog.PlaySoundCheckBox->isChecked() != Registry.PlaySound())
        Registry.SetPlaySound(Dialog.PlaySoundCheckBox->isChecked());
    if (Dialog.CountOnIconCheckBox->isChecked() != Registry.CountOnIcon())
        Registry.SetCountOnIcon(Dialog.CountOnIconCheckBox->isChecked());
    if (Dialog.MailPictureCheckBox->isChecked() != Registry.MailPictureOnlyForNew())
        Registry.SetMailPictureOnlyForNew(Dialog.MailPictureCheckBox->isChecked());
    // The command is split like an Exec line, which is UTF-8.
    const std::string command = Dialog.MailReaderEdit->text().toStdString();
    if (command != Registry.MailReaderCommand())
        Registry.SetMailReaderCommand(command);
    const auto protocol =
        static_cast<ms::TmsMailProtocol>(Dialog.ProtocolComboBox->currentData().toInt());
    if (protocol != ms::TmsMailProtocol::Pop3 || Registry.Protocol() != ms::TmsMailProtocol::Pop3)
        Registry.SetProtocol(protocol);
    // An empty folder is INBOX, as the check takes it; POP3 leaves the stored one alone.
    if (protocol == ms::TmsMailProtocol::Imap) {
        std::string folder = ToBytes(Dialog.FolderEdit->text());
        if (folder.empty())
            folder = "INBOX";
        if (folder != Registry.Folder())
            Registry.SetFolder(folder);
    }
    if (Dialog.ConnectionTest->TrustedCertificate != Registry.TrustedCertificate())
        Registry.SetTrustedCertificate(Dialog.ConnectionTest->TrustedCertificate);
    Registry.SetMailboxAddress(0, ToBytes(Dialog.AddressEdit->text()));
    // Written only while the provider is chosen or the choice changed, so a password user's file
    // stays as it was, whatever else its group holds.
    TMailboxSettings signIn;
    Dialog.SignIn->StoreInto(signIn);
    if (Dialog.SignIn->OAuth2() || signIn.Authentication != Registry.MailboxAuthentication(0))
        Registry.WriteMailboxSignIn(0, signIn);
    if (signIn.RefreshToken)
        Registry.SetMailboxRefreshToken(0, *signIn.RefreshToken);
}

void RunOptionsDialog(QWidget* Parent, TServerRegistry& Registry) {
    const std::string exe = ExecutablePath();
    // What the mailbox list changes, made when it is first opened and stored only on OK.
    std::unique_ptr<TMailboxListDraft> draft;
    // Owned by Parent as well; the guard releases it on every path unless Parent went first.
    QPointer<TOptionsDlg> dialog = new TOptionsDlg(Parent);
    const auto release = qScopeGuard([&dialog] { delete dialog.data(); });
    FillOptionsDialog(*dialog, Registry, exe);
    QObject::connect(dialog->MailboxesBtn, &QPushButton::clicked, dialog, [&] {
        ErrorBox::Guard([&] {
            // Nothing here waits for the keyring: the passwords are not read.
            if (!draft)
                draft = std::make_unique<TMailboxListDraft>(Registry);
            // The first mailbox is also edited here: when the list changed it, the boxes show
            // the draft's, so OK does not write the old values back.
            const TMailboxSettings before = draft->Mailbox(0);
            const int beforeIdentity = draft->Identity(0);
            const bool passwordWritten = RunMailboxListDialog(dialog, *draft, &Registry);
            if (!dialog)
                return;
            const TMailboxSettings& after = draft->Mailbox(0);
            // Another mailbox in the first place may have the same server and user.
            const bool moved = draft->Identity(0) != beforeIdentity ||
                               after.Server != before.Server || after.UserName != before.UserName ||
                               after.Password != before.Password;
            if (moved || after.Security != before.Security) {
                dialog->ServerEdit->setText(FromBytes(after.Server));
                dialog->UserNameEdit->setText(FromBytes(after.UserName));
                const int index = dialog->SecurityComboBox->findData(
                    static_cast<int>(after.Security.value_or(ms::TmsSecurity::None)));
                dialog->SecurityComboBox->setCurrentIndex(index < 0 ? 0 : index);
            }
            if (moved || after.Address != before.Address)
                dialog->AddressEdit->setText(FromBytes(after.Address));
            if (after.Protocol != before.Protocol || after.Folder != before.Folder) {
                const int protocol = dialog->ProtocolComboBox->findData(
                    static_cast<int>(after.Protocol.value_or(ms::TmsMailProtocol::Pop3)));
                dialog->ProtocolComboBox->setCurrentIndex(protocol < 0 ? 0 : protocol);
                dialog->FolderEdit->setText(FromBytes(after.Folder));
            }
            const auto signInOf = [](const TMailboxSettings& Box) {
                return std::tuple(Box.Authentication, Box.OAuthProvider, Box.OAuthIssuer,
                                  Box.OAuthClientId, Box.OAuthClientSecret, Box.OAuthScope,
                                  Box.RefreshToken);
            };
            if (moved || signInOf(after) != signInOf(before))
                dialog->SignIn->SetMailbox(after);
            if (moved || after.TrustedCertificate != before.TrustedCertificate)
                dialog->ConnectionTest->TrustedCertificate = after.TrustedCertificate;
            if (moved || passwordWritten) {
                // The password is the one the list left: shown when it is known, else OK keeps
                // the stored one unless one is typed.
                dialog->PasswordSuperseded = true;
                dialog->PasswordEdit->setText(FromBytes(after.Password));
                dialog->PasswordLoaded = !after.KeepPassword;
            }
        });
    });
    const int result = dialog->exec();
    if (dialog && result == QDialog::Accepted) {
        // First, as the list stored its changes before Options wrote its boxes.
        if (draft)
            draft->Apply(Registry);
        StoreOptionsDialog(*dialog, Registry, exe);
    }
}
