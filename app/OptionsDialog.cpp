/*
 * Builds the options window by hand, moves its values to and from the settings registry, and
 * manages the desktop entry that starts the program at logon. A run creates the dialog, fills it
 * from the registry and the autostart entry, waits for the user, and stores the fields only after
 * OK. The frequency edit and its arrow buttons share one clamped position, and that number, not
 * the edit's text, is what gets stored. The executable path is quoted when the entry is written
 * and decoded by the reverse steps when it is read, so the check box reflects what the file holds.
 */
#include "OptionsDialog.h"

#include "ServerCheckRegistry.h"

#include "core/msexcept.h"
#include "core/msstrutils.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSaveFile>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QToolButton>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace {

// Uses the locale's encoding, as does FromBytes, so text shown from the registry and stored again
// goes through the same conversion both ways.
std::string ToBytes(const QString& Text) {
    const QByteArray bytes = Text.toLocal8Bit();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString FromBytes(const std::string& Bytes) {
    return QString::fromLocal8Bit(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
}

// Turns a path from AutoLoadEntryPath back into a QString; decodeName undoes the encodeName used
// there, so file names do not go through the text conversion of FromBytes.
QString FileName(const std::string& Path) {
    return QFile::decodeName(QByteArray(Path.data(), static_cast<qsizetype>(Path.size())));
}

// Changes just the masking character of a password edit; other style hints go on to the base
// style.
class TPasswordStyle : public QProxyStyle {
public:
    int styleHint(StyleHint Hint, const QStyleOption* Option, const QWidget* Widget,
                  QStyleHintReturn* Return) const override {
        if (Hint == SH_LineEdit_PasswordCharacter)
            return '*';
        return QProxyStyle::styleHint(Hint, Option, Widget, Return);
    }
};

// The characters that take a backslash inside a quoted Exec argument. QuoteExecPath and
// SplitExecValue both rely on this list, so a change here affects writing and reading alike.
constexpr std::string_view ExecSpecials = "\"`$\\";

// Works by a round trip: a malformed byte decodes to the replacement character, which encodes to
// different bytes, so the comparison fails.
bool ValidUtf8(const std::string& Text) {
    const QByteArray bytes(Text.data(), static_cast<qsizetype>(Text.size()));
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// The last assignment of Key in the [Desktop Entry] group.
std::optional<std::string> EntryValue(const std::string& Text, std::string_view Key) {
    // Overwritten by each later match, which is how the last assignment wins; stays empty when the
    // key does not occur in the group.
    std::optional<std::string> found;
    bool inEntry = false;
    std::size_t start = 0;
    while (start < Text.size()) {
        std::size_t end = Text.find('\n', start);
        // The last line may lack a newline; it then ends with the text, and start moves past the
        // size, which ends the loop.
        if (end == std::string::npos)
            end = Text.size();
        std::string_view line(Text.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        // Any other group header switches matching off again, so an Exec in, say, an action group
        // is not taken for the entry's own.
        if (line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inEntry || equals == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, equals);
        // Spaces around the equals sign are not part of key or value: "Exec = /a" gives the key
        // "Exec" and the value "/a". Trailing spaces of the value stay.
        while (!key.empty() && key.back() == ' ')
            key.remove_suffix(1);
        if (key != Key)
            continue;
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        // Copied, because the view points into Text.
        found = std::string(value);
    }
    return found;
}

// An entry larger than this is not ours.
constexpr qint64 MaxEntrySize = 64 * 1024;

} // namespace

// ---- TUpDown -------------------------------------------------------------------------------

TUpDown::TUpDown(QWidget* Parent) : QWidget(Parent) {
    UpButton = new QToolButton(this);
    UpButton->setObjectName("UpButton");
    UpButton->setArrowType(Qt::UpArrow);
    DownButton = new QToolButton(this);
    DownButton->setObjectName("DownButton");
    DownButton->setArrowType(Qt::DownArrow);
    // Without focus of their own, the buttons leave it in the edit when clicked, so a click does
    // not cause a FocusOut there. Holding a button down keeps stepping.
    for (QToolButton* button : {UpButton, DownButton}) {
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
    }
    connect(UpButton, &QToolButton::clicked, this, [this] { StepBy(1); });
    connect(DownButton, &QToolButton::clicked, this, [this] { StepBy(-1); });
    setFocusPolicy(Qt::NoFocus);
}

// Moves the control to another edit, or to none when Edit is null. The old edit's filter and
// connections go first, otherwise its text would still change the position.
void TUpDown::SetAssociate(QLineEdit* Edit) {
    if (FAssociate) {
        FAssociate->removeEventFilter(this);
        disconnect(FAssociate, nullptr, this, nullptr);
    }
    FAssociate = Edit;
    if (FAssociate) {
        FAssociate->installEventFilter(this);
        // ShowPosition then sets the text and so calls AssociateChanged, which reads back the same
        // number; the exchange ends there.
        connect(FAssociate, &QLineEdit::textChanged, this, &TUpDown::AssociateChanged);
        ShowPosition();
    }
}

void TUpDown::SetRange(int Min, int Max) {
    FMin = Min;
    // Keeps FMin <= FMax, which std::clamp requires; a reversed range shrinks to Min alone. The
    // current position is then clamped into the new range.
    FMax = std::max(Min, Max);
    SetPosition(FPosition);
}

void TUpDown::SetPosition(int Value) {
    FPosition = std::clamp(Value, FMin, FMax);
    ShowPosition();
}

void TUpDown::StepBy(int Delta) {
    // Added in 64 bits and clamped before the cast, so a step near the limits of int cannot
    // overflow.
    const long long next = static_cast<long long>(FPosition) + Delta;
    SetPosition(static_cast<int>(std::clamp<long long>(next, FMin, FMax)));
}

void TUpDown::ShowPosition() {
    // Plain digits: never the locale's group separators.
    if (FAssociate && FAssociate->text() != QString::number(FPosition))
        FAssociate->setText(QString::number(FPosition));
}

// Follows typing without correcting it. Text that is empty, not all digits or out of range leaves
// the last good position in place. With the range 1 to 32767, typing 40000 passes through 4, 40,
// 400 and 4000, and the fifth digit is ignored, so the position stays 4000.
void TUpDown::AssociateChanged(const QString& Text) {
    // Nine digits are at most 999999999, which fits an int, so toInt below cannot overflow.
    if (Text.isEmpty() || Text.size() > 9)
        return;
    for (QChar c : Text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return;
    const int value = Text.toInt();
    if (value >= FMin && value <= FMax)
        FPosition = value;
}

// Sees the associated edit's events before the edit does. Up and Down step the value and are
// consumed; other events still reach the edit.
bool TUpDown::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == FAssociate) {
        if (Event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(Event)->key();
            if (key == Qt::Key_Up || key == Qt::Key_Down) {
                StepBy(key == Qt::Key_Up ? 1 : -1);
                return true;
            }
        } else if (Event->type() == QEvent::FocusOut) {
            // Replaces unusable text with the position in force: a field left at 40000 in the
            // example of AssociateChanged shows 4000 again.
            ShowPosition();
        }
    }
    return QWidget::eventFilter(Watched, Event);
}

void TUpDown::resizeEvent(QResizeEvent*) {
    // An odd height gives the spare pixel to the lower button: 21 splits into 10 and 11.
    const int half = height() / 2;
    UpButton->setGeometry(0, 0, width(), half);
    DownButton->setGeometry(0, half, width(), height() - half);
}

// ---- TOptionsDlg ---------------------------------------------------------------------------

TOptionsDlg::TOptionsDlg(QWidget* AOwner)
    : QDialog(AOwner), FPasswordStyle(std::make_unique<TPasswordStyle>()) {
    setObjectName("OptionsDlg");
    setWindowTitle("Options");
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(313, 350);
    // The form's default font, for which the layout below was made (a window does not take its
    // parent's font, so it is set here).
    setFont(QFont(QStringLiteral("MS Sans Serif"), 8));

    Bevel1 = new QFrame(this);
    Bevel1->setObjectName("Bevel1");
    Bevel1->setFrameShape(QFrame::Box);
    Bevel1->setFrameShadow(QFrame::Sunken);
    Bevel1->setGeometry(8, 8, 297, 295);

    AutoLoadCheckBox = new QCheckBox("Load at &Windows Startup", this);
    AutoLoadCheckBox->setObjectName("AutoLoadCheckBox");
    AutoLoadCheckBox->setGeometry(24, 24, 201, 17);

    AutoStartCheckBox = new QCheckBox("&Start Automatically", this);
    AutoStartCheckBox->setObjectName("AutoStartCheckBox");
    AutoStartCheckBox->setGeometry(24, 51, 209, 17);

    Label1 = new QLabel("&Frequency of Checking (min):", this);
    Label1->setObjectName("Label1");
    Label1->move(24, 78);
    Label1->adjustSize();

    FrequencyEdit = new QLineEdit("1", this);
    FrequencyEdit->setObjectName("FrequencyEdit");
    FrequencyEdit->setGeometry(208, 74, 41, 21);
    // Limits typing to five digits, enough for 32767, and lets the field be empty while editing.
    // It does not enforce the range; the up-down control does that.
    FrequencyEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), FrequencyEdit));
    Label1->setBuddy(FrequencyEdit);

    FrequencyUpDown = new TUpDown(this);
    FrequencyUpDown->setObjectName("FrequencyUpDown");
    FrequencyUpDown->setGeometry(249, 74, 16, 21);
    FrequencyUpDown->SetRange(1, 32767);
    FrequencyUpDown->SetPosition(1);
    // Attached last, so the edit receives a position that is already within the range.
    FrequencyUpDown->SetAssociate(FrequencyEdit);

    LogToFileCheckBox = new QCheckBox("Log to &File", this);
    LogToFileCheckBox->setObjectName("LogToFileCheckBox");
    LogToFileCheckBox->setGeometry(24, 105, 97, 17);

    NextCheckCheckBox = new QCheckBox("&Display Next Check Data in a Tray Icon Hint", this);
    NextCheckCheckBox->setObjectName("NextCheckCheckBox");
    NextCheckCheckBox->setGeometry(23, 132, 266, 17);

    // Behaviour settings above the line, the mailbox below it.
    Bevel2 = new QFrame(this);
    Bevel2->setObjectName("Bevel2");
    Bevel2->setFrameShape(QFrame::HLine);
    Bevel2->setFrameShadow(QFrame::Sunken);
    Bevel2->setGeometry(8, 160, 297, 2);

    // Creates one row of label and edit and stores both in the members passed by reference. The
    // label sits 4 pixels below Top to line up with the text, and its buddy link makes the
    // caption's mnemonic focus the edit.
    const auto addEdit = [this](QLabel*& Label, const char* LabelName, const char* Caption,
                                QLineEdit*& Edit, const char* EditName, int Top) {
        Label = new QLabel(Caption, this);
        Label->setObjectName(LabelName);
        Label->move(24, Top + 4);
        Label->adjustSize();
        Edit = new QLineEdit(this);
        Edit->setObjectName(EditName);
        Edit->setGeometry(128, Top, 169, 21);
        // QLineEdit's default limit is 32767 characters; a longer stored value would be cut when
        // shown and then be stored cut by OK.
        Edit->setMaxLength(std::numeric_limits<int>::max());
        Label->setBuddy(Edit);
    };
    addEdit(Label2, "Label2", "&POP3 Server:", ServerEdit, "ServerEdit", 180);
    addEdit(Label3, "Label3", "&User Name:", UserNameEdit, "UserNameEdit", 210);
    addEdit(Label4, "Label4", "&Password:", PasswordEdit, "PasswordEdit", 240);
    // setStyle does not take ownership; FPasswordStyle keeps the object alive, and the destructor
    // detaches it.
    PasswordEdit->setStyle(FPasswordStyle.get());
    PasswordEdit->setEchoMode(QLineEdit::Password);

    Label5 = new QLabel("Connection &security:", this);
    Label5->setObjectName("Label5");
    Label5->move(24, 274);
    Label5->adjustSize();
    SecurityComboBox = new QComboBox(this);
    SecurityComboBox->setObjectName("SecurityComboBox");
    SecurityComboBox->setGeometry(128, 270, 169, 21);
    // Each item carries its choice, so the order of the list is no encoding of its own.
    SecurityComboBox->addItem("None", static_cast<int>(ms::TmsSecurity::None));
    // FillOptionsDialog finds the item by this number and StoreOptionsDialog casts it back to the
    // enum, so an item added without data would read as 0.
    SecurityComboBox->addItem("SSL/TLS", static_cast<int>(ms::TmsSecurity::SslTls));
    SecurityComboBox->addItem("STARTTLS", static_cast<int>(ms::TmsSecurity::StartTls));
    Label5->setBuddy(SecurityComboBox);

    OKBtn = new QPushButton("OK", this);
    OKBtn->setObjectName("OKBtn");
    OKBtn->setGeometry(151, 314, 75, 25);
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &QDialog::accept);

    // Esc and the close box reject a QDialog already; the button does the same.
    CancelBtn = new QPushButton("Cancel", this);
    CancelBtn->setObjectName("CancelBtn");
    CancelBtn->setGeometry(231, 314, 75, 25);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);

    QWidget* order[] = {
        AutoLoadCheckBox, AutoStartCheckBox, FrequencyEdit, LogToFileCheckBox, NextCheckCheckBox,
        ServerEdit,       UserNameEdit,      PasswordEdit,  SecurityComboBox,  OKBtn,
        CancelBtn};
    // setTabOrder links two widgets at a time, so the chain is built from neighbouring pairs,
    // starting with the second entry.
    for (std::size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
    AutoLoadCheckBox->setFocus();

    // Centred on the owner's screen when there is an owner, within the area that panels leave
    // free.
    const QScreen* screen = AOwner ? AOwner->screen() : QGuiApplication::primaryScreen();
    if (screen)
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
}

