#include "window/MainWindow.h"

#include "firmware/FirmwareImage.h"
#include "platform/Application.h"
#include "platform/ExitHold.h"
#include "platform/LineWriter.h"
#include "platform/Thread.h"
#include "ports/PortNames.h"
#include "ports/PortSurvey.h"
#include "protocol/Frames.h"
#include "protocol/PrinterText.h"
#include "update/ExitCodes.h"
#include "update/UpdateGuard.h"
#include "window/UpdateRunner.h"

// The generated form names its widget parameter after the form, as the global does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_fmMain.h"
#pragma GCC diagnostic pop

#include <QBitmap>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using platform::Application;

TfmMain* fmMain = nullptr;

namespace {

constexpr int kStatusTimerMs = 500;         // lamp blink and status check
constexpr std::uint32_t kStartSpeed = 9600; // first open of the first port
constexpr int kStartSpeedIndex = 3;         // "9600" in the speed list
const QColor kFormRed(255, 0, 0);           // banner colour in the form
const QColor kBannerBlue(32, 112, 255);     // banner colour once shown

// A lamp picture whose bottom-left colour is transparent, as the lamp pictures are drawn on
// a white square.
QPixmap LampPicture(const QString& resource) {
    const QImage image(resource);
    QPixmap picture = QPixmap::fromImage(image);
    if (!image.isNull()) {
        const QRgb key = image.pixel(0, image.height() - 1);
        picture.setMask(QBitmap::fromImage(image.createMaskFromColor(key, Qt::MaskInColor)));
    }
    return picture;
}

void SetPixelFont(QWidget* widget, int pixels, const QColor& colour = QColor()) {
    QFont font(QStringLiteral("Arial"));
    font.setBold(true);
    font.setPixelSize(pixels);
    widget->setFont(font);
    if (colour.isValid()) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, colour);
        widget->setPalette(palette);
    }
}

} // namespace

QString BannerText() {
    return QStringLiteral("        Atualiza impressora para V.") +
           QString::fromLatin1(TargetVersion.data(), static_cast<qsizetype>(TargetVersion.size())) +
           QStringLiteral("\r\n") + QStringLiteral("            SOMENTE PX410 NET / NET-e");
}

QString WarningText() {
    return QStringLiteral("Todos os dados da FLASH serão apagados!\r\n"
                          "Se houver queda de energia ou interrupção\r\n"
                          "do processo, a impressora só poderá ser\r\n"
                          "reestabelecida na fábrica da TALVIK!\r\n\n"
                          "É aconselhável fechar todos os aplicativos\r\n"
                          "e não utilizar o computador enquanto a\r\n"
                          "atualização estiver ocorrendo.");
}

QString PermissionAdvice(const QStringList& devices) {
    return QStringLiteral("Sem permissão para abrir a porta serial:\r\n") +
           devices.join(QStringLiteral("\r\n")) +
           QStringLiteral("\r\n\nInclua o usuário no grupo dialout\r\n"
                          "(sudo adduser $USER dialout),\r\n"
                          "depois saia da sessão e entre de novo.");
}

QString ReleaseText() {
    return FirmwareIsPlaceholder ? QStringLiteral("IMAGEM DE TESTE")
                                 : QStringLiteral("VERSÃO FINAL");
}

TfmMain::TfmMain(QWidget* owner, LinkTrace* trace)
    : QWidget(owner), m_ui(std::make_unique<Ui::fmMain>()), m_trace(trace) {
    fmMain = this;
    m_link.SetLinkTrace(trace);
    SetupControls();

    SetCaption(lbVersion, QString());
    cbPorta->clear();
    cbSpeedPC->setCurrentIndex(kStartSpeedIndex);
    SetCaption(lbMain, BannerText());
    TimerNoImpr->start();
    StaticText1->setText(platform::ShownText(WarningText()));

    // The window is up before any port is opened: unreachable network ports cost the survey
    // its time, not the window.
    m_keeper = std::make_unique<LineKeeper>();
    const std::uint64_t job = BeginLineChange();
    m_keeper->Post([this, job] {
        const StartupPorts ports = SurveyStartupPorts(m_link, kStartSpeed);
        PostToWindow([this, job, ports] { StartupSurveyed(job, ports); });
        if (LatestLineJob(job)) // detection's first report comes after the port list
            m_detection.StartDetection();
    });
    Refresh();
}

