// Set-up from the e-mail address: the servers found for it, searched on the worker Test and
// Detect use, shown with where each was learnt, and the chosen one put into the dialog's boxes.
// Nothing is logged in to and nothing is stored: the user reviews the boxes and OK stores them.
#pragma once

#include "discover/msdiscover.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QLineEdit;
class QPushButton;
class TConnectionTestControls;
class TSignInControls;
struct TConnectionOutcome;

// The search for an address's servers; it runs on a worker, with Options.Cancel and
// Options.OnProgress set.
using TDiscoverFunction = std::function<std::vector<ms::TmsFoundServer>(
    const std::string& Address, const ms::TmsDiscoveryOptions& Options)>;
// Replaces the search (tests); an empty function restores DiscoverAccount.
void SetDiscoverFunction(TDiscoverFunction Discover);

// One finding as the list shows it: "IMAP imap.example.org:993 SSL/TLS, user jo@example.org
// (configuration file)".
QString FindingText(const ms::TmsFoundServer& Found);

// The address box and the set-up button of a dialog, over its Test and Detect controls: the
// progress and the outcome show in their results, the findings in a list added there. The
// first finding fills the boxes at once and another one chosen in the list replaces it. A run
// ends as a Test does: the button again, the dialog's Cancel or OK, and the dialog's end.
class TAccountSetupControls : public QObject {
    Q_OBJECT

public:
    // Address and Button belong to the dialog, which places them; Tests is its Test and Detect.
    TAccountSetupControls(QLineEdit* Address, QPushButton* Button, TConnectionTestControls* Tests);
    ~TAccountSetupControls() override;

    QLineEdit* AddressEdit = nullptr;
    QPushButton* SetupButton = nullptr; // "Set &up"
    // What was found, best first; hidden until there is something.
    QComboBox* FindingsBox = nullptr;

    // The boxes a finding fills (the combo boxes' items carry their values).
    void Bind(QLineEdit* Server, QLineEdit* UserName, QComboBox* Security, QComboBox* Protocol);
    // The sign-in a finding that says OAuth2 chooses, with the provider its server implies.
    void BindSignIn(TSignInControls* SignIn) { FSignIn = SignIn; }

    void RunSetup();
    // Puts finding Index into the bound boxes.
    void Apply(int Index);
    bool Running() const noexcept { return FRunning; }

    const std::vector<ms::TmsFoundServer>& Found() const noexcept { return FFound; }

signals:
    // A run ended: found, nothing found, or cancelled (also by the dialog).
    void Finished(const TConnectionOutcome& Outcome);

private:
    void Begin();
    void End(const TConnectionOutcome& Outcome);
    // Says Text where the results show, without a run.
    void Tell(const QString& Text);

    TConnectionTestControls* FTests;
    QLineEdit* FServer = nullptr;
    QLineEdit* FUserName = nullptr;
    QComboBox* FSecurity = nullptr;
    QComboBox* FProtocol = nullptr;
    TSignInControls* FSignIn = nullptr;
    bool FRunning = false;
    QString FCaption;
    // What the last run found, in words, ahead of the finding filled in.
    QString FSummary;
    // Written by the run's worker, read here once it has ended.
    std::shared_ptr<std::vector<ms::TmsFoundServer>> FResult;
    std::vector<ms::TmsFoundServer> FFound;
};
