/*
 * Lets the user edit one mailbox in a form and the whole list of them over a draft. The list
 * dialog opens the form through RunMailboxDialog, which fills it with SetMailbox; on OK, accept
 * reads it back with Mailbox and passes the result to OnStore, which writes to the draft. Refresh
 * then rebuilds the list from the draft, so the rows show what the draft holds rather than what
 * was clicked. The list's signals run their handlers through Guard, so an error is shown and the
 * list is rebuilt.
 */
#include "ui/MailboxDialogs.h"

#include "core/msstrutils.h"
#include "store/LocalText.h"
#include "ui/AccountSetup.h"
#include "ui/ConnectionTest.h"
#include "ui/ErrorBox.h"
#include "ui/OptionsDialog.h"
#include "ui/QuestionBox.h"
#include "ui/SignInControls.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QStyle>
#include <QVBoxLayout>

#include <limits>

// ---- TMailboxDlg ---------------------------------------------------------------------------

TMailboxDlg::TMailboxDlg(bool First, QWidget* Parent)
    : QDialog(Parent), FFirst(First), FPasswordStyle(MakePasswordStyle()) {
    setObjectName("MailboxDlg");
    setWindowTitle("Mailbox");
    auto* form = new QFormLayout;
    // Edit is a reference to the member pointer, so each call both makes the box and fills in the
    // dialog's field for it.
    const auto addEdit = [&](QLineEdit*& Edit, const char* Name, const char* Caption) {
        Edit = new QLineEdit(this);
        Edit->setObjectName(Name);
        // A line edit stops at 32767 characters by default; a longer stored value would be cut on
        // loading and then stored cut by OK.
        Edit->setMaxLength(std::numeric_limits<int>::max());
        Edit->setMinimumWidth(Edit->fontMetrics().averageCharWidth() * 30);
        form->addRow(Caption, Edit);
    };
    addEdit(NameEdit, "NameEdit", "&Name:");
    addEdit(ServerEdit, "ServerEdit", "&POP3 Server:");
    addEdit(UserNameEdit, "UserNameEdit", "&User Name:");
    addEdit(PasswordEdit, "PasswordEdit", "&Password:");
    // setStyle does not take ownership: FPasswordStyle keeps the style alive, and the destructor
    // detaches it before that member goes.
    PasswordEdit->setStyle(FPasswordStyle.get());
    PasswordEdit->setEchoMode(QLineEdit::Password);
    SecurityComboBox = new QComboBox(this);
    SecurityComboBox->setObjectName("SecurityComboBox");
    SecurityComboBox->addItem("None", static_cast<int>(ms::TmsSecurity::None));
    SecurityComboBox->addItem("SSL/TLS", static_cast<int>(ms::TmsSecurity::SslTls));
    SecurityComboBox->addItem("STARTTLS", static_cast<int>(ms::TmsSecurity::StartTls));
    form->addRow("Connection &security:", SecurityComboBox);
    // After the rows the mailbox list's users know, so their Tab order stays as it was.
    ProtocolComboBox = new QComboBox(this);
    ProtocolComboBox->setObjectName("ProtocolComboBox");
    ProtocolComboBox->addItem("POP3", static_cast<int>(ms::TmsMailProtocol::Pop3));
    ProtocolComboBox->addItem("IMAP", static_cast<int>(ms::TmsMailProtocol::Imap));
    // Not "o": a desktop may give the OK button that key.
    form->addRow("P&rotocol:", ProtocolComboBox);
    addEdit(FolderEdit, "FolderEdit", "Folder to &watch:");
    FolderEdit->setPlaceholderText("INBOX");
    AddSignInRows(form);
    // The form made this label from the row's caption. ProtocolChanged writes to it, so it has to
    // be found before the first call below.
    ServerLabel = qobject_cast<QLabel*>(form->labelForField(ServerEdit));
    if (FFirst)
        NameEdit->setPlaceholderText("The server's host name");

    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    Buttons->setObjectName("Buttons");
    // Enter in any box is OK.
    Buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(Buttons, &QDialogButtonBox::accepted, this, &TMailboxDlg::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    ConnectionTest = new TConnectionTestControls(this);
    ConnectionTest->Bind(ServerEdit, UserNameEdit, PasswordEdit, SecurityComboBox, ProtocolComboBox,
                         FolderEdit);
    // Needs both the sign-in controls and the connection test, and AddAddressRow uses the two as
    // well; hence AddSignInRows, the test and the address row in this order.
    SignIn->Bind(PasswordEdit, ConnectionTest);
    AddAddressRow(form);
    // The layout makes room for the results by itself.
    ConnectionTest->ShowResults = [] {};
    auto* tests = new QHBoxLayout;
    tests->addWidget(ConnectionTest->TestButton);
    tests->addWidget(ConnectionTest->DetectButton);
    tests->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(tests);
    layout->addWidget(ConnectionTest->ResultPanel);
    layout->addWidget(Buttons);
    // Ties the dialog's size to the layout's size hint, so it grows when the result panel appears
    // and the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Connected only now, since filling the combo box changes its index while ServerLabel and
    // ConnectionTest are still null; the direct call after it sets the state for the initial
    // choice.
    connect(ProtocolComboBox, &QComboBox::currentIndexChanged, this, &TMailboxDlg::ProtocolChanged);
    ProtocolChanged();
    NameEdit->setFocus();
}

void TMailboxDlg::AddSignInRows(QFormLayout* Form) {
    // The sign-in after the rows above, so their Tab order stays as it was.
    SignIn = new TSignInControls(this);
    SignInComboBox = SignIn->MethodComboBox;
    ProviderComboBox = SignIn->ProviderComboBox;
    IssuerEdit = SignIn->IssuerEdit;
    ClientIdEdit = SignIn->ClientIdEdit;
    SignInButton = SignIn->SignInButton;
    SignInResult = SignIn->SignInResult;
    for (QLineEdit* edit : {IssuerEdit, ClientIdEdit})
        edit->setMinimumWidth(edit->fontMetrics().averageCharWidth() * 30);
    Form->addRow("Sign-in &method:", SignInComboBox);
    Form->addRow("Pro&vider:", ProviderComboBox);
    Form->addRow("Issuer &address:", IssuerEdit);
    Form->addRow("&Client id:", ClientIdEdit);
    Form->addRow(SignInButton, SignInResult);
    // Reads the boxes when called, not now, so it gives the name as typed at that moment, or the
    // server's host while the name is empty.
    SignIn->MailboxName = [this] {
        const std::string name = ToBytes(NameEdit->text());
        return name.empty() ? HostOf(ms::Trim(ToBytes(ServerEdit->text()))) : name;
    };
}

void TMailboxDlg::AddAddressRow(QFormLayout* Form) {
    // Last, so the Tab order of the rows before it stays as it was.
    AddressEdit = new QLineEdit(this);
    AddressEdit->setObjectName("AddressEdit");
    AddressEdit->setMaxLength(std::numeric_limits<int>::max());
    AddressEdit->setPlaceholderText("name@example.org");
    SetupButton = new QPushButton("Set &up", this);
    SetupButton->setObjectName("SetupBtn");
    AccountSetup = new TAccountSetupControls(AddressEdit, SetupButton, ConnectionTest);
    AccountSetup->Bind(ServerEdit, UserNameEdit, SecurityComboBox, ProtocolComboBox);
    AccountSetup->BindSignIn(SignIn);
    auto* address = new QHBoxLayout;
    address->addWidget(AddressEdit, 1);
    address->addWidget(SetupButton);
    Form->addRow("E-mail &address:", address);
    // The form sets a buddy only for a row holding a widget. This row holds a layout, so without
    // this the caption's key would lead nowhere.
    if (auto* caption = qobject_cast<QLabel*>(Form->labelForField(address)))
        caption->setBuddy(AddressEdit);
    // Moves the address box, and Set up after it, directly behind the folder box in the Tab chain,
    // although their row is laid out last.
    setTabOrder(FolderEdit, AddressEdit);
    setTabOrder(AddressEdit, SetupButton);
}

bool TMailboxDlg::Imap() const {
    return ProtocolComboBox->currentData().toInt() == static_cast<int>(ms::TmsMailProtocol::Imap);
}

// Brings the caption, the folder box and the connection test in line with the chosen protocol; run
// once by the constructor and then on each change of the combo box.
void TMailboxDlg::ProtocolChanged() {
    const auto protocol = static_cast<ms::TmsMailProtocol>(ProtocolComboBox->currentData().toInt());
    ServerLabel->setText(ServerCaption(protocol));
    // POP3 has no folders; what was typed stays for a change of mind.
    FolderEdit->setEnabled(protocol == ms::TmsMailProtocol::Imap);
    ConnectionTest->SetProtocol(protocol);
}

TMailboxDlg::~TMailboxDlg() {
    // The edit must not outlive its style.
    PasswordEdit->setStyle(nullptr);
}

void TMailboxDlg::SetMailbox(const TMailboxSettings& Value) {
    NameEdit->setText(FromBytes(Value.Name));
    ServerEdit->setText(FromBytes(Value.Server));
    UserNameEdit->setText(FromBytes(Value.UserName));
    // setText clears the box's modified flag. Mailbox relies on that to tell a password the user
    // typed from one loaded here.
    PasswordEdit->setText(FromBytes(Value.Password));
    FKeepPassword = Value.KeepPassword;
    if (FKeepPassword)
        PasswordEdit->setPlaceholderText(QStringLiteral("(unchanged)"));
    // findData gives -1 for a value without an item, and the first item, None, is then selected.
    const int index = SecurityComboBox->findData(
        static_cast<int>(Value.Security.value_or(ms::TmsSecurity::None)));
    SecurityComboBox->setCurrentIndex(index < 0 ? 0 : index);
    // A value this version does not know shows as POP3; OK then stores POP3, as seen.
    const int protocol = ProtocolComboBox->findData(
        static_cast<int>(Value.Protocol.value_or(ms::TmsMailProtocol::Pop3)));
    ProtocolComboBox->setCurrentIndex(protocol < 0 ? 0 : protocol);
    // Kept apart from the box, so that Mailbox can return the loaded folder for a POP3 mailbox
    // whatever the disabled box holds.
    FFolder = Value.Folder;
    FolderEdit->setText(FromBytes(Value.Folder));
    AddressEdit->setText(FromBytes(Value.Address));
    FEnabled = Value.Enabled;
    ConnectionTest->TrustedCertificate = Value.TrustedCertificate;
    SignIn->SetMailbox(Value);
}

TMailboxSettings TMailboxDlg::Mailbox() const {
    TMailboxSettings box;
    box.Name = ToBytes(NameEdit->text());
    box.Enabled = FEnabled;
    box.Server = ToBytes(ServerEdit->text());
    box.UserName = ToBytes(UserNameEdit->text());
    box.Password = ToBytes(PasswordEdit->text());
    // The stored password is kept only if it was to be kept on loading and the box was not edited
    // since; typing a new one makes this false.
    box.KeepPassword = FKeepPassword && !PasswordEdit->isModified();
    box.Security = static_cast<ms::TmsSecurity>(SecurityComboBox->currentData().toInt());
    box.Protocol = static_cast<ms::TmsMailProtocol>(ProtocolComboBox->currentData().toInt());
    box.Folder = Imap() ? ToBytes(FolderEdit->text()) : FFolder;
    SignIn->StoreInto(box);
    box.TrustedCertificate = ConnectionTest->TrustedCertificate;
    box.Address = ToBytes(AddressEdit->text());
    // "pop.example.org:995" gives "pop.example.org"; without a colon find returns npos and the
    // whole server text is taken. The first mailbox keeps its empty name.
    if (!FFirst && box.Name.empty())
        box.Name = box.Server.substr(0, box.Server.find(':'));
    return box;
}

// Stores before anything is ended: if OnStore throws, the return skips QDialog::accept, so the
// dialog stays open with its fields and a running test goes on.
void TMailboxDlg::accept() {
    try {
        if (OnStore)
            OnStore(Mailbox());
    } catch (...) {
        ErrorBox::ShowException(std::current_exception());
        return;
    }
    // A run still under way ends with the dialog.
    ConnectionTest->Cancel();
    SignIn->EndSignIn();
    QDialog::accept();
}

void TMailboxDlg::reject() {
    ConnectionTest->Cancel();
    SignIn->EndSignIn();
    QDialog::reject();
}

// ---- TMailboxListDlg -----------------------------------------------------------------------

TMailboxListDlg::TMailboxListDlg(TMailboxListDraft& Draft, QWidget* Parent)
    : QDialog(Parent), FDraft(Draft) {
    setObjectName("MailboxListDlg");
    setWindowTitle("Mailboxes");

    MailboxList = new QListWidget(this);
    MailboxList->setObjectName("MailboxList");
    MailboxList->setMinimumWidth(MailboxList->fontMetrics().averageCharWidth() * 40);

    const auto addButton = [this](QPushButton*& Button, const char* Name, const char* Caption) {
        Button = new QPushButton(Caption, this);
        Button->setObjectName(Name);
        // Push buttons in a dialog are auto-default and take over Enter when focused; switched
        // off, Close remains the default button.
        Button->setAutoDefault(false);
    };
    addButton(AddBtn, "AddBtn", "&Add...");
    addButton(EditBtn, "EditBtn", "&Edit...");
    addButton(RemoveBtn, "RemoveBtn", "&Remove");
    addButton(MoveUpBtn, "MoveUpBtn", "Move &Up");
    addButton(MoveDownBtn, "MoveDownBtn", "Move &Down");
    addButton(CloseBtn, "CloseBtn", "Close");
    CloseBtn->setDefault(true);

    auto* buttons = new QVBoxLayout;
    for (QPushButton* b : {AddBtn, EditBtn, RemoveBtn, MoveUpBtn, MoveDownBtn})
        buttons->addWidget(b);
    buttons->addStretch();
    buttons->addWidget(CloseBtn);
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(MailboxList, 1);
    layout->addLayout(buttons);

    // Exceptions must not pass through Qt's event loop, so each of these handlers runs inside
    // Guard.
    connect(AddBtn, &QPushButton::clicked, this, [this] { Guard([this] { AddMailbox(); }); });
    connect(EditBtn, &QPushButton::clicked, this, [this] { Guard([this] { EditMailbox(); }); });
    connect(MailboxList, &QListWidget::itemActivated, this,
            [this] { Guard([this] { EditMailbox(); }); });
    connect(RemoveBtn, &QPushButton::clicked, this, [this] { Guard([this] { RemoveMailbox(); }); });
    connect(MoveUpBtn, &QPushButton::clicked, this, [this] { Guard([this] { MoveMailbox(-1); }); });
    connect(MoveDownBtn, &QPushButton::clicked, this,
            [this] { Guard([this] { MoveMailbox(1); }); });
    connect(CloseBtn, &QPushButton::clicked, this, &QDialog::accept);
    connect(MailboxList, &QListWidget::currentRowChanged, this, [this] { UpdateButtons(); });
    // Reports changes made by code as well as by the user; those during a Refresh come from the
    // draft and must not be written back to it.
    connect(MailboxList, &QListWidget::itemChanged, this, [this](QListWidgetItem* Item) {
        if (FRefreshing)
            return;
        // Row and state are copied out here because the item may be deleted before the queued call
        // runs.
        const int row = MailboxList->row(Item);
        const bool enabled = Item->checkState() == Qt::Checked;
        // Taken after the view has finished with the click: a failure shows the list anew,
        // which deletes the item the view is still handling.
        QMetaObject::invokeMethod(
            this,
            [this, row, enabled] {
                // If the draft refuses the change, Guard's Refresh sets the check back to what the
                // draft holds.
                Guard([this, row, enabled] { FDraft.SetMailboxEnabled(row, enabled); });
            },
            Qt::QueuedConnection);
    });
    Refresh(0);
}

void TMailboxListDlg::Guard(const std::function<void()>& Handler) {
    if (!ErrorBox::Guard(Handler))
        Refresh(CurrentIndex());
}

// The names are fetched before the list is cleared, so if that throws the old rows are still
// there.
void TMailboxListDlg::Refresh(int Select) {
    const std::vector<std::string> names = FDraft.Names();
    FRefreshing = true;
    // Resets the flag on an exception too; left set, it would make the dialog ignore every later
    // click on a check.
    const auto done = qScopeGuard([this] { FRefreshing = false; });
    MailboxList->clear();
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        auto* item = new QListWidgetItem(FromBytes(names[static_cast<std::size_t>(i)]));
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(FDraft.Mailbox(i).Enabled ? Qt::Checked : Qt::Unchecked);
        MailboxList->addItem(item);
    }
    // Callers may pass a row that is gone: after the last of three is removed, Select is 2 and
    // becomes 1. No selection, -1, becomes 0.
    MailboxList->setCurrentRow(std::clamp(Select, 0, MailboxList->count() - 1));
    UpdateButtons();
}

