// The Options dialog; the autostart entry it switches on and off is in AutoLoad.h.
#pragma once

#include "ui/UpDown.h"

#include <QDialog>

#include <functional>
#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStyle;
class QAction;
class QToolButton;
class TAccountSetupControls;
class TConnectionTestControls;
class TSignInControls;
class TServerRegistry;
struct TDesktopFont;

// A style for a password box that shows each character as "*", whatever the desktop style
// would draw. It must outlive the box.
std::unique_ptr<QStyle> MakePasswordStyle();

class TOptionsDlg : public QDialog {
    Q_OBJECT
public:
    explicit TOptionsDlg(QWidget* AOwner = nullptr);
    ~TOptionsDlg() override;

    // Controls in tab order.
    QFrame* Bevel1 = nullptr;
    QCheckBox* AutoLoadCheckBox = nullptr;
    QCheckBox* AutoStartCheckBox = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* FrequencyEdit = nullptr;
    TUpDown* FrequencyUpDown = nullptr;
    QCheckBox* LogToFileCheckBox = nullptr;
    QCheckBox* NextCheckCheckBox = nullptr;
    QFrame* Bevel2 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* ServerEdit = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* UserNameEdit = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    // The stored password has reached PasswordEdit (it may come from the keyring after the
    // dialog shows); until then OK keeps the stored one unless a password was typed.
    bool PasswordLoaded = false;
    // The mailbox list changed the stored password: a late keyring answer is no longer shown.
    bool PasswordSuperseded = false;
    QLabel* Label5 = nullptr;
    // None, SSL/TLS, STARTTLS; each item's data is its ms::TmsSecurity.
    QComboBox* SecurityComboBox = nullptr;
    // New mail, in a frame of its own to the right of the others.
    QFrame* Bevel3 = nullptr;
    QCheckBox* NotifyCheckBox = nullptr;
    QCheckBox* SenderSubjectCheckBox = nullptr;
    // The new-mail sound, beside the notification it goes with.
    QCheckBox* PlaySoundCheckBox = nullptr;
    // The tray picture: the count drawn on it, and the mail picture only for new mail.
    QCheckBox* CountOnIconCheckBox = nullptr;
    QCheckBox* MailPictureCheckBox = nullptr;
    QLabel* Label6 = nullptr;
    QLineEdit* MailReaderEdit = nullptr;
    QLabel* Label7 = nullptr;
    // POP3, IMAP; each item's data is its ms::TmsMailProtocol. The server's caption follows it.
    QLabel* ProtocolLabel = nullptr;
    QComboBox* ProtocolComboBox = nullptr;
    // The IMAP folder, below the protocol; enabled for IMAP only.
    QLabel* FolderLabel = nullptr;
    QLineEdit* FolderEdit = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;
    // Opens the list of mailboxes. Beside the buttons and out of the tab order, so the
    // dialog's own layout and order stay as they are; Alt+M reaches it.
    QPushButton* MailboxesBtn = nullptr;
    // Test and Detect, to the left of OK; their results below it, once there are any.
    TConnectionTestControls* ConnectionTest = nullptr;
    // The e-mail address and Set up, between Cancel and Test and out of the Tab cycle like
    // them; Set up with no address moves the focus to the box.
    QLineEdit* AddressEdit = nullptr;
    QPushButton* SetupBtn = nullptr;
    TAccountSetupControls* AccountSetup = nullptr;
    // How the first mailbox signs in: its rows on the results side, at their top, shown (with
    // the results) while the provider's sign-in is chosen, so a password user's dialog stays as
    // it is. The action in the password box chooses the provider's sign-in.
    TSignInControls* SignIn = nullptr;
    QWidget* SignInPanel = nullptr;
    QAction* SignInAction = nullptr;
    // Shows the sign-in rows, and the results side they are on.
    void ShowSignIn();

    // OK: a mailbox whose password would travel in clear to another computer is questioned
    // once before the dialog closes.
    void accept() override;
    // Cancel, Escape and the close box end a run of Test, Detect or Set up as OK does.
    void reject() override;

private:
    // The controls of the table, each in its place, with its caption and key.
    void MakeControls();
    // What the table does not say: ranges, lists, the password's look and how controls follow
    // one another.
    void WireControls();
    // Test and Detect beside the buttons, and their results below them.
    void MakeConnectionTest();
    // Set up from the address, its findings with the results of Test and Detect.
    void MakeAccountSetup();
    // The sign-in rows and the password box's action.
    void MakeSignIn();
    // Above the design size the font follows the desktop's, and every place grows with it.
    void FitToFont(const TDesktopFont& Desktop);

    bool FWarnedClearText = false;
    // The design places times this; 1 at the design font.
    double FScale = 1;

    // Shows each character of the password as "*", whatever the desktop style would draw.
    std::unique_ptr<QStyle> FPasswordStyle;
};

// What the user answers to the warning about a password in clear.
enum class TClearTextChoice { Store, Detect, Back };
using TClearTextPresenter =
    std::function<TClearTextChoice(QWidget* Parent, const std::string& Host)>;
// Replaces the warning's box (tests answer it); an empty presenter restores the box.
void SetClearTextPresenter(TClearTextPresenter Presenter);

// Fills the dialog from the settings and the autostart entry, in the order of the dialog.
void FillOptionsDialog(TOptionsDlg& Dialog, const TServerRegistry& Registry,
                       const std::string& ExePath);
// Writes everything back, changed or not: the autostart entry, then AutoStart, TickCount,
// LogToFile, ShowNextCheck, Server, UserName, Password, Security, Protocol, then the new-mail
// settings and the folder. The new-mail settings and the folder are written only when they differ
// from what is read (the folder only while IMAP is chosen). Security and Protocol are left out
// while they are none and POP3 and so stored, so the settings of a user who never chose them stay
// as they were; the e-mail address comes last, written only when one is given (and removed when
// it is cleared). The first failure raises and stops there.
void StoreOptionsDialog(const TOptionsDlg& Dialog, TServerRegistry& Registry,
                        const std::string& ExePath);

// The body of TForm1::OptionsActionExecute: fills the dialog, shows it modally and, on OK, writes
// it back: first what was changed in the mailbox list, in its order, then the dialog's own values.
// Cancel, Escape and the close box store nothing, the mailbox list's changes included. A failure
// while filling raises before the dialog shows; a failure while writing raises after the items
// before it were written. The dialog is released on every path.
void RunOptionsDialog(QWidget* Parent, TServerRegistry& Registry);
