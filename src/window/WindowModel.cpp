#include "window/WindowModel.h"

#include "firmware/FirmwareImage.h"
#include "platform/ExitHold.h"
#include "platform/MessageFlags.h"
#include "ports/PortOpenAdvice.h"
#include "protocol/PrinterText.h"
#include "update/ExitCodes.h"
#include "window/UpdateRunner.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace {

constexpr std::uint32_t kStartSpeed = 9600;     // first open of the first port
constexpr TextColour kBannerBlue{32, 112, 255}; // banner colour once shown

std::uint32_t SpeedOf(const std::string& text) {
    std::uint32_t speed = 0;
    std::from_chars(text.data(), text.data() + text.size(), speed);
    return speed;
}

} // namespace

std::string BannerLines() {
    return "        Atualiza impressora para V." + std::string(TargetVersion) + "\r\n" +
           "            SOMENTE PX410 NET / NET-e";
}

std::string WarningLines() {
    return "Todos os dados da FLASH serão apagados!\r\n"
           "Se houver queda de energia ou interrupção\r\n"
           "do processo, a impressora só poderá ser\r\n"
           "reestabelecida na fábrica da TALVIK!\r\n\n"
           "É aconselhável fechar todos os aplicativos\r\n"
           "e não utilizar o computador enquanto a\r\n"
           "atualização estiver ocorrendo.";
}

std::string ReleaseLine() {
    return FirmwareIsPlaceholder ? "IMAGEM DE TESTE" : "VERSÃO FINAL";
}

std::string PermissionAdviceLines(const std::vector<std::string>& devices) {
    return ports::DeniedPortsBox(devices); // what a refused open means is the system's to say
}

const std::vector<std::string>& SpeedChoices() {
    static const std::vector<std::string> speeds{"1200",  "2400",  "4800",   "9600",  "19200",
                                                 "38400", "57600", "115200", "230400"};
    return speeds;
}

WindowModel::WindowModel(WindowView& view, LinkTrace* trace) : m_view(view), m_trace(trace) {
    m_link.SetLinkTrace(trace);
    m_view.SetText(WindowControl::lbRelease, ReleaseLine());
    m_view.SetText(WindowControl::lbVersion, std::string());
    m_view.FillList(WindowControl::cbPorta, {}, -1);
    m_view.FillList(WindowControl::cbSpeedPC, SpeedChoices(), kStartSpeedIndex);
    m_view.SetText(WindowControl::lbMain, BannerLines());
    m_view.StartStatusTimer(kStatusTimerInterval);
    m_timerRunning = true;
    m_view.SetText(WindowControl::StaticText1, WarningLines());

    // The window is up before any port is opened: unreachable network ports cost the survey
    // its time, not the window.
    m_keeper = std::make_unique<LineKeeper>();
    const std::uint64_t job = BeginLineChange();
    m_keeper->Post([this, job] {
        const StartupPorts ports = SurveyStartupPorts(m_link, kStartSpeed);
        m_view.Post([this, job, ports] { StartupSurveyed(job, ports); });
        if (LatestLineJob(job)) // detection's first report comes after the port list
            m_detection.StartDetection();
    });
    m_view.Repaint();
}

WindowModel::~WindowModel() {
    FormDestroy();
    m_link.SetLinkTrace(nullptr);
}

void WindowModel::StartupSurveyed(std::uint64_t job, const StartupPorts& ports) {
    m_view.FillList(WindowControl::cbPorta, ports.listed, ports.opened ? 0 : -1);
    if (ports.listed.empty() && !ports.denied.empty()) {
        // Launched from a menu, nobody reads stderr: say it once, once the window is up.
        m_view.Post([this, text = PermissionAdviceLines(ports.denied)] {
            m_view.ShowBox(text, "Aviso", platform::MB_OK | platform::MB_ICONWARNING);
        });
    }
    if (LatestLineJob(job))
        m_lineBusy = false;
}

std::uint64_t WindowModel::BeginLineChange() {
    m_lineBusy = true;
    m_printerIdentified = false;
    SetLamp(LampPicture::Grey); // blinking or steady, as the status timer goes
    ShowPrinterLost();
    return m_latestLineJob.fetch_add(1) + 1;
}

