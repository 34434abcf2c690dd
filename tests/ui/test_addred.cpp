/*
 * Tests the mail address dialog in two ways: directly, by reading its controls, and through the
 * modal edit calls. For the modal tests a polling timer is armed before the call. Its callback
 * then runs while the dialog is up, fills in the fields and clicks a button, and the test checks
 * what the address holds afterwards.
 */
#include "ui/msaddred.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace ms;

namespace {

// Runs Action on the address dialog once it is up (as the modal widget), within two seconds;
// otherwise gives up and closes whatever modal window is open so that the test cannot hang.
void WhenDialogShows(const std::function<void(TMailAddressDlg&)>& Action, bool* Seen) {
    // Both objects must outlive this function, which returns before the dialog opens, so they live
    // on the heap and the callback frees them.
    auto* timer = new QTimer;
    auto* clock = new QElapsedTimer;
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, Action, Seen] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* dialog = qobject_cast<TMailAddressDlg*>(modal);
        if (!dialog && clock->elapsed() < 2000)
            return;
        // Stopping first keeps Action from being run twice. The timer is inside its own signal
        // here, so it may only be deleted later.
        timer->stop();
        timer->deleteLater();
        delete clock;
        if (dialog) {
            *Seen = true;
            Action(*dialog);
        } else if (modal) {
            modal->close();
        }
    });
    timer->start(10);
}

std::string Bytes(const QString& s) {
    return s.toLocal8Bit().toStdString();
}

} // namespace

TEST(TMailAddressDlg, ControlsAndCaptions) {
    TMailAddressDlg dlg;
    EXPECT_EQ(dlg.windowTitle(), "Address");
    EXPECT_EQ(dlg.size(), QSize(240, 124));
    EXPECT_EQ(dlg.Label2->text(), "Name");
    EXPECT_EQ(dlg.Label1->text(), "Address");
    EXPECT_EQ(dlg.OKButton->text(), "OK");
    EXPECT_EQ(dlg.CancelButton->text(), "Cancel");
    EXPECT_TRUE(dlg.OKButton->isDefault());
    EXPECT_EQ(dlg.NameEdit->geometry(), QRect(64, 16, 161, 21));
    EXPECT_EQ(dlg.AddressEdit->geometry(), QRect(64, 48, 161, 21));
    EXPECT_EQ(dlg.Bevel1->geometry(), QRect(8, 8, 225, 73));

    dlg.SetAddress(TmsMailAddress("Ann Lee", "ann@x"));
    EXPECT_EQ(Bytes(dlg.NameEdit->text()), "Ann Lee");
    EXPECT_EQ(Bytes(dlg.AddressEdit->text()), "ann@x");
    EXPECT_EQ(dlg.MailAddress().Address().str(), "ann@x");
}

TEST(TMailAddressDlg, EditWithOkStoresAtMost255Characters) {
    TmsMailAddress address("Ann", "ann@x");
    bool seen = false;
    WhenDialogShows(
        [](TMailAddressDlg& dlg) {
            EXPECT_EQ(Bytes(dlg.NameEdit->text()), "Ann");
            // 300 characters go in, and the first 255 are expected back.
            dlg.NameEdit->setText(QString(300, 'n'));
            dlg.AddressEdit->setText("bob@x");
            dlg.OKButton->click();
        },
        &seen);
    address.Edit();
    // Action writes Seen from inside the call above. If it stayed false, the expectations in the
    // lambda never ran.
    ASSERT_TRUE(seen);
    EXPECT_EQ(address.Name().str(), std::string(255, 'n'));
    EXPECT_EQ(address.Address().str(), "bob@x");
}

TEST(TMailAddressDlg, EditWithCancelChangesNothing) {
    TmsMailAddress address("Ann", "ann@x");
    bool seen = false;
    WhenDialogShows(
        [](TMailAddressDlg& dlg) {
            dlg.NameEdit->setText("Someone else");
            dlg.AddressEdit->setText("other@x");
            dlg.CancelButton->click();
        },
        &seen);
    // Cancel must show both in the result and in the untouched fields.
    EXPECT_FALSE(EditMailAddress(address));
    ASSERT_TRUE(seen);
    EXPECT_EQ(address.Name().str(), "Ann");
    EXPECT_EQ(address.Address().str(), "ann@x");
}