void TfmMain::StartupSurveyed(std::uint64_t job, const StartupPorts& ports) {
    for (const std::string& name : ports.listed)
        cbPorta->addItem(QString::fromStdString(name));
    cbPorta->setCurrentIndex(ports.opened ? 0 : -1);
    if (ports.listed.empty() && !ports.denied.empty()) {
        // Launched from a menu, nobody reads stderr: say it once, once the window is up.
        QStringList denied;
        for (const std::string& device : ports.denied)
            denied << QString::fromStdString(device);
        QTimer::singleShot(0, this, [denied] {
            Application.MessageBox(PermissionAdvice(denied), QStringLiteral("Aviso"),
                                   platform::MB_OK | platform::MB_ICONWARNING);
        });
    }
    if (job == m_latestLineJob.load())
        m_lineBusy = false;
}

std::uint64_t TfmMain::BeginLineChange() {
    m_lineBusy = true;
    m_printerIdentified = false;
    Led->setPixmap(m_greyLamp); // blinking or steady, as the status timer goes
    ShowPrinterLost();
    return m_latestLineJob.fetch_add(1) + 1;
}

TfmMain::~TfmMain() {
    FormDestroy(this);
    m_link.SetLinkTrace(nullptr);
    if (fmMain == this)
        fmMain = nullptr;
}

void TfmMain::SetupControls() {
    m_ui->setupUi(this);
    btEnviar = m_ui->btEnviar;
    ProgressBar = m_ui->ProgressBar;
    Bevel3 = m_ui->Bevel3;
    Label1 = m_ui->Label1;
    cbPorta = m_ui->cbPorta;
    cbSpeedPC = m_ui->cbSpeedPC;
    Label2 = m_ui->Label2;
    lbVersion = m_ui->lbVersion;
    StaticText1 = m_ui->StaticText1;
    Led = m_ui->Led;
    LedAmarelo = m_ui->LedAmarelo;
    LedVermelho = m_ui->LedVermelho;
    LedVerde = m_ui->LedVerde;
    lbMain = m_ui->lbMain;
    lbRelease = m_ui->lbRelease;
    lbAguarde = m_ui->lbAguarde;

    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(353, 358);
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64})
        icon.addFile(QStringLiteral(":/icons/atualiza-%1.png").arg(size), QSize(size, size));
    setWindowIcon(icon);

    for (QWidget* w : {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2),
                       static_cast<QWidget*>(lbVersion), static_cast<QWidget*>(lbAguarde),
                       static_cast<QWidget*>(cbPorta), static_cast<QWidget*>(cbSpeedPC)})
        SetPixelFont(w, 16);
    SetPixelFont(lbMain, 15, kFormRed);
    SetPixelFont(lbRelease, 15, kFormRed);
    SetPixelFont(btEnviar, 19);
    SetPixelFont(StaticText1, 12);
    lbRelease->setText(ReleaseText());
    for (QLabel* label : {Label1, Label2, lbVersion, lbMain, lbRelease, lbAguarde})
        label->adjustSize();

    m_greyLamp = LampPicture(QStringLiteral(":/lamps/led_grey.bmp"));
    Led->setPixmap(m_greyLamp);
    LedAmarelo->setPixmap(LampPicture(QStringLiteral(":/lamps/led_yellow.bmp")));
    LedVermelho->setPixmap(LampPicture(QStringLiteral(":/lamps/led_red.bmp")));
    LedVerde->setPixmap(LampPicture(QStringLiteral(":/lamps/led_green.bmp")));

    TimerNoImpr = new QTimer(this);
    TimerNoImpr->setObjectName(QStringLiteral("TimerNoImpr"));
    TimerNoImpr->setInterval(kStatusTimerMs);

    // Only a choice by the operator runs the handler, never a selection made in code.
    connect(cbPorta, &QComboBox::activated, this, [this] { cbPortaChange(cbPorta); });
    connect(cbSpeedPC, &QComboBox::activated, this, [this] { cbPortaChange(cbSpeedPC); });
    connect(TimerNoImpr, &QTimer::timeout, this, [this] { TimerNoImprTimer(TimerNoImpr); });
    connect(btEnviar, &QPushButton::clicked, this, [this] { btEnviarClick(btEnviar); });
}

