// The mailbox list and the mailbox dialog, driven as a user would, and the Options dialog's
// button that opens them.

#include "ui/MailboxDialogs.h"
#include "ui/OptionsDialog.h"

#include "appfixture.h"
#include "fakekeyring.h"

#include "ui/ConnectionTest.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <deque>
#include <map>
#include <optional>
#include <set>

using namespace apptest;
using Lines = std::vector<std::string>;
using apptest::TFakeKeyring;
using apptest::TFakeState;

namespace {

// Drives the mailbox dialogs by simulated clicks and keys, then compares what the widgets show
// with what the registry, the settings file and a fake keyring hold. The fixture's Store starts
// each test with one mailbox. Most tests copy it into a TMailboxListDraft, change the draft
// through a TMailboxListDlg and call Apply, checking that Store stays as it was until then. Two
// tests start from the Options dialog instead, where its OK does the storing. A dialog that blocks
// in its own event loop is reached through RunModal, which hands it the next queued step. Message
// boxes and questions are recorded, so a test can check their texts.
class MailboxDialogTest : public ::testing::Test {
protected:
    // The first mailbox gets a host but no name, which is why the tests expect it to be listed as
    // "pop.first.example".
    void SetUp() override {
        EnsureApplication();
        Store = std::make_unique<TServerRegistry>();
        Store->SetServer("pop.first.example");
        Store->SetUserName("first");
        Store->SetPassword("pw1");
    }
    // Runs before the fixture's members are destroyed, so Store and Home still exist here.
    void TearDown() override { Settle(); }

    // Each step gets the next modal dialog that comes to the front (also one that comes back
    // when the dialog above it closed); a dialog left open after five seconds is closed, so no
    // test can hang.
    void RunModal(const std::function<void()>& Open,
                  std::deque<std::function<void(QWidget*)>> Steps) {
        // Started once and not reset between steps, so the five seconds cover the whole run and
        // not a single dialog.
        QElapsedTimer clock;
        clock.start();
        // The dialog that was given the latest step. Without it the next poll, 10 ms later, would
        // spend a further step on the same dialog. When dialog B closes over dialog A, last is B
        // and the active one is A, so A counts as new and gets the next step.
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
                // The callable has already been moved into the queued call, so dropping the
                // emptied slot loses nothing. From here on the step counts as used, although it
                // runs later.
                Steps.pop_front();
            } else if (clock.elapsed() > 5000 && modal != nullptr) {
                // Reached when the dialog in front has had its step, or when no steps remain.
                // Closing it lets the blocked Open return, so the test fails here and does not
                // hang.
                ADD_FAILURE() << "dialog left open: " << modal->objectName().toStdString();
                modal->close();
            }
        });
        // Must start before Open: Open does not return while the dialog is up, and the timer fires
        // inside that dialog's event loop.
        poll.start();
        Open();
        // Leftover steps mean that fewer dialogs came to the front than the test expected.
        EXPECT_TRUE(Steps.empty()) << Steps.size() << " steps did not run";
    }

    // Static, so steps without captures can call it. The user name is fixed to "user", and the
    // protocol and folder are left alone. Security is a combo box index: the tests expect 1 to
    // store SslTls and 2 to store StartTls. The ASSERT leaves Fill alone, not the step that called
    // it.
    static void Fill(QWidget* Dialog, const QString& Name, const QString& Server,
                     const QString& Password, int Security = 0) {
        auto* d = qobject_cast<TMailboxDlg*>(Dialog);
        ASSERT_NE(d, nullptr);
        d->NameEdit->setText(Name);
        d->ServerEdit->setText(Server);
        d->UserNameEdit->setText("user");
        d->PasswordEdit->setText(Password);
        // Has to follow setText, which clears the modified flag of a QLineEdit.
        d->PasswordEdit->setModified(true); // as typing would
        d->SecurityComboBox->setCurrentIndex(Security);
    }
    // Clicks the real button, so the dialog's own checks run and may refuse. A caller that expects
    // a refusal looks afterwards whether the dialog is still the active modal one.
    static void Ok(QWidget* Dialog) {
        QTest::mouseClick(qobject_cast<TMailboxDlg*>(Dialog)->Buttons->button(QDialogButtonBox::Ok),
                          Qt::LeftButton);
    }
    static TMailboxListDlg* List(QWidget* Dialog) { return qobject_cast<TMailboxListDlg*>(Dialog); }

    // An absent file gives "<missing>" and not an empty string, so it cannot pass for an empty
    // file in a comparison.
    std::string ReadRaw() const {
        QFile f(QString::fromStdString(Home.ConfigFile()));
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
    }
    // One stored value as the file has it; nullopt when the key is absent.
    std::optional<std::string> Stored(const std::string& Section, const char* Ident) const {
        // Going through the section's entries tells an absent key from one stored with an empty
        // value.
        for (const auto& [ident, value] : Store->IniFile().ReadSection(Section))
            if (ident == Ident)
                return value;
        return std::nullopt;
    }
    // Writes past the registry, so a test can plant values such as "X400" or "imap" as if they
    // were already in the file. The QSettings object is a temporary: its destructor at the end of
    // the statement writes the change out before the file is read again.
    void SetRaw(const std::string& Section, const char* Ident, const char* Value) {
        QSettings(QString::fromStdString(Home.ConfigFile()), QSettings::IniFormat)
            .setValue(QString::fromStdString(Section + "/" + Ident), QString::fromUtf8(Value));
    }

    // Declared first, hence built first and destroyed last: the settings file that Store works on
    // lies in it.
    PrivateHome Home;
    // Texts grows over the whole test, so a comparison covers every box recorded so far.
    BoxRecorder Boxes;
    // Answer decides the reply to a question. The tests that leave it alone rely on the reply
    // being yes.
    QuestionRecorder Questions;
    // A pointer, so that a test can replace the registry, for example with one that has a keyring.
    std::unique_ptr<TServerRegistry> Store;
};

