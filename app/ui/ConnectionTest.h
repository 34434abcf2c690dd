// Trying a mailbox's settings before they are stored: one check (Test), or the search for a
// secure way to connect (Detect), each on a worker of its own, and the controls a dialog shows
// for them.
#pragma once

#include "service/DetectRules.h"

#include "net/mstls.h"
#include "pop/mscheck.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSocketNotifier;
class QWidget;

struct TConnectionOutcome {
    enum class TResult { Succeeded, Failed, Canceled };
    TResult Result = TResult::Failed;
    // In plain words, server text escaped: "Logged in: 3 messages waiting", the error as the log
    // shows it, or what Detect found.
    std::string Text;
    // Detect only: the security that worked, and the server text that goes with it.
    std::optional<ms::TmsSecurity> Security;
    std::string Server;
    // A failure on the server's certificate: the certificate it offered (for Detect, at the
    // last attempt that got one).
    std::optional<ms::TmsCertificateInfo> Certificate;
};

// Gets the access token of a mailbox that signs in with its provider, on the worker of a run;
// raises what keeps it from one.
using TAccessTokenSource = std::function<std::string()>;

// Runs one test or detection at a time on a worker thread and reports its steps and the
// conversation (LineAdded) and the outcome (Finished) on the main thread. Cancel and the
// destructor end a run at once for the caller: its connection is shut, nothing more is reported,
// and the worker finishes by itself (Shutdown waits for those at the end of the program).
// Main thread only.
class TConnectionTest : public QObject {
    Q_OBJECT

public:
    explicit TConnectionTest(QObject* Parent = nullptr);
    ~TConnectionTest() override;

    // Seconds each silence of the server may last; 0 keeps the client's own.
    std::int32_t TimeOut = 0;

    // A run under way is cancelled first (without a Finished for it). With Token the mailbox
    // logs in with the access token it gets (once, before the first connection).
    void Test(const ms::TmsMailbox& Mailbox, TAccessTokenSource Token = {});
    // Tries the host of Mailbox.Server on Ports; a security that works is reported with the
    // server text for Defaults (see ServerFor).
    void Detect(const ms::TmsMailbox& Mailbox, const TSecurePorts& Ports,
                const TSecurePorts& Defaults, TAccessTokenSource Token = {});
    // Any other job on the same worker and with the same rules: Post hands a line over (and says
    // false once the run is cancelled, when nothing more is shown); Canceled turns true then.
    using TPost = std::function<bool(const std::string& Line)>;
    using TJob =
        std::function<TConnectionOutcome(const TPost& Post, const std::atomic<bool>& Canceled)>;
    void RunJob(TJob Job);
    // Ends the run at once with a Canceled outcome; nothing when none runs.
    void Cancel();
    bool Running() const noexcept { return FRun != nullptr; }

    // End of the program: shuts every connection still open, waits at most Bound for the
    // workers; true when none is left.
    static bool Shutdown(std::chrono::milliseconds Bound);

    struct TRun;

signals:
    void LineAdded(const QString& Line);
    void Finished(const TConnectionOutcome& Outcome);

private:
    void Launch(std::function<TConnectionOutcome(TRun&)> Job);
    void Abandon();
    void Drain();

    std::shared_ptr<TRun> FRun;
    std::unique_ptr<QSocketNotifier> FNotifier;
};

// The Test and Detect buttons of a mailbox dialog with the progress, the outcome and the
// conversation. The dialog places the buttons and ResultPanel and says how the values are read
// and what a detected security changes. The button of a run under way reads "Stop &Test" or "Stop
// D&etect". The caption of a mailbox's server box: "&POP3 Server:" or "&IMAP Server:".
QString ServerCaption(ms::TmsMailProtocol Protocol);

class TConnectionTestControls : public QObject {
    Q_OBJECT

public:
    // The widgets are children of Parent, not yet placed; ResultPanel starts hidden.
    explicit TConnectionTestControls(QWidget* Parent);
    ~TConnectionTestControls() override;

    QPushButton* TestButton = nullptr;   // "&Test"
    QPushButton* DetectButton = nullptr; // "D&etect"
    QWidget* ResultPanel = nullptr;
    QProgressBar* Progress = nullptr;
    QLabel* ResultLabel = nullptr;
    QPlainTextEdit* ConversationEdit = nullptr;
    TConnectionTest* Runner = nullptr;
    // Shown after a run that ended on the server's certificate: the certificate, and "Trust this
    // certificate for this mailbox", which makes its fingerprint TrustedCertificate. Made at the
    // first such run (null until then), so a dialog that never needs them lays out as before.
    QWidget* TrustPanel = nullptr;
    QLabel* CertificateLabel = nullptr;
    QPushButton* TrustButton = nullptr;
    // "sha256:HEX" of the certificate the mailbox trusts, empty for none: the dialog sets it from
    // the stored settings and stores it with the others; Test and Detect use it.
    std::string TrustedCertificate;

    // The values as they stand in the dialog.
    std::function<ms::TmsMailbox()> Mailbox;
    // Taken when a run starts: how an OAuth2 mailbox gets its access token, empty while the
    // mailbox logs in with its password.
    std::function<TAccessTokenSource()> SignIn;
    // Detect found a way: the dialog takes the security and the server text.
    std::function<void(ms::TmsSecurity Security, const std::string& Server)> ApplyDetected;
    // Called before ResultPanel shows for the first time, so the dialog can make room for it.
    std::function<void()> ShowResults;
    TSecurePorts Ports;        // what Detect tries
    TSecurePorts DefaultPorts; // the protocol's own

    // Mailbox and ApplyDetected over a dialog's own boxes (Protocol's and Security's items carry
    // their values), so Test and Detect read what is typed and Detect's finding goes back there.
    void Bind(QLineEdit* Server, QLineEdit* UserName, QLineEdit* Password, QComboBox* Security,
              QComboBox* Protocol, QLineEdit* Folder);
    // Detect tries the ports of Protocol (unless the environment names others).
    void SetProtocol(ms::TmsMailProtocol Protocol);

    void RunTest();
    void RunDetect();
    void Cancel();

signals:
    void Finished(const TConnectionOutcome& Outcome);

private:
    void Begin(QPushButton* Pressed, const QString& Caption);
    void End(const TConnectionOutcome& Outcome);
    void MakeTrustPanel();
    void Trust();

    std::string FOffered; // the fingerprint TrustButton would trust

    QPushButton* FPressed = nullptr;
    QString FPressedCaption;
};