void WindowModel::FormShow() {
    m_view.SetTextColour(WindowControl::lbMain, kBannerBlue);
    m_view.SetTextColour(WindowControl::lbRelease, kBannerBlue);
}

void WindowModel::FormDestroy() {
    if (m_update) {
        // Only a program that ends while the procedure runs gets here: it finishes without us.
        m_update->FaceGone();
        m_update->WaitFor();
        m_update.reset();
        platform::ClearExitHold();
        ReleaseShutdown();
        m_view.LockInput(false);
    }
    if (!m_keeper || m_destroyed)
        return;
    m_destroyed = true;
    // The window is past showing anything: the wait for the line is the program's last.
    m_latestLineJob.fetch_add(1);
    m_keeper->Post([this] {
        m_detection.StopDetection();
        m_link.ClosePort();
    });
    m_keeper->Drain();
}

void WindowModel::StopDetection() {
    m_keeper->Post([this] { m_detection.StopDetection(); });
    m_keeper->Drain();
}

void WindowModel::cbPortaChange() {
    if (m_update || m_closing || m_destroyed)
        return; // the line is the update's, or on its way out
    const std::string name = m_view.Chosen(WindowControl::cbPorta);
    const std::uint32_t speed = SpeedOf(m_view.Chosen(WindowControl::cbSpeedPC));
    // Stopping detection waits out its settle and reply waits: the keeper's, never ours. A
    // second change made meanwhile replaces this one.
    const std::uint64_t job = BeginLineChange();
    m_keeper->Post([this, job, name, speed] {
        if (!LatestLineJob(job))
            return;
        m_detection.StopDetection();
        m_link.ClosePort();
        if (!LatestLineJob(job))
            return;
        const LinkOpenResult open = m_link.OpenPort(name, speed, false);
        if (!open)
            ReportOpenFailure(open.error);
        const bool opened = open.opened;
        m_view.Post([this, job, opened, name] { LineChanged(job, opened, name); });
        if (opened && LatestLineJob(job)) // its first report comes after the change is shown
            m_detection.StartDetection();
    });
}

void WindowModel::LineChanged(std::uint64_t job, bool opened, const std::string& portName) {
    if (!LatestLineJob(job))
        return; // a later change is under way
    m_lineBusy = false;
    if (opened)
        return;
    const UpdateMessage box = PortOpenFailure(portName);
    m_view.ShowBox(box.text, box.caption, box.flags);
}

void WindowModel::CloseRequested() {
    // Closing mid-update would cut the line and may brick the printer.
    if (m_update || m_transferRunning)
        return;
    // Gone from the screen at once; the program ends once the keeper has let the line go.
    m_view.HideWindow();
    if (m_closing || m_destroyed)
        return;
    m_closing = true;
    BeginLineChange(); // every change still queued gives way
    m_keeper->Post([this] {
        m_detection.StopDetection();
        m_link.ClosePort();
        m_view.Post([this] { m_view.Quit(kExitOk); });
    });
}

void WindowModel::TimerNoImprTimer() {
    if (m_printerIdentified) {
        m_lampShown = true;
        m_view.ShowLamp(true);
        SetLamp(LampPicture::Green);
        m_view.StopStatusTimer();
        m_timerRunning = false;
        return;
    }
    m_lampShown = !m_lampShown;
    m_view.ShowLamp(m_lampShown);
}

void WindowModel::DetectionReport(const DetectionEvent& event) {
    m_view.Post([this, event] { ShowDetection(event); });
}

void WindowModel::ShowDetection(const DetectionEvent& event) {
    if (m_lineBusy)
        return; // from the line being let go: the new one reports afresh
    if (m_update && m_update->FaceIsGone())
        return; // the window is past showing anything
    using Kind = DetectionEvent::Kind;
    switch (event.kind) {
    case Kind::CtsOff:
        m_printerIdentified = false;
        EnableStatusTimer();
        SetLamp(LampPicture::Red);
        ShowPrinterLost();
        break;
    case Kind::CtsChanged:
    case Kind::GaveUp:
        SetLamp(LampPicture::Red);
        break;
    case Kind::Settling:
        SetLamp(LampPicture::Yellow);
        break;
    case Kind::Found:
        m_printerIdentified = true;
        ShowPrinterFound(event);
        break;
    case Kind::AttemptFailed:
        m_printerIdentified = false;
        EnableStatusTimer();
        ShowPrinterLost();
        break;
    }
}

