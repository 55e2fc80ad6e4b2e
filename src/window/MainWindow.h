// The main window: start-up sequence, port and speed selection, status lamp, version display
// and the update button.
#pragma once

#include <QPixmap>
#include <QStringList>
#include <QWidget>

#include "window/WindowModel.h"
#include "window/WindowView.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace Ui {
class fmMain;
}

// The Qt face of the window model: the form's widgets, and its handlers forwarded to the model,
// which decides what the window shows, when the line changes and what a close does. Values from
// the model's threads arrive as queued calls on this window's thread (Post), so its event loop
// runs from start to end and never waits on the printer.
class TfmMain : public QWidget, private WindowView {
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
    PrinterSession& Session() { return m_model->Session(); }
    void StopDetection() { m_model->StopDetection(); }
    bool PortOpen() const { return m_model->PortOpen(); }
    bool DetectionRunning() const { return m_model->DetectionRunning(); }
    // A supported printer answered on the line now open: the lamp turns green at the next tick.
    bool PrinterIdentified() const { return m_model->PrinterIdentified(); }
    // The line is changing (start-up, a port or speed change, the close): the lamp is grey,
    // "Atualizar" is disabled, and detection's reports wait for the new line.
    bool LineBusy() const { return m_model->LineBusy(); }
    // What "Atualizar" runs: the update procedure, or a stand-in for it (tests).
    using UpdateProcedureFn = WindowModel::UpdateProcedureFn;
    void SetUpdateProcedure(UpdateProcedureFn procedure) {
        m_model->SetUpdateProcedure(std::move(procedure));
    }
    // An update runs, from the click until its last box is answered.
    bool UpdateRunning() const { return m_model->UpdateRunning(); }
    // The update procedure has locked the window: the transfer runs until the application ends.
    bool TransferRunning() const { return m_model->TransferRunning(); }

    // What detection reports, mapped to the lamp, the timer, the version and the button. On the
    // window's thread; a report from a line that is being changed is not shown.
    void ShowDetection(const DetectionEvent& event) { m_model->ShowDetection(event); }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The view, on this window's thread (Post: any thread).
    void PaintLamp(LampPicture picture) override;
    void ShowLamp(bool shown) override;
    void SetText(WindowControl control, const std::string& text) override;
    void SetTextColour(WindowControl control, TextColour colour) override;
    void Enable(WindowControl control, bool enabled) override;
    void FillList(WindowControl list, const std::vector<std::string>& items, int shown) override;
    std::string Chosen(WindowControl list) const override;
    int ShowBox(const std::string& text, const std::string& caption, unsigned flags) override;
    void ShowBusy(BusyIndicator indicator) override;
    void SetProgress(std::uint32_t done, std::uint32_t total) override;
    void LockInput(bool locked) override;
    void SetClosable(bool closable) override;
    void Repaint() override;
    void HideWindow() override;
    void StartStatusTimer(std::chrono::milliseconds interval) override;
    void StopStatusTimer() override;
    void Post(std::function<void()> call) override;
    void Quit(int exitCode) override;

    QWidget* Widget(WindowControl control) const;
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

    bool m_shownOnce = false;
    bool m_inputLocked = false;
    std::unique_ptr<WindowModel> m_model; // last: it talks to the controls above
};

// The one main window, set as soon as its construction begins.
extern TfmMain* fmMain;

// Texts written at start-up.
QString BannerText();
QString WarningText();
QString ReleaseText(); // says so when the build carries the test image

// The box shown at start-up when serial devices exist but none may be opened by this user.
QString PermissionAdvice(const QStringList& devices);
