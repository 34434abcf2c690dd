// The mailbox list and the mailbox dialog, driven as a user would, and the Options dialog's
// button that opens them.

#include "MailboxDialogs.h"
#include "OptionsDialog.h"

#include "appfixture.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <deque>

using namespace apptest;
using Lines = std::vector<std::string>;

namespace {

class MailboxDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureApplication();
        Store = std::make_unique<TServerRegistry>();
        Store->SetServer("pop.first.example");
        Store->SetUserName("first");
        Store->SetPassword("pw1");
    }
    void TearDown() override { Settle(); }

    // Each step gets the next modal dialog that comes to the front (also one that comes back
    // when the dialog above it closed); a dialog left open after five seconds is closed, so no
    // test can hang.
    void RunModal(const std::function<void()>& Open,
                  std::deque<std::function<void(QWidget*)>> Steps) {
        QElapsedTimer clock;
        clock.start();
        QWidget* last = nullptr;
        QTimer poll;
        poll.setInterval(10);
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal != nullptr && modal != last && !Steps.empty()) {
                last = modal;
                // Queued: a step that opens a dialog must not run its loop inside this timer,
                // which could not fire again there.
                QMetaObject::invokeMethod(
                    modal, [step = std::move(Steps.front()), modal] { step(modal); },
                    Qt::QueuedConnection);
                Steps.pop_front();
            } else if (clock.elapsed() > 5000 && modal != nullptr) {
                ADD_FAILURE() << "dialog left open: " << modal->objectName().toStdString();
                modal->close();
            }
        });
        poll.start();
        Open();
        EXPECT_TRUE(Steps.empty()) << Steps.size() << " steps did not run";
    }

    static void Fill(QWidget* Dialog, const QString& Name, const QString& Server,
                     const QString& Password, int Security = 0) {
        auto* d = qobject_cast<TMailboxDlg*>(Dialog);
        ASSERT_NE(d, nullptr);
        d->NameEdit->setText(Name);
        d->ServerEdit->setText(Server);
        d->UserNameEdit->setText("user");
        d->PasswordEdit->setText(Password);
        d->SecurityComboBox->setCurrentIndex(Security);
    }
    static void Ok(QWidget* Dialog) {
        QTest::mouseClick(qobject_cast<TMailboxDlg*>(Dialog)->Buttons->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
    }
    static TMailboxListDlg* List(QWidget* Dialog) { return qobject_cast<TMailboxListDlg*>(Dialog); }

    PrivateHome Home;
    BoxRecorder Boxes;
    std::unique_ptr<TServerRegistry> Store;
};

TEST_F(MailboxDialogTest, AddEditAndRefuseThroughTheDialogs) {
    TMailboxListDlg list(*Store);
    ASSERT_EQ(list.MailboxList->count(), 1);
    EXPECT_EQ(list.MailboxList->item(0)->text(), "pop.first.example");
    EXPECT_FALSE(list.RemoveBtn->isEnabled()); // the only mailbox stays

    RunModal([&] { QTest::mouseClick(list.AddBtn, Qt::LeftButton); }, {[](QWidget* d) {
                 Fill(d, "Work", "pop.work.example:995", "pw2", 1);
                 EXPECT_EQ(qobject_cast<TMailboxDlg*>(d)->PasswordEdit->displayText(), "***");
                 Ok(d);
             }});
    ASSERT_EQ(Store->MailboxCount(), 2);
    TMailboxSettings work = Store->ReadMailbox(1);
    EXPECT_EQ(work.Name, "Work");
    EXPECT_EQ(work.Server, "pop.work.example:995");
    EXPECT_EQ(work.Password, "pw2");
    EXPECT_EQ(work.Security, ms::TmsSecurity::SslTls);
    EXPECT_EQ(list.MailboxList->item(1)->text(), "Work");
    EXPECT_EQ(list.CurrentIndex(), 1);

    // A duplicate name and a long password are refused with the dialog still open; Cancel
    // then leaves everything as it was.
    const Lines names = Store->MailboxNames();
    RunModal([&] { QTest::mouseClick(list.AddBtn, Qt::LeftButton); }, {[](QWidget* d) {
                 Fill(d, "WORK", "pop.other.example", "pw3");
                 Ok(d);
                 EXPECT_EQ(QApplication::activeModalWidget(), d);
                 Fill(d, "Other", "pop.other.example", QString(73, 'p'));
                 Ok(d);
                 EXPECT_EQ(QApplication::activeModalWidget(), d);
                 Fill(d, QString(41, 'n'), "pop.other.example", "pw3");
                 Ok(d);
                 EXPECT_EQ(QApplication::activeModalWidget(), d);
                 qobject_cast<TMailboxDlg*>(d)->reject();
             }});
    EXPECT_EQ(Boxes.Texts, (Lines{"A mailbox named \"Work\" already exists.", "String too long.",
                                  "Mailbox name is longer than 40 characters."}));
    EXPECT_EQ(Store->MailboxNames(), names);

    // Edit: a refused password changes nothing of the mailbox; an empty name of a further
    // mailbox becomes its host.
    list.MailboxList->setCurrentRow(1);
    RunModal([&] { QTest::mouseClick(list.EditBtn, Qt::LeftButton); }, {[](QWidget* d) {
                 auto* box = qobject_cast<TMailboxDlg*>(d);
                 EXPECT_EQ(box->NameEdit->text(), "Work");
                 EXPECT_EQ(box->PasswordEdit->text(), "pw2");
                 Fill(d, "Renamed", "pop.changed.example", QString(73, 'q'));
                 Ok(d);
                 Fill(d, "", "pop.changed.example:110", "pw9");
                 Ok(d);
             }});
    work = Store->ReadMailbox(1);
    EXPECT_EQ(work.Name, "pop.changed.example");
    EXPECT_EQ(work.Password, "pw9");
    EXPECT_EQ(Boxes.Texts.back(), "String too long.");
}

