// The mailbox list the Options dialog opens, and the dialog of one mailbox.
#pragma once

#include "service/OAuthClient.h"
#include "store/MailboxListDraft.h"

#include <QDialog>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStyle;
class TAccountSetupControls;
class TConnectionTestControls;
class TSignInControls;

// One mailbox: name, server, user name, password, connection security, protocol and the IMAP
// folder, laid out so every caption fits at any font size. The server's caption follows the
// protocol; the folder can be typed for IMAP only. OK hands the fields to OnStore; what that raises
// is shown in the error box and the dialog stays open, so a refused mailbox is neither stored nor
// lost.
class TMailboxDlg : public QDialog {
    Q_OBJECT
public:
    // First: the first mailbox, whose name may stay empty (it then has its server's host).
    explicit TMailboxDlg(bool First, QWidget* Parent = nullptr);
    ~TMailboxDlg() override;

    void SetMailbox(const TMailboxSettings& Value);
    // The fields as typed; an empty name of a further mailbox becomes its server's host.
    TMailboxSettings Mailbox() const;

    std::function<void(const TMailboxSettings& Value)> OnStore;

    QLineEdit* NameEdit = nullptr;
    QLineEdit* ServerEdit = nullptr;
    QLineEdit* UserNameEdit = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    QComboBox* SecurityComboBox = nullptr;
    // POP3, IMAP; each item's data is its ms::TmsMailProtocol.
    QComboBox* ProtocolComboBox = nullptr;
    QLineEdit* FolderEdit = nullptr;
    // Password, or sign in with the provider (each item's data is its ms::TmsAuthentication);
    // with the provider the password box is disabled and the provider's rows take input. The
    // rows below are SignIn's.
    TSignInControls* SignIn = nullptr;
    QComboBox* SignInComboBox = nullptr;
    // The presets by name, then one for an issuer whose endpoints are discovered (data empty).
    QComboBox* ProviderComboBox = nullptr;
    QLineEdit* IssuerEdit = nullptr;
    QLineEdit* ClientIdEdit = nullptr;
    // Runs the sign-in in the browser, or cancels the one under way; its result below it.
    QPushButton* SignInButton = nullptr;
    QLabel* SignInResult = nullptr;
    QLabel* ServerLabel = nullptr;
    QDialogButtonBox* Buttons = nullptr;
    // Test and Detect of the values as they stand, with their results below them once there are
    // any.
    TConnectionTestControls* ConnectionTest = nullptr;
    // The e-mail address, and Set up, which fills the boxes above from the servers found for it.
    QLineEdit* AddressEdit = nullptr;
    QPushButton* SetupButton = nullptr;
    TAccountSetupControls* AccountSetup = nullptr;

    void accept() override;
    void reject() override;

private:
    // The constructor's steps: the sign-in rows, and the e-mail address with Set up last.
    void AddSignInRows(QFormLayout* Form);
    void AddAddressRow(QFormLayout* Form);
    bool Imap() const;
    void ProtocolChanged();

    bool FFirst;
    bool FEnabled = true;
    bool FKeepPassword = false;    // the stored password, not shown, stays unless one is typed
    std::string FFolder = "INBOX"; // what a POP3 mailbox keeps: its field is not in play
    std::unique_ptr<QStyle> FPasswordStyle;
};

// The configured mailboxes in their order, each with its Enabled check, as a draft holds them.
// Every change goes to the draft: Add and Edit through a mailbox dialog, Remove once the user
// confirms it, Move Up, Move Down and the check. Whoever made the draft applies or drops it.
class TMailboxListDlg : public QDialog {
    Q_OBJECT
public:
    TMailboxListDlg(TMailboxListDraft& Draft, QWidget* Parent = nullptr);

    // The store the draft was read from, for the refresh tokens Test of an OAuth2 mailbox reads
    // there (a mailbox the draft read keeps its place in the store until the draft is applied).
    const TServerRegistry* Registry = nullptr;

    // Shows the draft anew; Select is the row to select afterwards.
    void Refresh(int Select);
    int CurrentIndex() const;

    void AddMailbox();
    void EditMailbox();
    void RemoveMailbox();
    void MoveMailbox(int Delta);

    QListWidget* MailboxList = nullptr;
    QPushButton* AddBtn = nullptr;
    QPushButton* EditBtn = nullptr;
    QPushButton* RemoveBtn = nullptr;
    QPushButton* MoveUpBtn = nullptr;
    QPushButton* MoveDownBtn = nullptr;
    QPushButton* CloseBtn = nullptr;

private:
    // Runs one handler; an error goes to the error box and the list is shown anew.
    void Guard(const std::function<void()>& Handler);
    void UpdateButtons();
    // Shows a mailbox dialog; true when it stored.
    bool RunMailboxDialog(bool First, const TMailboxSettings& Value,
                          const std::function<void(const TMailboxSettings&)>& Store,
                          int Identity = -1);

    TMailboxListDraft& FDraft;
    bool FRefreshing = false;

public:
    // The first mailbox's password was typed in an edit of the list.
    bool FirstPasswordWritten = false;
};

// Shows the mailbox list over Draft modally; true when the first mailbox's password was typed
// there (Registry, when given, is the store the draft was read from). Nothing is stored: the caller
// applies the draft or drops it. The dialogs are released on every path.
bool RunMailboxListDialog(QWidget* Parent, TMailboxListDraft& Draft,
                          const TServerRegistry* Registry = nullptr);