void WindowModel::SetLamp(LampPicture picture) {
    m_view.PaintLamp(picture);
}

void WindowModel::EnableStatusTimer() {
    if (m_timerRunning)
        return; // its rhythm goes on
    m_view.StartStatusTimer(kStatusTimerInterval);
    m_timerRunning = true;
}

void WindowModel::ShowPrinterFound(const DetectionEvent& found) {
    // Bytes from the line, shown one for one.
    m_view.SetText(WindowControl::lbVersion, VersionText(found.version));
    m_view.Enable(WindowControl::btEnviar, true);
}

void WindowModel::ShowPrinterLost() {
    m_view.SetText(WindowControl::lbVersion, std::string());
    m_view.Enable(WindowControl::btEnviar, false);
}

// --- firmware update -------------------------------------------------------------------------

void WindowModel::btEnviarClick() {
    if (m_update || m_lineBusy || m_closing || m_destroyed)
        return; // one owner of the line at a time
    const std::string portName = m_view.Chosen(WindowControl::cbPorta);
    // The procedure's waits and pauses run on its own thread; this one stays the operator's.
    m_view.LockInput(true);
    m_update = std::make_unique<UpdateRunner>(*this, portName, m_trace, m_procedure);
    // Whatever ends the process from here on (the toolkit may exit when its display goes), the
    // update finishes first: nothing is torn down under its thread.
    platform::SetExitHold([this] { return FinishWithoutFace(); });
    if (!m_update->Resume()) {
        platform::ClearExitHold();
        m_update.reset();
        m_view.LockInput(false);
        m_view.ShowBox("Erro ao iniciar a atualização.", "Erro",
                       platform::MB_OK | platform::MB_ICONERROR);
    }
}

void WindowModel::LockForTransfer() {
    m_transferRunning = true;
    m_view.Enable(WindowControl::cbPorta, false);
    m_view.Enable(WindowControl::cbSpeedPC, false);
    m_view.Enable(WindowControl::btEnviar, false);
    m_view.ShowBusy(BusyIndicator::Waiting);
    m_view.SetClosable(false);
    m_shutdownHeld = true;
    m_view.HoldShutdown(true);
    m_view.Repaint();
}

void WindowModel::UpdateEnded() {
    if (!m_update)
        return;
    m_update->WaitFor();
    const bool endsProgram = m_update->EndsProgram();
    const int status = m_update->ExitStatus();
    const std::string failure = m_update->Failure();
    m_update.reset();
    platform::ClearExitHold();
    ReleaseShutdown(); // a procedure that broke may not have said its line was done
    m_view.LockInput(false);
    if (!failure.empty()) {
        // The procedure itself broke: said, and the window is the operator's again (or, once
        // the transfer had begun, the program ends as every transfer does).
        m_view.ShowBox("Erro na atualização: " + failure, "Erro",
                       platform::MB_OK | platform::MB_ICONERROR);
    }
    if (endsProgram)
        m_view.Quit(status);
}

int WindowModel::FinishWithoutFace() {
    if (!m_update)
        return kExitOk; // the update had just ended and its hold was on its way out
    m_update->FaceGone();
    m_update->WaitFor();
    return m_update->ExitStatus();
}

int WindowModel::Tell(const UpdateMessage& message) {
    if (message.box == UpdateBox::PortReopenFailed)
        ReportOpenFailure(message.portError);
    return m_view.ShowBox(message.text, message.caption, message.flags);
}

void WindowModel::BeginBlocks(std::uint32_t total) {
    m_progressTotal = total;
    m_view.ShowBusy(BusyIndicator::Progress);
    m_view.SetProgress(0, total);
}

void WindowModel::Progress(std::uint32_t done) {
    m_view.SetProgress(done, m_progressTotal);
}

void WindowModel::EndBlocks() {
    m_view.ShowBusy(BusyIndicator::None);
}

void WindowModel::ReleaseShutdown() {
    if (!m_shutdownHeld)
        return;
    m_shutdownHeld = false;
    m_view.HoldShutdown(false);
}