// Members are destroyed before the QWidget base deletes its children, so without the reset the
// edit would be left with a pointer to a deleted style.
TOptionsDlg::~TOptionsDlg() {
    // The edit must not outlive its style.
    PasswordEdit->setStyle(nullptr);
}

// ---- Autostart -----------------------------------------------------------------------------

std::string AutoLoadEntryPath() {
    // The generic location is the user's configuration folder without an application subfolder,
    // which is where desktops look for "autostart". Reading, writing and removing all use this
    // path, so a renamed file would leave earlier entries unnoticed.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QByteArray path = QFile::encodeName(folder + "/autostart/kvPostwatch.desktop");
    return std::string(path.constData(), static_cast<std::size_t>(path.size()));
}

std::string ExecutablePath() {
    const QByteArray path = QFile::encodeName(QCoreApplication::applicationFilePath());
    return std::string(path.constData(), static_cast<std::size_t>(path.size()));
}

// Encodes a path as one quoted Exec argument in two layers: first the quoting with backslashes and
// doubled percent signs, then the escapes of desktop entry strings. For /opt/a b$c the first gives
// "/opt/a b\$c" and the second "/opt/a b\\$c", quotes included. Raises when the path cannot be
// represented.
std::string QuoteExecPath(const std::string& Path) {
    if (!ValidUtf8(Path))
        throw ms::Exception("The program's path is not valid UTF-8 and cannot be started at logon");
    std::string quoted = "\"";
    for (char c : Path) {
        // Unsigned, so that bytes of 0x80 and above, as in UTF-8 letters, do not count as negative
        // and thus as control characters. Tab, newline and carriage return pass because the second
        // layer has escapes for them.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F)
            throw ms::Exception(
                "The program's path holds control characters and cannot be started at logon");
        if (ExecSpecials.find(c) != std::string_view::npos)
            quoted.push_back('\\');
        if (c == '%')
            quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');

    // The string escapes apply on top of the quoting.
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value.push_back(c);
        }
    }
    return value;
}

