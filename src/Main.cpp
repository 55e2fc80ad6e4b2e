#include "Main.h"

#include "Configuracao.h"
#include "Serial_new.h"
#include "firmware/FirmwareImage.h"
#include "platform/Application.h"
#include "platform/PortNames.h"
#include "protocol/Frames.h"

// The generated form names its widget parameter after the form, as the global does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_fmMain.h"
#pragma GCC diagnostic pop

#include <QBitmap>
#include <QComboBox>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <cstdio>
#include <cstring>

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
void ReportOpenFailure() {
    const platform::PortError error = LastPortError();
    if (error)
        std::fprintf(stderr, "atualiza: %s\n", error.message.c_str());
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

TfmMain::TfmMain(QWidget* owner) : QWidget(owner), m_ui(std::make_unique<Ui::fmMain>()) {
    fmMain = this;
    SetupControls();

    SetCaption(lbVersion, QString());

    cbPorta->clear();
    for (int n = platform::kFirstPortNumber; n <= platform::kLastPortNumber; ++n) {
        const QString name = QStringLiteral("COM%1").arg(n);
        if (OpenPort(name.toStdString(), 0, true))
            cbPorta->addItem(name);
    }
    const QString firstPort = cbPorta->count() > 0 ? cbPorta->itemText(0) : QString();
    cbSpeedPC->setCurrentIndex(kStartSpeedIndex);
    const bool opened = OpenPort(firstPort.toStdString(), kStartSpeed, false);
    cbPorta->setCurrentIndex(opened ? 0 : -1);
    if (!opened && !firstPort.isEmpty())
        ReportOpenFailure();
    SetCaption(lbMain, BannerText());
    TimerNoImpr->start();
    StartDetection();
    StaticText1->setText(
        QString(WarningText()).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    Refresh();
}

TfmMain::~TfmMain() {
    FormDestroy(this);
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
    label->setText(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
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
    ReportOpenFailure();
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
    SetCaption(lbVersion,
               QString::fromLatin1(text, static_cast<qsizetype>(strnlen(text, kVersionLength))));
    btEnviar->setEnabled(true);
}

void TfmMain::ShowPrinterLost() {
    SetCaption(lbVersion, QString());
    btEnviar->setEnabled(false);
}

void TfmMain::Refresh() {
    repaint();
}

void TfmMain::btEnviarClick(QObject*) {}