TEST_F(MailboxDialogTest, AddEditAndRefuseThroughTheDialogs) {
    TMailboxListDraft draft(*Store);
    // The list is not run modally. Its buttons take clicks directly, so the first dialog RunModal
    // meets is the one a button opens.
    TMailboxListDlg list(draft);
    ASSERT_EQ(list.MailboxList->count(), 1);
    EXPECT_EQ(list.MailboxList->item(0)->text(), "pop.first.example");
    EXPECT_FALSE(list.RemoveBtn->isEnabled()); // the only mailbox stays

    RunModal([&] { QTest::mouseClick(list.AddBtn, Qt::LeftButton); }, {[](QWidget* d) {
                 Fill(d, "Work", "pop.work.example:995", "pw2", 1);
                 // The password box shows one mask character for each character typed: three for
                 // "pw2".
                 EXPECT_EQ(qobject_cast<TMailboxDlg*>(d)->PasswordEdit->displayText(), "***");
                 Ok(d);
             }});
    EXPECT_EQ(Store->MailboxCount(), 1); // stored when the draft is applied
    draft.Apply(*Store);
    ASSERT_EQ(Store->MailboxCount(), 2);
    TMailboxSettings work = Store->ReadMailbox(1);
    EXPECT_EQ(work.Name, "Work");
    EXPECT_EQ(work.Server, "pop.work.example:995");
    EXPECT_EQ(work.Password, "pw2");
    EXPECT_EQ(work.Security, ms::TmsSecurity::SslTls);
    EXPECT_EQ(list.MailboxList->item(1)->text(), "Work");
    // The added mailbox becomes the current row, so Edit or Remove would act on it next.
    EXPECT_EQ(list.CurrentIndex(), 1);

    // A duplicate name and a long password are refused with the dialog still open; Cancel
    // then leaves everything as it was.
    const Lines names = Store->MailboxNames();
    RunModal([&] { QTest::mouseClick(list.AddBtn, Qt::LeftButton); }, {[](QWidget* d) {
                 // "WORK" clashes with the stored "Work", so names are compared without regard to
                 // case. The message quotes the name as it is stored.
                 Fill(d, "WORK", "pop.other.example", "pw3");
                 Ok(d);
                 EXPECT_EQ(QApplication::activeModalWidget(), d);
                 // Name and server are acceptable this time, so the 73 characters of the password
                 // are the one reason left to refuse.
                 Fill(d, "Other", "pop.other.example", QString(73, 'p'));
                 Ok(d);
                 EXPECT_EQ(QApplication::activeModalWidget(), d);
                 // One character over the limit of 40 that the message states.
                 Fill(d, QString(41, 'n'), "pop.other.example", "pw3");
                 Ok(d);
                 EXPECT_EQ(QApplication::activeModalWidget(), d);
                 qobject_cast<TMailboxDlg*>(d)->reject();
             }});
    EXPECT_EQ(Boxes.Texts, (Lines{"A mailbox named \"Work\" already exists.", "String too long.",
                                  "Mailbox name is longer than 40 characters."}));
    // The earlier Apply had cleared the changed state, and neither the three refusals nor Cancel
    // set it again.
    EXPECT_FALSE(draft.Changed());
    EXPECT_EQ(draft.Names(), names);
    EXPECT_EQ(Store->MailboxNames(), names);

    // Edit: a refused password changes nothing of the mailbox; an empty name of a further
    // mailbox becomes its host.
    list.MailboxList->setCurrentRow(1);
    RunModal([&] { QTest::mouseClick(list.EditBtn, Qt::LeftButton); }, {[](QWidget* d) {
                 auto* box = qobject_cast<TMailboxDlg*>(d);
                 EXPECT_EQ(box->NameEdit->text(), "Work");
                 EXPECT_EQ(box->PasswordEdit->text(), "pw2");
                 // The new name and server are acceptable, but the long password makes the dialog
                 // refuse all the fields together.
                 Fill(d, "Renamed", "pop.changed.example", QString(73, 'q'));
                 Ok(d);
                 // With the name empty, the host without its port becomes the name:
                 // "pop.changed.example:110" gives "pop.changed.example".
                 Fill(d, "", "pop.changed.example:110", "pw9");
                 Ok(d);
             }});
    draft.Apply(*Store);
    work = Store->ReadMailbox(1);
    EXPECT_EQ(work.Name, "pop.changed.example");
    EXPECT_EQ(work.Password, "pw9");
    EXPECT_EQ(Boxes.Texts.back(), "String too long.");
}