// Undoes QuoteExecPath in reverse order: string escapes, then quoting, then doubled percent signs.
// An unterminated quote gives nothing, while an empty value gives an empty list.
std::optional<std::vector<std::string>> SplitExecValue(std::string_view Value) {
    std::string text;
    for (std::size_t i = 0; i < Value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (Value[i] != '\\' || i + 1 == Value.size()) {
            text.push_back(Value[i]);
            continue;
        }
        switch (Value[++i]) {
        case 's':
            text.push_back(' ');
            break;
        case 'n':
            text.push_back('\n');
            break;
        case 't':
            text.push_back('\t');
            break;
        case 'r':
            text.push_back('\r');
            break;
        case '\\':
            text.push_back('\\');
            break;
        default:
            // Not a string escape: left for the quoting rules.
            text.push_back('\\');
            text.push_back(Value[i]);
        }
    }

    std::vector<std::string> args;
    std::string current;
    // Tells an empty quoted argument from no argument: "" sets it and yields one empty string,
    // while a run of blanks yields none.
    bool inArg = false;
    bool inQuote = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inQuote) {
            // Inside quotes a backslash escapes only the characters of ExecSpecials; before any
            // other it stands for itself.
            if (c == '\\' && i + 1 < text.size() &&
                ExecSpecials.find(text[i + 1]) != std::string_view::npos)
                current.push_back(text[++i]);
            else if (c == '"')
                inQuote = false;
            else
                current.push_back(c);
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inArg)
                args.push_back(std::move(current));
            // Also needed after the move above, which leaves the string's content unspecified.
            current.clear();
            inArg = false;
        } else if (c == '"') {
            // Quotes may open within an argument, and the parts join: a"b c"d gives the single
            // argument ab cd.
            inQuote = true;
            inArg = true;
        } else {
            current.push_back(c);
            inArg = true;
        }
    }
    if (inQuote)
        return std::nullopt;
    if (inArg)
        args.push_back(std::move(current));
    // A literal percent sign is doubled so that it is no field code.
    for (std::string& arg : args) {
        // A pair becomes one sign and the second is skipped, so %%% gives %%. A single sign stays,
        // so a field code such as %u is returned unchanged.
        std::string plain;
        for (std::size_t i = 0; i < arg.size(); ++i) {
            plain.push_back(arg[i]);
            if (arg[i] == '%' && i + 1 < arg.size() && arg[i + 1] == '%')
                ++i;
        }
        arg = std::move(plain);
    }
    return args;
}

