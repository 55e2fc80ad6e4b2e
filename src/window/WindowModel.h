// What the main window decides, with no toolkit: the lamp and its blink, the version label, the
// button, the port and speed choices and the line's jobs, the update with its boxes, the lock
// during the transfer, what a close does, and the hold on the program's end. A face (the Qt
// window, a native one) shows it through WindowView and forwards its handlers here.
//
// Threads. Everything here runs on the face's thread except DetectionReport (detection's
// thread), which posts to it. Detection and the update run on threads of their own; the line
// itself (start-up's survey and first open, a port or speed change, the close) is the line
// keeper's. Each hands its values back through WindowView::Post, so the face's thread never
// waits on the printer.
#pragma once

#include "detection/PrinterDetection.h"
#include "link/SerialLink.h"
#include "session/PrinterSession.h"
#include "update/UpdateProcedure.h"
#include "window/LineKeeper.h"
#include "window/StartupSurvey.h"
#include "window/WindowView.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class LinkTrace;
class UpdateRunner;

// Texts written at start-up, UTF-8 with "\r\n" line breaks.
std::string BannerLines();
std::string WarningLines();
std::string ReleaseLine(); // says so when the build carries the test image
// The box shown at start-up when serial devices exist but none may be opened by this user.
std::string PermissionAdviceLines(const std::vector<std::string>& devices);

// The speed list, and the one selected at start-up.
const std::vector<std::string>& SpeedChoices();
inline constexpr int kStartSpeedIndex = 3; // "9600"
inline constexpr std::chrono::milliseconds kStatusTimerInterval{500};

class WindowModel final : private DetectionSink {
public:
    // Writes the start-up texts and starts the start-up sequence: the line keeper lists the
    // ports, opens the first and starts detection while the window is already up. `view` and
    // `trace` (may be null) must outlive the model.
    WindowModel(WindowView& view, LinkTrace* trace);
    ~WindowModel() override; // runs FormDestroy

    WindowModel(const WindowModel&) = delete;
    WindowModel& operator=(const WindowModel&) = delete;

    // The face's handlers, forwarded.
    void FormShow();
    void FormDestroy(); // the line let go; waits for the keeper: the program's last wait
    void btEnviarClick();
    void TimerNoImprTimer();
    void cbPortaChange();
    // The operator (or the desktop) asks to close the window. Refused while an update runs;
    // otherwise the window goes at once and the program ends once the line is let go.
    void CloseRequested();

    // What detection reports, mapped to the lamp, the timer, the version and the button. A
    // report from a line that is being changed is not shown.
    void ShowDetection(const DetectionEvent& event);

    // What the window holds, for whoever drives it without a printer that identifies itself
    // (tests, the picture of the window).
    PrinterSession& Session() { return m_session; }
    void StopDetection(); // waits for the keeper: never from the face's own handlers
    bool PortOpen() const { return m_link.IsOpen(); }
    bool DetectionRunning() const { return m_detection.DetectionRunning(); }
    bool PrinterIdentified() const { return m_printerIdentified; }
    // The line is changing (start-up, a port or speed change, the close): the lamp is grey,
    // "Atualizar" is disabled, and detection's reports wait for the new line.
    bool LineBusy() const { return m_lineBusy; }
    using UpdateProcedureFn =
        std::function<UpdateResult(PrinterSession&, UpdateFace&, const std::string& portName)>;
    void SetUpdateProcedure(UpdateProcedureFn procedure) { m_procedure = std::move(procedure); }
    // An update runs, from the click until its last box is answered.
    bool UpdateRunning() const { return m_update != nullptr; }
    // The window is locked for the transfer: it runs until the program ends.
    bool TransferRunning() const { return m_transferRunning; }
    bool Closing() const { return m_closing; }

private:
    friend class UpdateRunner; // the update's face: calls the members below on this thread

    void DetectionReport(const DetectionEvent& event) override; // detection's thread

    void SetLamp(LampPicture picture);
    void EnableStatusTimer(); // no restart when already running
    void ShowPrinterFound(const DetectionEvent& found);
    void ShowPrinterLost();

    // What the update procedure shows, run on this thread.
    int Tell(const UpdateMessage& message);
    void LockForTransfer();
    void BeginBlocks(std::uint32_t total);
    void Progress(std::uint32_t done);
    void EndBlocks();
    // The printer needs nothing more from the transfer: the desktop may end its session again.
    void ReleaseShutdown();
    // The update's thread has returned: the program ends, or the window is the operator's again.
    void UpdateEnded();
    // The process is ending under a running update (the display went away): lets the update
    // finish with no face and returns the status to exit with. On the thread that ends it.
    int FinishWithoutFace();

    // The line's jobs and what they hand back, on this thread.
    std::uint64_t BeginLineChange(); // the lamp grey, the button disabled; the job's number
    void StartupSurveyed(std::uint64_t job, const StartupPorts& ports);
    void LineChanged(std::uint64_t job, bool opened, const std::string& portName);
    bool LatestLineJob(std::uint64_t job) const { return job == m_latestLineJob.load(); }

    WindowView& m_view;
    LinkTrace* const m_trace;

    // The printer: its line, its session and the detection on it, destroyed in reverse.
    SerialLink m_link;
    PrinterSession m_session{m_link};
    PrinterDetection m_detection{m_session, *this};
    std::unique_ptr<LineKeeper> m_keeper; // after what its jobs touch: it goes first
    std::unique_ptr<UpdateRunner> m_update;
    UpdateProcedureFn m_procedure = [](PrinterSession& session, UpdateFace& face,
                                       const std::string& portName) {
        return RunUpdate(session, face, portName);
    };

    std::uint32_t m_progressTotal = 0; // the blocks of the transfer
    bool m_timerRunning = false;
    bool m_lampShown = true;
    bool m_transferRunning = false;
    bool m_shutdownHeld = false;
    bool m_printerIdentified = false;
    bool m_lineBusy = false;
    bool m_closing = false;
    bool m_destroyed = false;
    // The last line job asked for; a job that is no longer the last gives way to it. Written on
    // the face's thread, read by the keeper's.
    std::atomic<std::uint64_t> m_latestLineJob{0};
};