TEST_F(MailboxDialogTest, RemoveMoveAndEnabledAreStoredAtOnce) {
    for (const char* name : {"B", "C"}) {
        TMailboxSettings box;
        box.Name = name;
        box.Server = std::string("pop.") + name;
        Store->AddMailbox(box);
    }
    TMailboxListDlg list(*Store);
    const auto shown = [&] {
        Lines out;
        for (int i = 0; i < list.MailboxList->count(); ++i)
            out.push_back(list.MailboxList->item(i)->text().toStdString() +
                          (list.MailboxList->item(i)->checkState() == Qt::Checked ? "" : " off"));
        return out;
    };
    EXPECT_EQ(shown(), (Lines{"pop.first.example", "B", "C"}));

    list.MailboxList->setCurrentRow(0);
    EXPECT_FALSE(list.MoveUpBtn->isEnabled());
    QTest::mouseClick(list.MoveDownBtn, Qt::LeftButton);
    EXPECT_EQ(Store->MailboxNames(), (Lines{"B", "pop.first.example", "C"}));
    EXPECT_EQ(list.CurrentIndex(), 1);
    EXPECT_EQ(Store->Server(), "pop.B");

    list.MailboxList->item(2)->setCheckState(Qt::Unchecked);
    ASSERT_TRUE(WaitUntil([&] { return !Store->MailboxEnabled(2); }));
    EXPECT_EQ(shown(), (Lines{"B", "pop.first.example", "C off"}));

    list.MailboxList->setCurrentRow(0);
    QTest::mouseClick(list.RemoveBtn, Qt::LeftButton);
    EXPECT_EQ(shown(), (Lines{"pop.first.example", "C off"}));
    EXPECT_EQ(Store->MailboxCount(), 2);
    EXPECT_EQ(Store->Server(), "pop.first.example");
    EXPECT_FALSE(list.MoveDownBtn->isEnabled() && list.CurrentIndex() == 1);
    EXPECT_TRUE(Boxes.Texts.empty());
}

TEST_F(MailboxDialogTest, EveryCaptionFitsAtAnyFontSize) {
    for (int points : {8, 14, 28}) {
        SCOPED_TRACE(points);
        QFont font = QApplication::font();
        font.setPointSize(points);
        for (bool list : {false, true}) {
            std::unique_ptr<QDialog> d;
            if (list)
                d = std::make_unique<TMailboxListDlg>(*Store);
            else
                d = std::make_unique<TMailboxDlg>(false);
            d->setFont(font);
            // Laid out as it would show, without being drawn: drawing runs Qt's own image
            // threads, which the thread sanitizer cannot follow.
            d->setAttribute(Qt::WA_DontShowOnScreen);
            d->show();
            d->adjustSize();
            d->layout()->activate();
            for (const QLabel* label : d->findChildren<QLabel*>())
                EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
            for (const QPushButton* b : d->findChildren<QPushButton*>())
                EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
        }
    }
}

TEST_F(MailboxDialogTest, TheOptionsButtonCoversNothingAndTheFirstMailboxStaysInStep) {
    TOptionsDlg options;
    const QRect button = options.MailboxesBtn->geometry();
    EXPECT_EQ(options.MailboxesBtn->text(), "&Mailboxes...");
    EXPECT_TRUE(options.rect().contains(button));
    for (QWidget* w : options.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w != options.MailboxesBtn && w->objectName() != "Bevel1") {
            EXPECT_FALSE(w->geometry().intersects(button)) << w->objectName().toStdString();
        }
    }
    EXPECT_FALSE(options.findChild<QFrame*>("Bevel1")->geometry().intersects(button));

    // Editing the first mailbox in the list shows in the Options dialog, so its OK stores the
    // new values, not the ones it was opened with.
    RunModal([&] { RunOptionsDialog(nullptr, *Store); },
             {[](QWidget* o) {
                  QTest::mouseClick(qobject_cast<TOptionsDlg*>(o)->MailboxesBtn, Qt::LeftButton);
              },
              [](QWidget* l) {
                  List(l)->MailboxList->setCurrentRow(0);
                  QTest::mouseClick(List(l)->EditBtn, Qt::LeftButton);
              },
              [](QWidget* d) {
                  Fill(d, "Mine", "pop.new.example", "pw-new", 2);
                  Ok(d);
              },
              // The list again, then the Options dialog again.
              [](QWidget* l) { QTest::mouseClick(List(l)->CloseBtn, Qt::LeftButton); },
              [](QWidget* w) {
                  auto* o = qobject_cast<TOptionsDlg*>(w);
                  ASSERT_NE(o, nullptr);
                  EXPECT_EQ(o->ServerEdit->text(), "pop.new.example");
                  EXPECT_EQ(o->PasswordEdit->text(), "pw-new");
                  EXPECT_EQ(o->SecurityComboBox->currentIndex(), 2);
                  QTest::mouseClick(o->OKBtn, Qt::LeftButton);
              }});
    EXPECT_EQ(Store->Server(), "pop.new.example");
    EXPECT_EQ(Store->UserName(), "user");
    EXPECT_EQ(Store->Password(), "pw-new");
    EXPECT_EQ(Store->Security(), ms::TmsSecurity::StartTls);
    EXPECT_EQ(Store->MailboxNames(), (Lines{"Mine"}));
    EXPECT_TRUE(Boxes.Texts.empty());
}

} // namespace