// Gives the program path of the autostart entry, or an empty string when the file is missing,
// unreadable, too large, hidden or without Exec.
std::string ReadAutoLoadValue() {
    QFile file(FileName(AutoLoadEntryPath()));
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxEntrySize)
        return {};
    const QByteArray bytes = file.read(MaxEntrySize);
    const std::string text(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // A hidden entry is the desktop's way of switching it off.
    if (EntryValue(text, "Hidden") == "true")
        return {};
    const std::optional<std::string> exec = EntryValue(text, "Exec");
    if (!exec)
        return {};
    const std::optional<std::vector<std::string>> args = SplitExecValue(*exec);
    // A lone argument is returned decoded. Otherwise the raw value is returned: an unquoted /opt/a
    // b splits in two but still equals that path, whereas a command with options does not equal
    // its bare program path.
    if (args && args->size() == 1)
        return args->front();
    return *exec;
}

// True when the entry starts this very program, ignoring letter case. Without a usable entry the
// value is empty and matches no real path.
bool IsAutoLoadEnabled(const std::string& ExePath) {
    return ms::LowerCase(ReadAutoLoadValue()) == ms::LowerCase(ExePath);
}

bool IsAutoLoadEnabled() {
    return IsAutoLoadEnabled(ExecutablePath());
}

