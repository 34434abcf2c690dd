// The dialog in which the user edits one mail address.
#pragma once

#include "message/msmsgcls.h"
#include "ui/msuiexport.h"

#include <QDialog>

#include <memory>

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ms {

// The dialog in which the user edits one mail address.
class MSUI_EXPORT TMailAddressDlg : public QDialog {
    Q_OBJECT
public:
    // An empty dialog, owned by AOwner.
    explicit TMailAddressDlg(QWidget* AOwner = nullptr);
    ~TMailAddressDlg() override;

    // Takes a copy of Address and shows its name and address in the edit boxes.
    void SetAddress(const TmsMailAddress& Address);
    // The dialog's working copy; holds the edits after OK.
    const TmsMailAddress& MailAddress() const noexcept { return *FMailAddress; }

    // The dialog's widgets.
    QFrame* Bevel1 = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* NameEdit = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* AddressEdit = nullptr;
    QPushButton* OKButton = nullptr;
    QPushButton* CancelButton = nullptr;

private:
    // Copies the edit boxes into MailAddress (each cut to 255 bytes), then closes with OK.
    void OKButtonClick();

    std::unique_ptr<TmsMailAddress> FMailAddress;
};

// Shows the address dialog for Address; OK copies the edits into it. Returns true for OK.
MSUI_EXPORT bool EditMailAddress(TmsMailAddress& Address);

// Makes TmsMailAddress::Edit use the address dialog. Linking this unit installs it already; a
// program may call it to be independent of that.
MSUI_EXPORT void InstallMailAddressEditor();

} // namespace ms
