// The main window: start-up sequence, port and speed selection, status lamp, version display
// and the update button.
#pragma once

#include <QStringList>
#include <QWidget>

#include "detection/PrinterDetection.h"
#include "link/SerialLink.h"
#include "ports/PortOpenAdvice.h"
#include "session/PrinterSession.h"
#include "update/UpdateProcedure.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QComboBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace Ui {
class fmMain;
}

class UpdateRunner;

// The window is the face of detection and of the update procedure: both run on threads of
// their own and hand it values; the window's event loop runs from start to end, so it answers
// the desktop, repaints and shows the boxes while the printer works.
class TfmMain : public QWidget, public DetectionSink {
    Q_OBJECT

public:
    // Runs the start-up sequence: lists the ports, opens the first, starts detection. `trace`,
    // if given, records the line from the first open on; it must outlive the window.
    explicit TfmMain(QWidget* owner = nullptr, LinkTrace* trace = nullptr);
    ~TfmMain() override; // runs FormDestroy while the controls still exist

    // Handlers, named after the form's controls.
    void FormDestroy(QObject* Sender);
    void btEnviarClick(QObject* Sender);
    void TimerNoImprTimer(QObject* Sender);
    void cbPortaChange(QObject* Sender);
    void FormShow(QObject* Sender);

    // Repaints the window at once.
    void Refresh();

    // What the window holds, for whoever drives it without a printer that identifies itself
    // (tests, the picture of the window): its session, and detection stopped by hand.
    PrinterSession& Session() { return m_session; }
    void StopDetection() { m_detection.StopDetection(); }
    bool PortOpen() const { return m_link.IsOpen(); }
    bool DetectionRunning() const { return m_detection.DetectionRunning(); }
    bool PrinterIdentified() const { return m_session.PrinterIdentified.load(); }
    // What "Atualizar" runs: the update procedure, or a stand-in for it (tests).
    using UpdateProcedureFn =
        std::function<UpdateResult(PrinterSession&, UpdateFace&, const std::string& portName)>;
    void SetUpdateProcedure(UpdateProcedureFn procedure) { m_procedure = std::move(procedure); }
    // An update runs, from the click until its last box is answered.
    bool UpdateRunning() const { return m_update != nullptr; }
    // The update procedure has locked the window: the transfer runs until the application ends.
    bool TransferRunning() const { return m_transferRunning; }

    // What detection reports, mapped to the lamp, the timer, the version and the button. On the
    // window's thread.
    void DetectionReport(const DetectionEvent& event) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class UpdateRunner; // the update's face: calls the handlers below on this thread

    void SetLedPicture(const QLabel* holder); // LedAmarelo or LedVermelho
    void EnableStatusTimer();                 // no restart when already running
    void ShowPrinterFound(const DetectionEvent& found);
    void ShowPrinterLost();

    // What the update procedure shows, run on this thread.
    int Tell(const UpdateMessage& message);
    void LockForTransfer();
    void BeginBlocks(std::uint32_t total);
    void Progress(std::uint32_t done);
    void EndBlocks();
    // The update's thread has returned: the program ends, or the window is the operator's again.
    void UpdateEnded();
    // The process is ending under a running update (the display went away): lets the update
    // finish with no face and returns the status to exit with. On the thread that ends it.
    int FinishWithoutFace();

    void SetupControls();
    void SetCaption(QLabel* label, const QString& text); // and size the label to it

    std::unique_ptr<Ui::fmMain> m_ui;
    // Controls, named as in the form.
    QPushButton* btEnviar = nullptr;
    QProgressBar* ProgressBar = nullptr;
    QFrame* Bevel3 = nullptr;
    QLabel* Label1 = nullptr;
    QComboBox* cbPorta = nullptr;
    QComboBox* cbSpeedPC = nullptr;
    QTimer* TimerNoImpr = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* lbVersion = nullptr;
    QLabel* StaticText1 = nullptr;
    QLabel* Led = nullptr;
    QLabel* LedAmarelo = nullptr;
    QLabel* LedVermelho = nullptr;
    QLabel* LedVerde = nullptr;
    QLabel* lbMain = nullptr;
    QLabel* lbRelease = nullptr;
    QLabel* lbAguarde = nullptr;

    // The printer: its line, its session and the detection on it, destroyed in reverse.
    SerialLink m_link;
    PrinterSession m_session{m_link};
    PrinterDetection m_detection{m_session, *this};
    std::unique_ptr<UpdateRunner> m_update;
    LinkTrace* m_trace = nullptr; // the support trace, if one is kept
    UpdateProcedureFn m_procedure = [](PrinterSession& session, UpdateFace& face,
                                       const std::string& portName) {
        return RunUpdate(session, face, portName);
    };

    bool m_shownOnce = false;
    bool m_transferRunning = false;
};

// The one main window, set as soon as its construction begins.
extern TfmMain* fmMain;

using ports::PortOpenAdvice;

// Texts written at start-up.
QString BannerText();
QString WarningText();
QString ReleaseText(); // says so when the build carries the test image

// The box shown at start-up when serial devices exist but none may be opened by this user.
QString PermissionAdvice(const QStringList& devices);