int TMailboxListDlg::CurrentIndex() const {
    return MailboxList->currentRow();
}

void TMailboxListDlg::UpdateButtons() {
    const int row = CurrentIndex();
    const int count = MailboxList->count();
    EditBtn->setEnabled(row >= 0);
    // The last remaining mailbox cannot be removed with the button.
    RemoveBtn->setEnabled(row >= 0 && count > 1);
    MoveUpBtn->setEnabled(row > 0);
    MoveDownBtn->setEnabled(row >= 0 && row + 1 < count);
}

bool TMailboxListDlg::RunMailboxDialog(bool First, const TMailboxSettings& Value,
                                       const std::function<void(const TMailboxSettings&)>& Store,
                                       int Identity) {
    QPointer<TMailboxDlg> dialog = new TMailboxDlg(First, this);
    // The parent may delete the dialog while exec runs its own event loop. The QPointer is then
    // null, and as it is captured by reference, the delete does nothing.
    const auto release = qScopeGuard([&dialog] { delete dialog.data(); });
    dialog->SetMailbox(Value);
    // Identity is the mailbox's index in the registry; the default -1, used for a new mailbox,
    // leaves the token reader unset.
    if (Registry != nullptr && Identity >= 0 && Identity < Registry->MailboxCount()) {
        const TServerRegistry* registry = Registry;
        dialog->SignIn->ReadStoredToken = [registry, Identity] {
            return registry->MailboxRefreshToken(Identity);
        };
    }
    // Called from within the dialog's accept, so an exception from Store is shown there and leaves
    // the dialog open for another try.
    dialog->OnStore = Store;
    return dialog->exec() == QDialog::Accepted && dialog;
}