TEST_F(MailboxDialogTest, RemoveMoveAndEnabledAreStoredWhenTheDraftIsApplied) {
    for (const char* name : {"B", "C"}) {
        TMailboxSettings box;
        box.Name = name;
        box.Server = std::string("pop.") + name;
        Store->AddMailbox(box);
    }
    TMailboxListDraft draft(*Store);
    TMailboxListDlg list(draft);
    // Reads the rows afresh on each call. An unchecked row gets " off" after its text, so a
    // switched-off C reads "C off".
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
    // The move has changed the draft, while the registry keeps the old order until Apply.
    EXPECT_EQ(Store->MailboxNames(), (Lines{"pop.first.example", "B", "C"}));
    draft.Apply(*Store);
    EXPECT_EQ(Store->MailboxNames(), (Lines{"B", "pop.first.example", "C"}));
    // The selection follows the moved mailbox from row 0 to row 1.
    EXPECT_EQ(list.CurrentIndex(), 1);
    // Server() speaks for whichever mailbox is first, so moving B to the front changes its answer.
    EXPECT_EQ(Store->Server(), "pop.B");

    list.MailboxList->item(2)->setCheckState(Qt::Unchecked);
    // The draft takes over a changed check mark a little later, through the event loop, so the
    // test has to wait for it.
    ASSERT_TRUE(WaitUntil([&] { return !draft.Mailbox(2).Enabled; }));
    EXPECT_TRUE(Store->MailboxEnabled(2));
    draft.Apply(*Store);
    EXPECT_FALSE(Store->MailboxEnabled(2));
    EXPECT_EQ(shown(), (Lines{"B", "pop.first.example", "C off"}));

    list.MailboxList->setCurrentRow(0);
    // B is the first mailbox at this point. Its removal makes the next one first, which Server()
    // shows once the draft is applied.
    QTest::mouseClick(list.RemoveBtn, Qt::LeftButton);
    EXPECT_EQ(Questions.Texts, (Lines{"Remove mailbox B and its stored password?"}));
    EXPECT_EQ(shown(), (Lines{"pop.first.example", "C off"}));
    EXPECT_EQ(Store->MailboxCount(), 3);
    draft.Apply(*Store);
    EXPECT_EQ(Store->MailboxCount(), 2);
    EXPECT_EQ(Store->Server(), "pop.first.example");
    EXPECT_FALSE(list.MoveDownBtn->isEnabled() && list.CurrentIndex() == 1);
    EXPECT_TRUE(Boxes.Texts.empty());
}