void TfmMain::SetCaption(QLabel* label, const QString& text) {
    label->setText(platform::ShownText(text));
    label->adjustSize();
}

void TfmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_shownOnce) {
        m_shownOnce = true;
        if (const QScreen* screen = this->screen())
            move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }
    FormShow(this);
}

void TfmMain::FormShow(QObject*) {
    for (QLabel* label : {lbMain, lbRelease}) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, kBannerBlue);
        label->setPalette(palette);
    }
}

void TfmMain::FormDestroy(QObject*) {
    if (m_update) {
        // Only a program that ends while the procedure runs gets here: it finishes without us.
        m_update->FaceGone();
        m_update->WaitFor();
        m_update.reset();
        platform::ClearExitHold();
    }
    if (!m_keeper)
        return;
    // The window is past showing anything: the wait for the line is the program's last.
    m_latestLineJob.fetch_add(1);
    m_keeper->Post([this] {
        m_detection.StopDetection();
        m_link.ClosePort();
    });
    m_keeper->Drain();
}

void TfmMain::StopDetection() {
    m_keeper->Post([this] { m_detection.StopDetection(); });
    m_keeper->Drain();
}

void TfmMain::cbPortaChange(QObject*) {
    if (m_update || m_closing)
        return; // the line is the update's, or on its way out
    const std::string name =
        cbPorta->currentIndex() >= 0 ? cbPorta->currentText().toStdString() : std::string();
    const std::uint32_t speed = cbSpeedPC->currentText().toUInt();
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
        PostToWindow([this, job, opened, name] { LineChanged(job, opened, name); });
        if (opened && LatestLineJob(job)) // its first report comes after the change is shown
            m_detection.StartDetection();
    });
}

void TfmMain::LineChanged(std::uint64_t job, bool opened, const std::string& portName) {
    if (job != m_latestLineJob.load())
        return; // a later change is under way
    m_lineBusy = false;
    if (opened)
        return;
    const UpdateMessage box = PortOpenFailure(portName);
    Application.MessageBox(QString::fromStdString(box.text), QString::fromStdString(box.caption),
                           box.flags);
}

void TfmMain::TimerNoImprTimer(QObject*) {
    if (m_printerIdentified) {
        Led->setVisible(true);
        Led->setPixmap(LedVerde->pixmap());
        TimerNoImpr->stop();
        return;
    }
    Led->setVisible(Led->isHidden());
}

void TfmMain::DetectionReport(const DetectionEvent& event) {
    PostToWindow([this, event] { ShowDetection(event); });
}