void TMailboxListDlg::AddMailbox() {
    // Stays -1 when the dialog is cancelled, and the current row is then selected again; otherwise
    // the new mailbox is.
    int added = -1;
    RunMailboxDialog(false, TMailboxSettings{},
                     [&](const TMailboxSettings& Value) { added = FDraft.AddMailbox(Value); });
    Refresh(added >= 0 ? added : CurrentIndex());
}

void TMailboxListDlg::EditMailbox() {
    const int row = CurrentIndex();
    if (row < 0)
        return;
    // A password only the keyring holds was not read, and one typed replaces it.
    RunMailboxDialog(
        row == 0, FDraft.Mailbox(row),
        [&](const TMailboxSettings& Value) {
            // Written first, so the flag below is set only if the draft took the mailbox.
            // KeepPassword is also false for a mailbox loaded without it, even if its password was
            // not touched.
            FDraft.WriteMailbox(row, Value);
            if (row == 0 && !Value.KeepPassword)
                FirstPasswordWritten = true;
        },
        FDraft.Identity(row));
    Refresh(row);
}

void TMailboxListDlg::RemoveMailbox() {
    const int row = CurrentIndex();
    if (row < 0)
        return;
    // Read before the question, as it is part of it; at() throws for a row the draft does not
    // have, and Guard shows that.
    const QString name = FromBytes(FDraft.Names().at(static_cast<std::size_t>(row)));
    if (!QuestionBox::Ask(this,
                          QStringLiteral("Remove mailbox %1 and its stored password?").arg(name)))
        return;
    FDraft.RemoveMailbox(row);
    Refresh(row);
}

void TMailboxListDlg::MoveMailbox(int Delta) {
    const int row = CurrentIndex();
    if (row < 0)
        return;
    FDraft.MoveMailbox(row, Delta);
    // The selection follows the moved mailbox: row 2 with Delta -1 selects row 1. UpdateButtons
    // disables the move that would leave the list.
    Refresh(row + Delta);
}

bool RunMailboxListDialog(QWidget* Parent, TMailboxListDraft& Draft,
                          const TServerRegistry* Registry) {
    QPointer<TMailboxListDlg> dialog = new TMailboxListDlg(Draft, Parent);
    dialog->Registry = Registry;
    const auto release = qScopeGuard([&dialog] { delete dialog.data(); });
    // The result is ignored: changes are in the draft already, so closing with Esc or with Close
    // comes to the same.
    dialog->exec();
    // Evaluated before the scope guard deletes the dialog; false if the parent has already deleted
    // it.
    return dialog && dialog->FirstPasswordWritten;
}