TEST_F(MailboxDialogTest, EveryCaptionFitsAtAnyFontSize) {
    TMailboxListDraft draft(*Store);
    for (int points : {8, 14, 28}) {
        SCOPED_TRACE(points);
        QFont font = QApplication::font();
        font.setPointSize(points);
        // One pass for the mailbox dialog and one for the list, at each font size.
        for (bool list : {false, true}) {
            std::unique_ptr<QDialog> d;
            if (list)
                d = std::make_unique<TMailboxListDlg>(draft);
            else
                d = std::make_unique<TMailboxDlg>(false);
            // Set before the dialog is shown, so the size hints and the layout are worked out with
            // this font.
            d->setFont(font);
            // Laid out as it would show, without being drawn: drawing runs Qt's own image
            // threads, which the thread sanitizer cannot follow.
            d->setAttribute(Qt::WA_DontShowOnScreen);
            d->show();
            d->adjustSize();
            // Carries out any pending layout at once, since the widths are read right after it
            // with no event loop in between.
            d->layout()->activate();
            // A label narrower than its size hint would cut its caption off.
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
    // geometry() is given in the parent's coordinates, so direct children are the ones whose
    // rectangles can be compared with the button's.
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
                  // The list opens inside this click, so this step returns when the list closes.
                  // Options then comes to the front again and takes the last step. The path is
                  // Options, list, mailbox, list, Options, with one step for each.
                  QTest::mouseClick(qobject_cast<TOptionsDlg*>(o)->MailboxesBtn, Qt::LeftButton);
              },
              [](QWidget* l) {
                  List(l)->MailboxList->setCurrentRow(0);
                  QTest::mouseClick(List(l)->EditBtn, Qt::LeftButton);
              },
              [](QWidget* d) {
                  Fill(d, "Mine", "pop.new.example", "pw-new", 2);
                  // IMAP is chosen before the folder is filled in, because the folder box is
                  // enabled for IMAP alone.
                  qobject_cast<TMailboxDlg*>(d)->ProtocolComboBox->setCurrentIndex(1);
                  qobject_cast<TMailboxDlg*>(d)->FolderEdit->setText("Lists");
                  Ok(d);
              },
              // The list again, then the Options dialog again.
              [](QWidget* l) { QTest::mouseClick(List(l)->CloseBtn, Qt::LeftButton); },
              [](QWidget* w) {
                  auto* o = qobject_cast<TOptionsDlg*>(w);
                  ASSERT_NE(o, nullptr);
                  // Nothing has been stored yet. The boxes already show the edited values, because
                  // OK writes what they hold and old texts would overwrite the edit.
                  EXPECT_EQ(o->ServerEdit->text(), "pop.new.example");
                  EXPECT_EQ(o->PasswordEdit->text(), "pw-new");
                  EXPECT_EQ(o->SecurityComboBox->currentIndex(), 2);
                  EXPECT_EQ(o->ProtocolComboBox->currentIndex(), 1);
                  EXPECT_EQ(o->FolderEdit->text(), "Lists");
                  QTest::mouseClick(o->OKBtn, Qt::LeftButton);
              }});
    EXPECT_EQ(Store->Server(), "pop.new.example");
    EXPECT_EQ(Store->UserName(), "user");
    EXPECT_EQ(Store->Password(), "pw-new");
    EXPECT_EQ(Store->Security(), ms::TmsSecurity::StartTls);
    EXPECT_EQ(Store->Protocol(), ms::TmsMailProtocol::Imap);
    EXPECT_EQ(Store->Folder(), "Lists");
    EXPECT_EQ(Store->MailboxNames(), (Lines{"Mine"}));
    EXPECT_TRUE(Boxes.Texts.empty());
}