void TfmMain::ShowDetection(const DetectionEvent& event) {
    if (m_lineBusy)
        return; // from the line being let go: the new one reports afresh
    if (m_update && m_update->FaceIsGone())
        return; // the window is past showing anything
    using Kind = DetectionEvent::Kind;
    switch (event.kind) {
    case Kind::CtsOff:
        m_printerIdentified = false;
        EnableStatusTimer();
        SetLedPicture(LedVermelho);
        ShowPrinterLost();
        break;
    case Kind::CtsChanged:
    case Kind::GaveUp:
        SetLedPicture(LedVermelho);
        break;
    case Kind::Settling:
        SetLedPicture(LedAmarelo);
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

void TfmMain::SetLedPicture(const QLabel* holder) {
    Led->setPixmap(holder->pixmap());
}

void TfmMain::EnableStatusTimer() {
    if (!TimerNoImpr->isActive())
        TimerNoImpr->start();
}

void TfmMain::ShowPrinterFound(const DetectionEvent& found) {
    // Bytes from the line, shown one for one and never as markup.
    SetCaption(lbVersion, QString::fromStdString(VersionText(found.version)));
    btEnviar->setEnabled(true);
}

void TfmMain::ShowPrinterLost() {
    SetCaption(lbVersion, QString());
    btEnviar->setEnabled(false);
}

void TfmMain::Refresh() {
    repaint();
}

void TfmMain::closeEvent(QCloseEvent* event) {
    // Closing mid-update would cut the line and may brick the printer.
    event->ignore();
    if (m_update || m_transferRunning)
        return;
    // Gone from the screen at once; the program ends once the keeper has let the line go.
    hide();
    if (m_closing)
        return;
    m_closing = true;
    BeginLineChange(); // every change still queued gives way
    m_keeper->Post([this] {
        m_detection.StopDetection();
        m_link.ClosePort();
        PostToWindow([] { Application.Terminate(); });
    });
}

bool TfmMain::eventFilter(QObject* watched, QEvent* event) {
    // While the update runs the operator answers its boxes only: a click or a key on the window
    // itself goes nowhere. The boxes are windows of their own and pass.
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut: {
        const auto* widget = qobject_cast<const QWidget*>(watched);
        return m_update && widget && widget->window() == this;
    }
    default:
        return false;
    }
}

// --- firmware update -------------------------------------------------------------------------

void TfmMain::LockForTransfer() {
    m_transferRunning = true;
    cbPorta->setEnabled(false);
    cbSpeedPC->setEnabled(false);
    btEnviar->setEnabled(false);
    lbAguarde->setVisible(true);
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::WindowSystemMenuHint, false);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    if (wasVisible && !isVisible()) // a change of window flags hides the window
        show();
    Refresh();
}

void TfmMain::btEnviarClick(QObject*) {
    if (m_update || m_lineBusy || m_closing)
        return; // one owner of the line at a time
    const QString portName = cbPorta->currentIndex() >= 0 ? cbPorta->currentText() : QString();
    // The procedure's waits and pauses run on its own thread; this one stays the operator's.
    qApp->installEventFilter(this);
    m_update = std::make_unique<UpdateRunner>(*this, portName.toStdString(), m_trace, m_procedure);
    // Whatever ends the process from here on (Qt exits when its display goes), the update
    // finishes first: nothing is torn down under its thread.
    platform::SetExitHold([this] { return FinishWithoutFace(); });
    if (!m_update->Resume()) {
        platform::ClearExitHold();
        m_update.reset();
        qApp->removeEventFilter(this);
        Application.MessageBox(QStringLiteral("Erro ao iniciar a atualização."),
                               QStringLiteral("Erro"), platform::MB_OK | platform::MB_ICONERROR);
    }
}

void TfmMain::UpdateEnded() {
    if (!m_update)
        return;
    m_update->WaitFor();
    const bool endsProgram = m_update->EndsProgram();
    const std::string failure = m_update->Failure();
    m_update.reset();
    platform::ClearExitHold();
    qApp->removeEventFilter(this);
    if (!failure.empty()) {
        // The procedure itself broke: said, and the window is the operator's again (or, once
        // the transfer had begun, the program ends as every transfer does).
        Application.MessageBox(QStringLiteral("Erro na atualização: ") +
                                   QString::fromStdString(failure),
                               QStringLiteral("Erro"), platform::MB_OK | platform::MB_ICONERROR);
    }
    if (endsProgram)
        Application.Terminate();
}

int TfmMain::FinishWithoutFace() {
    if (!m_update)
        return kExitOk; // the update had just ended and its hold was on its way out
    m_update->FaceGone();
    m_update->WaitFor();
    return m_update->ExitStatus();
}

int TfmMain::Tell(const UpdateMessage& message) {
    if (message.box == UpdateBox::PortReopenFailed)
        ReportOpenFailure(message.portError);
    return Application.MessageBox(QString::fromStdString(message.text),
                                  QString::fromStdString(message.caption), message.flags);
}

void TfmMain::BeginBlocks(std::uint32_t total) {
    lbAguarde->setVisible(false);
    ProgressBar->setVisible(true);
    ProgressBar->setValue(0);
    ProgressBar->setMaximum(static_cast<int>(total));
}

void TfmMain::Progress(std::uint32_t done) {
    ProgressBar->setValue(static_cast<int>(done));
}

void TfmMain::EndBlocks() {
    ProgressBar->setVisible(false);
}
