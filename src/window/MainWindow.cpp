#include "window/MainWindow.h"

#include "detection/PrinterDetection.h"
#include "firmware/FirmwareImage.h"
#include "link/SerialLink.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "ports/PortNames.h"
#include "protocol/Frames.h"
#include "protocol/PrinterText.h"
#include "update/UpdateProcedure.h"

// The generated form names its widget parameter after the form, as the global does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_fmMain.h"
#pragma GCC diagnostic pop

#include <QBitmap>
#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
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
void ReportOpenFailure(const platform::PortError& error) {
    if (error)
        std::fprintf(stderr, "%s\n", PortOpenAdvice(error.errnum, error.message).c_str());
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

TfmMain::TfmMain(QWidget* owner) : QWidget(owner), m_ui(std::make_unique<Ui::fmMain>()) {
    fmMain = this;
    SetupControls();

    SetCaption(lbVersion, QString());

    cbPorta->clear();
    std::vector<std::string> names;
    for (int n = platform::kFirstPortNumber; n <= platform::kLastPortNumber; ++n)
        names.push_back("COM" + std::to_string(n));
    bool opened = false;
    bool firstTried = false;
    QStringList denied; // devices that exist but this user may not open
    {
        PortSurvey survey(names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const PortSurvey::Result result = survey.Wait(i);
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
            opened = OpenPortAt(names[i], result.address, kStartSpeed, false);
            if (!opened)
                ReportOpenFailure(LastPortError());
        }
    }
    if (!firstTried) {
        cbSpeedPC->setCurrentIndex(kStartSpeedIndex);
        opened = OpenPort(std::string(), kStartSpeed, false); // no port: fails, as it must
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
    SetDetectionSink(this);
    StartDetection();
    StaticText1->setText(platform::ShownText(WarningText()));
    Refresh();
}

TfmMain::~TfmMain() {
    FormDestroy(this);
    SetDetectionSink(nullptr);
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
    StopDetection();
    ClosePort();
}

void TfmMain::cbPortaChange(QObject*) {
    StopDetection();
    ClosePort();
    const QString name = cbPorta->currentIndex() >= 0 ? cbPorta->currentText() : QString();
    const std::uint32_t speed = cbSpeedPC->currentText().toUInt();
    if (OpenPort(name.toStdString(), speed, false)) {
        StartDetection();
        return;
    }
    ReportOpenFailure(LastPortError());
    Application.MessageBox(QStringLiteral("Erro ao abrir porta ") + name + QStringLiteral("."),
                           QStringLiteral("Erro"), platform::MB_OK | platform::MB_ICONERROR);
}

void TfmMain::TimerNoImprTimer(QObject*) {
    if (PrinterIdentified.load()) {
        Led->setVisible(true);
        Led->setPixmap(LedVerde->pixmap());
        TimerNoImpr->stop();
        return;
    }
    Led->setVisible(Led->isHidden());
}

void TfmMain::SetLamp(Lamp lamp) {
    SetLedPicture(lamp == Lamp::Yellow ? LedAmarelo : LedVermelho);
}

void TfmMain::SetLedPicture(const QLabel* holder) {
    Led->setPixmap(holder->pixmap());
}

void TfmMain::EnableStatusTimer() {
    if (!TimerNoImpr->isActive())
        TimerNoImpr->start();
}

void TfmMain::ShowPrinterFound() {
    const auto* text = reinterpret_cast<const char*>(DetectedVersion);
    // Bytes from the line, shown one for one and never as markup.
    SetCaption(lbVersion, QString::fromStdString(
                              Windows1252ToUtf8(DetectedVersion, strnlen(text, kVersionLength))));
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
    // Closing mid-transfer would cut the line and brick the printer.
    if (m_transferRunning)
        event->ignore();
    else
        QWidget::closeEvent(event);
}

// --- firmware update -------------------------------------------------------------------------

void TfmMain::LockForTransfer() {
    m_transferRunning = true;
    cbPorta->setEnabled(false);
    cbSpeedPC->setEnabled(false);
    btEnviar->setEnabled(false);
    lbAguarde->setVisible(true);
    constexpr std::chrono::milliseconds kExposeLimit{500}; // window system shows the window again
    const bool wasVisible = isVisible();
    const bool wasExposed = platform::IsExposed(this);
    setWindowFlag(Qt::WindowSystemMenuHint, false);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    const bool hidden = wasVisible && !isVisible(); // a change of window flags hides the window
    if (hidden)
        show();
    // The pause that follows serves no events: the window must be back on screen and painted
    // before it, or the operator sees it vanish mid-update.
    if (hidden && wasExposed)
        platform::WaitUntilExposedAgain(this, kExposeLimit);
    Refresh();
}

void TfmMain::btEnviarClick(QObject*) {
    const QString portName = cbPorta->currentIndex() >= 0 ? cbPorta->currentText() : QString();
    const UpdateResult result = RunUpdate(*this, portName.toStdString());
    if (result.endsProgram)
        Application.Terminate();
}

int TfmMain::Tell(const UpdateMessage& message) {
    if (message.box == UpdateBox::PortReopenFailed)
        ReportOpenFailure(LastPortError());
    return Application.MessageBox(QString::fromStdString(message.text),
                                  QString::fromStdString(message.caption), message.flags);
}

void TfmMain::Lock() {
    LockForTransfer();
}

void TfmMain::BeginBlocks(std::uint32_t total) {
    lbAguarde->setVisible(false);
    ProgressBar->setVisible(true);
    ProgressBar->setValue(0);
    ProgressBar->setMaximum(static_cast<int>(total));
}

void TfmMain::Progress(std::uint32_t done, std::uint32_t) {
    ProgressBar->setValue(static_cast<int>(done));
    Refresh();
    Application.ProcessMessages();
}

void TfmMain::EndBlocks() {
    ProgressBar->setVisible(false);
}