void SetAutoLoad(bool Enable, const std::string& ExePath) {
    const std::string path = AutoLoadEntryPath();
    if (!Enable) {
        // An entry or folder that is not there already is the wanted state, so switching off twice
        // succeeds.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
            throw ms::EInOutError("Cannot remove " + path + ": " + std::strerror(errno));
        return;
    }
    // QuoteExecPath may raise here, before anything on disk is touched, so an existing entry stays
    // as it was.
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Kestrava Postwatch\n"
                              "Comment=Watches a POP3 mailbox from the notification area\n"
                              "Exec=" +
                              QuoteExecPath(ExePath) +
                              "\n"
                              "Icon=com.kestrava.Postwatch\n"
                              "Terminal=false\n";
    const QString name = FileName(path);
    QSaveFile file(name);
    // The order matters: the folder must exist before the file opens, and only commit puts the new
    // content in place of the old. A failure at any step ends the chain and leaves the previous
    // entry intact.
    const bool written = QDir().mkpath(QFileInfo(name).path()) && file.open(QIODevice::WriteOnly) &&
                         file.write(entry.data(), static_cast<qint64>(entry.size())) ==
                             static_cast<qint64>(entry.size()) &&
                         file.commit();
    if (!written)
        throw ms::EInOutError("Cannot write " + path + ": " + ToBytes(file.errorString()));
}

