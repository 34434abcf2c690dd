// The About box: the program's icon, product name, version, legal notice and the running system.
#pragma once

#include "sys/mssysexport.h"

#include <QDialog>

#include <exception>
#include <functional>

class QFrame;
class QLabel;
class QPushButton;

namespace ms {

class TmsVersionInfo;

// Shows an error that a handler could not let escape (the program's error box).
using TErrorReporter = std::function<void(std::exception_ptr)>;

// The About box of the program.
class MSSYS_EXPORT TAboutDlg : public QDialog {
    Q_OBJECT
public:
    // Runs FormCreate; its failure goes to OnError (nothing is reported without one), and the box
    // keeps the placeholder system line.
    explicit TAboutDlg(QWidget* AOwner = nullptr, TErrorReporter OnError = {});

    // Sets the picture (the owner's window icon, which is the program's) and the system line.
    void FormCreate(QObject* Sender);

    // The box's widgets.
    QFrame* Bevel1 = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* ProductName = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* ProductVersion = nullptr;
    QLabel* LegalCopyright = nullptr;
    QLabel* WindowsVersionLabel = nullptr;
    QPushButton* OKButton = nullptr;

private:
    TErrorReporter FOnError;
};

// The body of TForm1::AboutActionExecute: creates the box, fills the product texts from
// VersionInfo, shows it modally and releases it on every path. OnError shows a failure of the
// box's creation handler.
MSSYS_EXPORT void RunAboutDialog(QWidget* Parent, const TmsVersionInfo& VersionInfo,
                                 TErrorReporter OnError);

} // namespace ms