// Every kind of change made in the list, with the passwords in a keyring: Cancel, Escape and the
// close box of Options leave the settings file byte for byte and the keyring item for item as
// they were; OK stores them all, the first mailbox's boxes in step with the list.
TEST_F(MailboxDialogTest, OptionsCancelledKeepsFileAndKeyringAsTheyWereAndOkStoresEveryChange) {
    using TItems = std::map<TFakeState::TKey, std::pair<std::string, std::string>>;
    // Copies labels and secrets while holding the state's lock, so the comparison works on a
    // snapshot that the keyring can no longer change.
    const auto items = [](TFakeState& State) {
        std::lock_guard<std::mutex> guard(State.Lock);
        TItems out;
        for (const auto& [key, item] : State.Items)
            out[key] = {item.Label, item.Secret};
        return out;
    };
    // End is the way the Options dialog is left, and Stored says whether the changes must then be
    // found in the file and the keyring.
    struct Case {
        const char* Name;
        std::function<void(TOptionsDlg*)> End;
        bool Stored;
    };
    const Case cases[] = {
        {"Cancel", [](TOptionsDlg* o) { QTest::mouseClick(o->CancelBtn, Qt::LeftButton); }, false},
        {"Escape", [](TOptionsDlg* o) { QTest::keyClick(o, Qt::Key_Escape); }, false},
        {"close box", [](TOptionsDlg* o) { o->close(); }, false},
        {"OK", [](TOptionsDlg* o) { QTest::mouseClick(o->OKBtn, Qt::LeftButton); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The old registry goes before its file is deleted, so nothing of the previous case can be
        // written into the new one.
        Store.reset();
        QFile::remove(QString::fromStdString(Home.ConfigFile()));
        // Shared with the keyring object that the registry owns, so the test can look at the items
        // from outside.
        auto keyring = std::make_shared<TFakeState>();
        Store = std::make_unique<TServerRegistry>(std::make_unique<TFakeKeyring>(keyring));
        Store->SetServer("pop.first.example");
        Store->SetUserName("first");
        Store->SetPassword("pw1");
        // A setting these steps do not touch. It must still be 7 after OK.
        Store->SetTickCount(7);
        for (const char* name : {"Work", "Home", "Club"}) {
            TMailboxSettings box;
            box.Name = name;
            box.Server = std::string("pop.") + name + ".example";
            box.UserName = "u";
            box.Password = std::string("pw-") + name;
            Store->AddMailbox(box);
        }
        // Password writes have to be finished before the two snapshots are taken. A late one would
        // look like a change made by the dialogs.
        ASSERT_TRUE(Store->Passwords().Flush(std::chrono::seconds(10)));
        const std::string file = ReadRaw();
        const TItems kept = items(*keyring);
        // One item for the first mailbox and one each for Work, Home and Club.
        ASSERT_EQ(kept.size(), 4u);
        EXPECT_EQ(file.find("Password="), std::string::npos); // all in the keyring

        // The recorder outlives the cases, and each case expects exactly one question.
        Questions.Texts.clear();
        RunModal([&] { RunOptionsDialog(nullptr, *Store); },
                 {[](QWidget* o) {
                      QTest::mouseClick(qobject_cast<TOptionsDlg*>(o)->MailboxesBtn,
                                        Qt::LeftButton);
                  },
                  // The first mailbox: renamed, another server, a new password.
                  [](QWidget* l) {
                      List(l)->MailboxList->setCurrentRow(0);
                      QTest::mouseClick(List(l)->EditBtn, Qt::LeftButton);
                  },
                  [](QWidget* d) {
                      Fill(d, "Mine", "pop.mine.example", "pw-mine", 1);
                      Ok(d);
                  },
                  // Work renamed, its password (only the keyring has it) kept.
                  [](QWidget* l) {
                      List(l)->MailboxList->setCurrentRow(1);
                      QTest::mouseClick(List(l)->EditBtn, Qt::LeftButton);
                  },
                  [](QWidget* w) {
                      auto* d = qobject_cast<TMailboxDlg*>(w);
                      EXPECT_EQ(d->PasswordEdit->text(), "");
                      EXPECT_EQ(d->PasswordEdit->placeholderText(), "(unchanged)");
                      // The name alone is set here, not through Fill, which would put a text into
                      // the password box and mark it modified. Left untouched, the box means that
                      // the stored password stays.
                      d->NameEdit->setText("Office");
                      Ok(d);
                  },
                  // Home removed, Club switched off and moved up, one added.
                  [](QWidget* l) {
                      auto* list = List(l);
                      // The rows are Mine, Office, Home, Club. Removing row 2 brings Club there,
                      // and moving it up gives Mine, Club, Office. The added mailbox then goes to
                      // the end.
                      list->MailboxList->setCurrentRow(2);
                      QTest::mouseClick(list->RemoveBtn, Qt::LeftButton);
                      list->MailboxList->item(2)->setCheckState(Qt::Unchecked);
                      QTest::qWait(0); // the check is taken after the click
                      list->MailboxList->setCurrentRow(2);
                      QTest::mouseClick(list->MoveUpBtn, Qt::LeftButton);
                      // Last in this step, because it opens the next dialog and returns when that
                      // one closes.
                      QTest::mouseClick(list->AddBtn, Qt::LeftButton);
                  },
                  [](QWidget* d) {
                      Fill(d, "Extra", "pop.extra.example", "pw-extra", 1);
                      Ok(d);
                  },
                  [](QWidget* l) {
                      Lines shown;
                      for (int i = 0; i < List(l)->MailboxList->count(); ++i) {
                          const QListWidgetItem* item = List(l)->MailboxList->item(i);
                          shown.push_back(item->text().toStdString() +
                                          (item->checkState() == Qt::Checked ? "" : " off"));
                      }
                      EXPECT_EQ(shown, (Lines{"Mine", "Club off", "Office", "Extra"}));
                      QTest::mouseClick(List(l)->CloseBtn, Qt::LeftButton);
                  },
                  [&c](QWidget* w) {
                      // Options is in front again and must show the draft's first mailbox, in the
                      // cases that end in Cancel too.
                      auto* o = qobject_cast<TOptionsDlg*>(w);
                      ASSERT_NE(o, nullptr);
                      EXPECT_EQ(o->ServerEdit->text(), "pop.mine.example");
                      EXPECT_EQ(o->UserNameEdit->text(), "user");
                      EXPECT_EQ(o->PasswordEdit->text(), "pw-mine");
                      EXPECT_EQ(o->SecurityComboBox->currentIndex(), 1);
                      c.End(o);
                  }});
        EXPECT_EQ(Questions.Texts, (Lines{"Remove mailbox Home and its stored password?"}));
        // The message after << is evaluated on failure alone, so front() is not called on an empty
        // list.
        EXPECT_TRUE(Boxes.Texts.empty()) << Boxes.Texts.front();
        // Waits again, so that a write still under way shows up in the comparison below, for the
        // cancelled cases as well.
        ASSERT_TRUE(Store->Passwords().Flush(std::chrono::seconds(10)));
        if (!c.Stored) {
            EXPECT_EQ(ReadRaw(), file);
            EXPECT_EQ(items(*keyring), kept);
            continue;
        }
        EXPECT_EQ(Store->MailboxNames(), (Lines{"Mine", "Club", "Office", "Extra"}));
        EXPECT_TRUE(Store->MailboxEnabled(0));
        EXPECT_FALSE(Store->MailboxEnabled(1));
        EXPECT_TRUE(Store->MailboxEnabled(2));
        EXPECT_EQ(Store->Server(), "pop.mine.example");
        EXPECT_EQ(Store->TickCount(), 7);
        EXPECT_EQ(Store->Security(), ms::TmsSecurity::SslTls);
        // Listed by new position: Club moved from fourth to second, and Office still has the
        // password it had as Work.
        const Lines passwords{"pw-mine", "pw-Club", "pw-Work", "pw-extra"};
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(Store->MailboxPassword(i), passwords[static_cast<std::size_t>(i)]) << i;
        // Each secret sits with its mailbox under its new name; Home's went with it.
        EXPECT_EQ(items(*keyring),
                  (TItems{{{"Email", "pop.mine.example", "user"}, {"Postwatch: Mine", "pw-mine"}},
                          {{"Mailbox2", "pop.Club.example", "u"}, {"Postwatch: Club", "pw-Club"}},
                          {{"Mailbox3", "pop.Work.example", "u"}, {"Postwatch: Office", "pw-Work"}},
                          {{"Mailbox4", "pop.extra.example", "user"},
                           {"Postwatch: Extra", "pw-extra"}}}));
    }
}

// Remove asks first; No leaves the list and the draft as they were, Yes removes from the draft
// alone.
TEST_F(MailboxDialogTest, RemoveAsksAndNoChangesNothing) {
    TMailboxSettings work;
    work.Name = "Work";
    work.Server = "pop.work.example";
    work.Password = "pw2";
    Store->AddMailbox(work);
    // Taken after the second mailbox is added. An unchanged draft, and a changed one not yet
    // applied, must both leave these bytes alone.
    const std::string file = ReadRaw();
    TMailboxListDraft draft(*Store);
    TMailboxListDlg list(draft);
    list.MailboxList->setCurrentRow(1);
    Questions.Answer = false;
    QTest::mouseClick(list.RemoveBtn, Qt::LeftButton);
    EXPECT_EQ(Questions.Texts, (Lines{"Remove mailbox Work and its stored password?"}));
    EXPECT_EQ(list.MailboxList->count(), 2);
    EXPECT_EQ(list.CurrentIndex(), 1);
    EXPECT_FALSE(draft.Changed());
    // Applying a draft without changes must not rewrite the file in any way.
    draft.Apply(*Store);
    EXPECT_EQ(ReadRaw(), file);

    Questions.Answer = true;
    QTest::mouseClick(list.RemoveBtn, Qt::LeftButton);
    // The first question is still in the list, so the second click brings the count to two.
    EXPECT_EQ(Questions.Texts.size(), 2u);
    EXPECT_EQ(list.MailboxList->count(), 1);
    EXPECT_EQ(ReadRaw(), file);
    draft.Apply(*Store);
    EXPECT_EQ(Store->MailboxNames(), (Lines{"pop.first.example"}));
    EXPECT_TRUE(Boxes.Texts.empty());
}

// Protocol and folder through the list's Edit, for a further mailbox and for the first: shown as
// stored, written only when they say something, so the file of a POP3 user stays byte for byte.
TEST_F(MailboxDialogTest, ProtocolAndFolderRoundTripThroughTheDialogAndTheFile) {
    struct Case {
        const char* Name;
        // Row 0 is the first mailbox and row 1 the added one. It also picks the section of the
        // file that is prepared and checked.
        int Row;
        const char* Protocol; // as stored; nullptr: absent
        const char* Folder;
        // Combo box index: 0 is POP3 and 1 is IMAP.
        int ShownProtocol;
        const char* ShownFolder;
        int Choose;       // -1 leaves the protocol as shown
        const char* Type; // nullptr leaves the folder as shown
        // An empty optional means that the key must be absent, which differs from a key with an
        // empty value.
        std::optional<std::string> WantProtocol;
        std::optional<std::string> WantFolder;
    };
    const std::optional<std::string> absent;
    const Case cases[] = {
        {"POP3 user, further mailbox", 1, nullptr, nullptr, 0, "INBOX", -1, nullptr, absent,
         absent},
        {"POP3 user, first mailbox", 0, nullptr, nullptr, 0, "INBOX", -1, nullptr, absent, absent},
        {"IMAP with a folder", 1, nullptr, nullptr, 0, "INBOX", 1, "Archive/2024", "IMAP",
         "Archive/2024"},
        {"IMAP with an empty folder is INBOX", 1, nullptr, nullptr, 0, "INBOX", 1, "", "IMAP",
         absent},
        {"first mailbox to IMAP", 0, nullptr, nullptr, 0, "INBOX", 1, "Entw\xC3\xBCrfe", "IMAP",
         "Entw\xC3\xBCrfe"},
        {"stored in lower case, untouched", 1, "imap", "Lists.qt", 1, "Lists.qt", -1, nullptr,
         "imap", "Lists.qt"},
        // The folder box is not in play for POP3: what it holds then is not stored.
        {"back to POP3 keeps the folder", 1, "IMAP", "Work", 1, "Work", 0, "Typed later", "POP3",
         "Work"},
        {"unknown protocol shows and stores POP3", 1, "X400", nullptr, 0, "INBOX", -1, nullptr,
         "POP3", absent},
        // As the check takes it: the client sends such a name encoded, never raw.
        {"a tab in the folder is kept", 1, nullptr, nullptr, 0, "INBOX", 1, "A\tB", "IMAP", "A\tB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clears away the keys that the previous case wrote, as several cases depend on Protocol
        // or Folder being absent.
        QFile::remove(QString::fromStdString(Home.ConfigFile()));
        Store->SetServer("pop.first.example");
        Store->SetUserName("first");
        Store->SetPassword("pw1");
        TMailboxSettings work;
        work.Name = "Work";
        work.Server = "pop.work.example";
        work.UserName = "w";
        work.Password = "pw2";
        Store->AddMailbox(work);
        const std::string section = TServerRegistry::MailboxSection(c.Row);
        // A null pointer writes no key at all, so the case shows what the dialog makes of a
        // missing one.
        if (c.Protocol)
            SetRaw(section, "Protocol", c.Protocol);
        if (c.Folder)
            SetRaw(section, "Folder", c.Folder);
        const std::string before = ReadRaw();

        // Built after the raw writes, so the draft starts from the planted values.
        TMailboxListDraft draft(*Store);
        TMailboxListDlg list(draft);
        list.MailboxList->setCurrentRow(c.Row);
        RunModal([&] { QTest::mouseClick(list.EditBtn, Qt::LeftButton); }, {[&c](QWidget* w) {
                     auto* d = qobject_cast<TMailboxDlg*>(w);
                     ASSERT_NE(d, nullptr);
                     EXPECT_EQ(d->ProtocolComboBox->currentIndex(), c.ShownProtocol);
                     EXPECT_EQ(d->FolderEdit->text().toStdString(), c.ShownFolder);
                     EXPECT_EQ(d->FolderEdit->isEnabled(), c.ShownProtocol == 1);
                     if (c.Choose >= 0)
                         d->ProtocolComboBox->setCurrentIndex(c.Choose);
                     // Comes after the protocol choice. In the case that goes back to POP3 the box
                     // is disabled by now, yet setText still fills it, and "Typed later" must not
                     // replace the stored "Work".
                     if (c.Type)
                         d->FolderEdit->setText(QString::fromUtf8(c.Type));
                     Ok(d);
                 }});
        draft.Apply(*Store);
        EXPECT_TRUE(Boxes.Texts.empty());
        EXPECT_EQ(Stored(section, "Protocol"), c.WantProtocol);
        EXPECT_EQ(Stored(section, "Folder"), c.WantFolder);
        // Pressing OK on untouched defaults must not add keys that spell those defaults out.
        if (!c.WantProtocol && !c.WantFolder) {
            EXPECT_EQ(ReadRaw(), before);
        }
        // The check reads what was stored.
        const ms::TmsMailbox checked = Store->Mailbox(c.Row);
        // "imap" counts as IMAP here although its case is kept in the file. An absent key counts
        // as POP3.
        const bool imap =
            c.WantProtocol &&
            QString::fromStdString(*c.WantProtocol).compare("IMAP", Qt::CaseInsensitive) == 0;
        EXPECT_EQ(checked.Protocol, imap ? ms::TmsMailProtocol::Imap : ms::TmsMailProtocol::Pop3);
        // A folder that is not stored is read as INBOX.
        EXPECT_EQ(checked.Folder, c.WantFolder.value_or("INBOX"));
    }
}

TEST_F(MailboxDialogTest, TheServerCaptionTheFolderAndDetectFollowTheProtocol) {
    TMailboxDlg d(false);
    ASSERT_EQ(d.ProtocolComboBox->count(), 2);
    EXPECT_EQ(d.ProtocolComboBox->itemText(0), "POP3");
    EXPECT_EQ(d.ProtocolComboBox->itemData(0).toInt(), static_cast<int>(ms::TmsMailProtocol::Pop3));
    EXPECT_EQ(d.ProtocolComboBox->itemText(1), "IMAP");
    EXPECT_EQ(d.ProtocolComboBox->itemData(1).toInt(), static_cast<int>(ms::TmsMailProtocol::Imap));
    EXPECT_EQ(d.ServerLabel->buddy(), d.ServerEdit);
    struct Step {
        int Index;
        const char* Caption;
        bool Folder;
        TSecurePorts Ports;
    };
    // POP3, IMAP and POP3 again, so the caption, the folder box and the ports are checked for a
    // change in both directions.
    for (const Step& s :
         {Step{0, "&POP3 Server:", false, Pop3Ports()}, Step{1, "&IMAP Server:", true, ImapPorts()},
          Step{0, "&POP3 Server:", false, Pop3Ports()}}) {
        SCOPED_TRACE(s.Index);
        d.ProtocolComboBox->setCurrentIndex(s.Index);
        EXPECT_EQ(d.ServerLabel->text(), s.Caption);
        EXPECT_EQ(d.FolderEdit->isEnabled(), s.Folder);
        EXPECT_EQ(d.ConnectionTest->DefaultPorts, s.Ports);
        // The expected ports come from the same function, so the check holds whatever the
        // environment of the test run sets.
        EXPECT_EQ(d.ConnectionTest->Ports, DetectPortsFromEnvironment(s.Ports));
        // The port typed into the server box is the user's: a change of protocol leaves it.
        d.ServerEdit->setText("mail.example:995");
    }
    EXPECT_EQ(d.ServerEdit->text(), "mail.example:995");

    // The new rows come after the old ones, so the old rows' Tab order is as it was, and each
    // new key belongs to its row alone.
    d.show();
    // Keyboard focus needs an active window. Without one, focusWidget() could not be relied on
    // below.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&d));
    // A disabled widget is left out of the Tab order, so IMAP has to be chosen for the folder box
    // to be reached.
    d.ProtocolComboBox->setCurrentIndex(1);
    d.NameEdit->setFocus();
    const std::vector<QWidget*> order = {d.ServerEdit,       d.UserNameEdit,     d.PasswordEdit,
                                         d.SecurityComboBox, d.ProtocolComboBox, d.FolderEdit};
    for (QWidget* next : order) {
        // Sent to the widget that has the focus now, so each press goes on from where the last one
        // ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), next) << next->objectName().toStdString();
    }
    // A multiset keeps duplicates, so a key used by two captions is counted twice.
    std::multiset<QChar> keys;
    // The key is the character after the ampersand, in lower case: "&IMAP Server:" gives i.
    for (const QLabel* l : d.findChildren<QLabel*>())
        if (const qsizetype at = l->text().indexOf(QLatin1Char('&')); at >= 0)
            keys.insert(l->text().at(at + 1).toLower());
    for (const QAbstractButton* b : d.findChildren<QAbstractButton*>())
        if (const qsizetype at = b->text().indexOf(QLatin1Char('&')); at >= 0)
            keys.insert(b->text().at(at + 1).toLower());
    for (auto [key, target] : {std::pair{Qt::Key_R, static_cast<QWidget*>(d.ProtocolComboBox)},
                               {Qt::Key_W, d.FolderEdit},
                               {Qt::Key_I, d.ServerEdit}}) {
        EXPECT_EQ(keys.count(QChar(key).toLower()), 1u) << char(key);
        // Back to the name box each time, so a key that does nothing cannot pass because of where
        // the focus already was.
        d.NameEdit->setFocus();
        // Goes to the dialog as a whole. Alt with a label's key moves the focus to that label's
        // buddy.
        QTest::keyClick(&d, key, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), target) << char(key);
    }
    d.reject();
}

} // namespace