void SetAutoLoad(bool Enable) {
    SetAutoLoad(Enable, ExecutablePath());
}

// ---- The dialog's run ----------------------------------------------------------------------

void FillOptionsDialog(TOptionsDlg& Dialog, const TServerRegistry& Registry,
                       const std::string& ExePath) {
    Dialog.AutoLoadCheckBox->setChecked(IsAutoLoadEnabled(ExePath));
    Dialog.AutoStartCheckBox->setChecked(Registry.AutoStart());
    // Clamped to the control's range, so a stored 0 shows as 1, and OK then stores 1.
    Dialog.FrequencyUpDown->SetPosition(Registry.TickCount());
    Dialog.LogToFileCheckBox->setChecked(Registry.LogToFile());
    Dialog.NextCheckCheckBox->setChecked(Registry.ShowNextCheck());
    Dialog.ServerEdit->setText(FromBytes(Registry.Server()));
    Dialog.UserNameEdit->setText(FromBytes(Registry.UserName()));
    Dialog.PasswordEdit->setText(FromBytes(Registry.Password()));
    // A value this version does not know shows as None; OK then stores None, as seen.
    const std::optional<ms::TmsSecurity> security = Registry.Security();
    const int index = Dialog.SecurityComboBox->findData(
        static_cast<int>(security.value_or(ms::TmsSecurity::None)));
    Dialog.SecurityComboBox->setCurrentIndex(index < 0 ? 0 : index);
}

void StoreOptionsDialog(const TOptionsDlg& Dialog, TServerRegistry& Registry,
                        const std::string& ExePath) {
    // Done first because it can raise; in that case no registry setting has been changed yet.
    SetAutoLoad(Dialog.AutoLoadCheckBox->isChecked(), ExePath);
    Registry.SetAutoStart(Dialog.AutoStartCheckBox->isChecked());
    // Takes the position rather than the text, so an empty or out-of-range field still stores a
    // valid number, even if the edit never lost focus.
    Registry.SetTickCount(Dialog.FrequencyUpDown->Position());
    Registry.SetLogToFile(Dialog.LogToFileCheckBox->isChecked());
    Registry.SetShowNextCheck(Dialog.NextCheckCheckBox->isChecked());
    Registry.SetServer(ToBytes(Dialog.ServerEdit->text()));
    Registry.SetUserName(ToBytes(Dialog.UserNameEdit->text()));
    Registry.SetPassword(ToBytes(Dialog.PasswordEdit->text()));
    const auto security =
        static_cast<ms::TmsSecurity>(Dialog.SecurityComboBox->currentData().toInt());
    // None is not written when the registry already reports None. An unknown stored value comes
    // back as an empty optional, which differs from None, so it is overwritten.
    if (security != ms::TmsSecurity::None || Registry.Security() != ms::TmsSecurity::None)
        Registry.SetSecurity(security);
}

// Shows the dialog modally and returns once it is closed. Exceptions from filling or storing reach
// the caller after the dialog has been released.
void RunOptionsDialog(QWidget* Parent, TServerRegistry& Registry) {
    const std::string exe = ExecutablePath();
    // Owned by Parent as well; the guard releases it on every path unless Parent went first.
    QPointer<TOptionsDlg> dialog = new TOptionsDlg(Parent);
    const auto release = qScopeGuard([&dialog] { delete dialog.data(); });
    FillOptionsDialog(*dialog, Registry, exe);
    const int result = dialog->exec();
    // exec runs an event loop in which Parent, and the dialog with it, may be destroyed; the
    // QPointer is then null and nothing is stored.
    if (dialog && result == QDialog::Accepted)
        StoreOptionsDialog(*dialog, Registry, exe);
}
