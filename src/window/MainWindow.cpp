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

// Tells whoever started the tool from a terminal why a port would not open.
void ReportOpenFailure(const ports::PortError& error) {
    if (error)
        platform::SayOnStderr(PortOpenAdvice(error.errnum, error.message));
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
    const std::vector<std::string> names = ports::PortNameList();
    bool opened = false;
    bool firstTried = false;
    QStringList denied; // devices that exist but this user may not open
    {
        ports::PortSurvey survey(names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const ports::PortSurvey::Result result = survey.Wait(i);
            const QString name = QString::fromStdString(names[i]);
            if (!result.opened) {
                if (result.address.empty())
                    continue; // no such port: nothing to say
                ReportOpenFailure(result.error);
                if (result.error.errnum == EACCES || result.error.errnum == EPERM)
                    denied << QString::fromStdString(result.address) + " (" + name + ")";
                continue;
            }
            cbPorta->addItem(name);
            if (firstTried)
                continue;
            // The first port is opened while the later ones are still being probed.
            firstTried = true;
            cbSpeedPC->setCurrentIndex(kStartSpeedIndex);
            opened = m_link.OpenPortAt(names[i], result.address, kStartSpeed);
            if (!opened)
                ReportOpenFailure(m_link.LastPortError());
        }
    }
    if (!firstTried) {
        cbSpeedPC->setCurrentIndex(kStartSpeedIndex);
        opened = m_link.OpenPort(std::string(), kStartSpeed, false); // no port: fails, as it must
    }
    cbPorta->setCurrentIndex(opened ? 0 : -1);
    if (cbPorta->count() == 0 && !denied.isEmpty()) {
        // Launched from a menu, nobody reads stderr: say it once, once the window is up.
        QTimer::singleShot(0, this, [denied] {
            Application.MessageBox(PermissionAdvice(denied), QStringLiteral("Aviso"),
                                   platform::MB_OK | platform::MB_ICONWARNING);
        });
    }
    SetCaption(lbMain, BannerText());
    TimerNoImpr->start();
    m_detection.StartDetection();
    StaticText1->setText(platform::ShownText(WarningText()));
    Refresh();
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

    Led->setPixmap(LampPicture(QStringLiteral(":/lamps/led_grey.bmp")));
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
    m_detection.StopDetection();
    m_link.ClosePort();
}

void TfmMain::cbPortaChange(QObject*) {
    if (m_update)
        return; // the line is the update's
    m_detection.StopDetection();
    m_link.ClosePort();
    const QString name = cbPorta->currentIndex() >= 0 ? cbPorta->currentText() : QString();
    const std::uint32_t speed = cbSpeedPC->currentText().toUInt();
    if (m_link.OpenPort(name.toStdString(), speed, false)) {
        m_detection.StartDetection();
        return;
    }
    ReportOpenFailure(m_link.LastPortError());
    const UpdateMessage box = PortOpenFailure(name.toStdString());
    Application.MessageBox(QString::fromStdString(box.text), QString::fromStdString(box.caption),
                           box.flags);
}

void TfmMain::TimerNoImprTimer(QObject*) {
    if (m_session.PrinterIdentified.load()) {
        Led->setVisible(true);
        Led->setPixmap(LedVerde->pixmap());
        TimerNoImpr->stop();
        return;
    }
    Led->setVisible(Led->isHidden());
}

void TfmMain::DetectionReport(const DetectionEvent& event) {
    if (m_update && m_update->FaceIsGone())
        return; // the window is past showing anything
    using Kind = DetectionEvent::Kind;
    switch (event.kind) {
    case Kind::CtsOff:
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
        ShowPrinterFound(event);
        break;
    case Kind::AttemptFailed:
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
    if (m_update || m_transferRunning)
        event->ignore();
    else
        QWidget::closeEvent(event);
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
    if (m_update)
        return;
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
    m_update->WaitFor(); // on this thread it also serves detection's last reports
    return m_update->ExitStatus();
}

int TfmMain::Tell(const UpdateMessage& message) {
    if (message.box == UpdateBox::PortReopenFailed)
        ReportOpenFailure(m_link.LastPortError());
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
