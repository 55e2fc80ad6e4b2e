// The main window: start-up sequence, port and speed selection, status lamp, version display
// and the update button.
#pragma once

#include <QMetaObject>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

#include "detection/PrinterDetection.h"
#include "link/SerialLink.h"
#include "ports/PortOpenAdvice.h"
#include "session/PrinterSession.h"
#include "update/UpdateProcedure.h"
#include "window/LineKeeper.h"
#include "window/StartupSurvey.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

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
// their own and hand it values as queued calls, run on the window's thread in the order they
// were made. The line itself (start-up's survey and first open, a port or speed change, the
// close) is the line keeper's: the window posts those jobs and hears back the same way. So the
// window's event loop runs from start to end and never waits on the printer: it answers the
// desktop, repaints and shows the boxes while the printer works.
class TfmMain : public QWidget, public DetectionSink {
    Q_OBJECT

public:
    // Starts the start-up sequence: the line keeper lists the ports, opens the first and starts
    // detection while the window is already up. `trace`, if given, records the line from the
    // first open on; it must outlive the window.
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
    // (tests, the picture of the window): its session, and detection stopped by hand (this one
    // waits for the line keeper: never from the window's own handlers).
    PrinterSession& Session() { return m_session; }
    void StopDetection();
    bool PortOpen() const { return m_link.IsOpen(); }
    bool DetectionRunning() const { return m_detection.DetectionRunning(); }
    // A supported printer answered on the line now open: the lamp turns green at the next tick.
    bool PrinterIdentified() const { return m_printerIdentified; }
    // The line is changing (start-up, a port or speed change, the close): the lamp is grey,
    // "Atualizar" is disabled, and detection's reports wait for the new line.
    bool LineBusy() const { return m_lineBusy; }
    // What "Atualizar" runs: the update procedure, or a stand-in for it (tests).
    using UpdateProcedureFn =
        std::function<UpdateResult(PrinterSession&, UpdateFace&, const std::string& portName)>;
    void SetUpdateProcedure(UpdateProcedureFn procedure) { m_procedure = std::move(procedure); }
    // An update runs, from the click until its last box is answered.
    bool UpdateRunning() const { return m_update != nullptr; }
    // The update procedure has locked the window: the transfer runs until the application ends.
    bool TransferRunning() const { return m_transferRunning; }

    // Detection's thread: hands the report to the window's thread (ShowDetection).
    void DetectionReport(const DetectionEvent& event) override;
    // What detection reports, mapped to the lamp, the timer, the version and the button. On the
    // window's thread; a report from a line that is being changed is not shown.
    void ShowDetection(const DetectionEvent& event);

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

    // The line's jobs and what they hand back, on the window's thread.
    std::uint64_t BeginLineChange(); // the lamp grey, the button disabled; the job's number
    void StartupSurveyed(std::uint64_t job, const StartupPorts& ports);
    void LineChanged(std::uint64_t job, bool opened, const std::string& portName);
    bool LatestLineJob(std::uint64_t job) const { return job == m_latestLineJob.load(); }
    // Any thread: `fn` runs on the window's thread, after every call posted before it. The one
    // way values reach the window from the line keeper, detection and the update.
    template <class Fn> void PostToWindow(Fn fn) {
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
    }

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
    QPixmap m_greyLamp; // the lamp before anything is known, and while the line changes

    // The printer: its line, its session and the detection on it, destroyed in reverse.
    SerialLink m_link;
    PrinterSession m_session{m_link};
    PrinterDetection m_detection{m_session, *this};
    std::unique_ptr<LineKeeper> m_keeper; // after what its jobs touch: it goes first
    std::unique_ptr<UpdateRunner> m_update;
    LinkTrace* m_trace = nullptr; // the support trace, if one is kept
    UpdateProcedureFn m_procedure = [](PrinterSession& session, UpdateFace& face,
                                       const std::string& portName) {
        return RunUpdate(session, face, portName);
    };

    bool m_shownOnce = false;
    bool m_transferRunning = false;
    bool m_printerIdentified = false;
    bool m_lineBusy = false;
    bool m_closing = false;
    // The last line job asked for; a job that is no longer the last gives way to it. Written on
    // the window's thread, read by the keeper's.
    std::atomic<std::uint64_t> m_latestLineJob{0};
};

// The one main window, set as soon as its construction begins.
extern TfmMain* fmMain;

// Texts written at start-up.
QString BannerText();
QString WarningText();
QString ReleaseText(); // says so when the build carries the test image

// The box shown at start-up when serial devices exist but none may be opened by this user.
QString PermissionAdvice(const QStringList& devices);
