// The main window: start-up sequence, port and speed selection, status lamp, version display
// and the update button.
#pragma once

#include <QStringList>
#include <QWidget>

#include "detection/PrinterDetection.h"
#include "ports/PortOpenAdvice.h"
#include "update/UpdateProcedure.h"

#include <cstdint>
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

class TfmMain : public QWidget, private UpdateFace, private DetectionSink {
    Q_OBJECT

public:
    // Runs the start-up sequence: lists the ports, opens the first, starts detection.
    explicit TfmMain(QWidget* owner = nullptr);
    ~TfmMain() override; // runs FormDestroy while the controls still exist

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

    // Handlers.
    void FormDestroy(QObject* Sender);
    void btEnviarClick(QObject* Sender);
    void TimerNoImprTimer(QObject* Sender);
    void cbPortaChange(QObject* Sender);
    void FormShow(QObject* Sender);

    // Requests the detection thread makes (run on the GUI thread through Synchronize).
    void SetLedPicture(const QLabel* holder); // LedAmarelo or LedVermelho
    void EnableStatusTimer() override;        // no restart when already running
    void ShowPrinterFound();
    void ShowPrinterLost();

    // Repaints the window at once.
    void Refresh();

    // The update procedure has locked the window: the transfer runs until the application ends.
    bool TransferRunning() const { return m_transferRunning; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void LockForTransfer();

    // What the update procedure shows, through the window's widgets and boxes.
    int Tell(const UpdateMessage& message) override;
    void Lock() override;
    void BeginBlocks(std::uint32_t total) override;
    void Progress(std::uint32_t done, std::uint32_t total) override;
    void EndBlocks() override;

    // What detection reports.
    void SetLamp(Lamp lamp) override;
    void PrinterFound() override { ShowPrinterFound(); }
    void PrinterLost(LostReason) override { ShowPrinterLost(); }
    void SetupControls();
    void SetCaption(QLabel* label, const QString& text); // and size the label to it

    std::unique_ptr<Ui::fmMain> m_ui;
    bool m_shownOnce = false;
    bool m_transferRunning = false;
};

// The one main window, set as soon as its construction begins.
extern TfmMain* fmMain;

using platform::PortOpenAdvice;

// Texts written at start-up.
QString BannerText();
QString WarningText();
QString ReleaseText(); // says so when the build carries the test image

// The box shown at start-up when serial devices exist but none may be opened by this user.
QString PermissionAdvice(const QStringList& devices);
