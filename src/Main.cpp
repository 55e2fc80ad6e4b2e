#include "Main.h"

#include "Configuracao.h"
#include "Serial_new.h"
#include "firmware/FirmwareImage.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/PortNames.h"
#include "protocol/Frames.h"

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

// Version text from the printer, in the printer's code page (Windows-1252). Bytes with no
// character there show as U+FFFD.
QString FromWindows1252(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char16_t kHigh[32] = {
        0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, // 0x80
        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, // 0x88
        0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, // 0x90
        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178, // 0x98
    };
    QString text;
    text.reserve(static_cast<qsizetype>(length));
    for (std::size_t i = 0; i < length; ++i) {
        const std::uint8_t b = bytes[i];
        text += b >= 0x80 && b < 0xA0 ? QChar(kHigh[b - 0x80]) : QChar(b);
    }
    return text;
}

} // namespace

std::string PortOpenAdvice(int errnum, const std::string& detail) {
    std::string fix;
    switch (errnum) {
    case EACCES:
    case EPERM:
        fix = "join the dialout group (sudo adduser $USER dialout), then log out and in again";
        break;
    case EBUSY:
        fix = "another program holds the port: close it, or stop ModemManager or brltty if they "
              "grabbed a USB adapter";
        break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO:
        fix = "the device is gone: check the cable or USB adapter, or the ATUALIZA_COMn setting";
        break;
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
        fix = "the network serial server does not answer: check its address and that it runs";
        break;
    default:
        break;
    }
    return "atualiza: " + detail + (fix.empty() ? "" : " - " + fix);
}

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

bool TestImageAllowed() {
    const char* value = std::getenv("ATUALIZA_TEST_IMAGE");
    return value && std::string_view(value) == "1";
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
    StartDetection();
    StaticText1->setText(platform::ShownText(WarningText()));
    Refresh();
}

TfmMain::~TfmMain() {
    FormDestroy(this);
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
    SetCaption(lbVersion, FromWindows1252(DetectedVersion, strnlen(text, kVersionLength)));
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

namespace {

constexpr std::uint32_t kFastSpeed = 115200; // transfer speed when the printer allows it
constexpr std::uint32_t kSafeSpeed = 57600;  // transfer speed otherwise
constexpr std::chrono::milliseconds kRestartPause{15000};   // printer (re)starting update mode
constexpr std::chrono::milliseconds kHeaderPause{2000};     // after the header, before its reply
constexpr std::chrono::milliseconds kBlockPause{250};       // after a block, before its reply
constexpr std::chrono::milliseconds kHeaderRetryPause{250}; // before resending the header
constexpr std::chrono::milliseconds kBlockRetryPause{500};  // before resending a block
constexpr std::uint8_t kPadByte = 0xFF;                     // fills the last block
constexpr std::size_t kVersionGateBytes = 8;                // version bytes the gates compare
constexpr int kMaxRefusals = 50;   // NAK 1/NAK 2 in a row to one frame before it counts as NAK 4
constexpr int kEndRefusedCode = 5; // error code shown when the printer refuses the end frame

const QString kCaptionError = QStringLiteral("Erro");
const QString kCaptionWarning = QStringLiteral("Aviso");

int Box(const QString& text, const QString& caption, unsigned flags) {
    return Application.MessageBox(text, caption, flags);
}

// The version gates compare the version texts byte by byte, as unsigned bytes.
int CompareVersion(const std::uint8_t* detected, std::string_view reference) {
    return std::memcmp(detected, reference.data(), kVersionGateBytes);
}

const std::uint8_t* g_image = FirmwareImage;
std::uint32_t g_imageLength = FirmwareImageLength;

QString TransferError(int code) {
    return QStringLiteral("Erro ao transferir arquivo [%1].").arg(code);
}

} // namespace

void UseImage(const std::uint8_t* data, std::uint32_t length) {
    g_image = data;
    g_imageLength = length;
}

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

void TfmMain::FatalEnd(const QString& text, const QString& caption) {
    Box(text, caption, platform::MB_OK | platform::MB_ICONERROR);
    Application.Terminate();
}

void TfmMain::btEnviarClick(QObject*) {
    // The placeholder image would wipe a real printer's flash: only the emulator may have it.
    if (FirmwareIsPlaceholder && !TestImageAllowed()) {
        Box(QStringLiteral("Esta cópia do programa carrega uma imagem de teste\r\n"
                           "e não pode atualizar uma impressora."),
            kCaptionError, platform::MB_OK | platform::MB_ICONERROR);
        return;
    }

    std::uint8_t RetryReason = 0;

    // Version and identity of one identification: a probe that runs while a box is open must
    // not pair one printer's version with another one's identity.
    std::uint8_t version[kVersionLength];
    std::uint8_t identity[kIdentityLength];
    {
        auto exchange = TakeExchangeLock();
        std::memcpy(version, DetectedVersion, kVersionLength);
        std::memcpy(identity, PrinterIdentity, kIdentityLength);
    }

    if (CompareVersion(version, TargetVersion) >= 0) {
        if (Box(QStringLiteral("Impressora já possui versão atualizada!\r\n\nDeseja continuar?"),
                kCaptionWarning,
                platform::MB_YESNO | platform::MB_ICONINFORMATION | platform::MB_DEFBUTTON2) ==
            platform::IDNO)
            return;
    } else if (CompareVersion(version, MinimumVersion) < 0) {
        Box(QStringLiteral("Somente para impressora V.02.10.00\r\n ou superior"), kCaptionWarning,
            platform::MB_OK | platform::MB_ICONWARNING);
        return;
    }
    if (Box(QStringLiteral("Confirma atualização?"), QStringLiteral("Confirmação"),
            platform::MB_YESNO | platform::MB_ICONQUESTION) == platform::IDNO)
        return;

    // Detection may still run: both queries go out in one exchange, so that a probe cannot
    // slip in between and have its late reply read as the speed reply.
    std::uint32_t speed = kSafeSpeed;
    {
        auto exchange = TakeExchangeLock();
        SendFrame(CommandBuffer, BuildVersionQuery(CommandBuffer));
        if (ReceiveReply(ReplyBuffer, WaitNormal) == 0) {
            exchange.unlock();
            Box(QStringLiteral("Tente novamente!"), kCaptionError,
                platform::MB_OK | platform::MB_ICONERROR);
            return;
        }
        SendFrame(CommandBuffer, BuildSpeedQuery(CommandBuffer));
        (void)ReceiveReply(ReplyBuffer, WaitNormal);
        if (SpeedReplyAllowsFast(ReplyBuffer))
            speed = kFastSpeed;
    }

    StopDetection();
    PurgePort();
    SendFrame(CommandBuffer, BuildUpdateModeCommand(CommandBuffer, identity));
    if (ReceiveReply(ReplyBuffer, WaitNormal) == 0) {
        Box(QStringLiteral("Tente novamente!"), kCaptionError,
            platform::MB_OK | platform::MB_ICONERROR);
        return;
    }

    // From here on every way out ends the application.
    LockForTransfer();
    const QString portName = cbPorta->currentIndex() >= 0 ? cbPorta->currentText() : QString();
    // The very device that took the update-mode command: resolving the name again could land
    // on another one if the device list changed since start-up.
    const std::string address = OpenPortAddress();
    ClosePort();
    if (address.empty() || !OpenPortAt(portName.toStdString(), address, speed, false)) {
        // Without the port no reply can be judged; the stale one must never pass for the header's.
        ReportOpenFailure(LastPortError());
        FatalEnd(QStringLiteral("Erro ao abrir porta ") + portName + QStringLiteral("."));
        return;
    }
    platform::Sleep(kRestartPause);
    PurgePort();

    const std::uint32_t blockCount = BlockCount(g_imageLength);
    const std::size_t paddedLength = std::size_t{blockCount} * kBlockDataLength;
    auto padded = std::make_unique<std::uint8_t[]>(paddedLength);
    std::memset(padded.get(), kPadByte, paddedLength);
    if (g_imageLength > 0)
        std::memcpy(padded.get(), g_image, g_imageLength);

    lbAguarde->setVisible(false);
    ProgressBar->setVisible(true);
    ProgressBar->setValue(0);
    ProgressBar->setMaximum(static_cast<int>(blockCount));

    const std::uint16_t imageSum = ImageSum(padded.get(), paddedLength);
    BuildHeaderFrame(CommandBuffer, static_cast<std::uint16_t>(blockCount), imageSum);
    int refusals = 0; // NAK 1 or NAK 2 in a row to the same frame
    for (;;) {
        SendFrame(CommandBuffer, kHeaderFrameLength);
        platform::Sleep(kHeaderPause);
        const std::uint16_t replyLength = ReceiveReply(ReplyBuffer, WaitNormal);
        const ReplyClass reply = ClassifyReply(ReplyBuffer, replyLength);
        // A printer that refuses the header for ever would hold the locked window for ever:
        // after so many refusals in a row it counts as a NAK 4.
        if (reply == ReplyClass::Nak4 ||
            (reply == ReplyClass::Nak2 && ++refusals >= kMaxRefusals)) {
            padded.reset();
            FatalEnd(TransferError(0));
            return;
        }
        if (reply == ReplyClass::Nak2) {
            platform::Sleep(kHeaderRetryPause);
            PurgePort();
            continue; // the same five bytes again
        }
        if (reply == ReplyClass::NoReply) {
            padded.reset();
            FatalEnd(TransferError(4));
            return;
        }
        break; // ACK, and NAK 1, NAK 3 or anything else, go on to the blocks
    }

    CommandBuffer[0] = SOH;
    std::uint32_t i = 0;
    while (i < blockCount) {
        ProgressBar->setValue(static_cast<int>(i));
        Refresh();
        Application.ProcessMessages();
        BuildBlockFrame(CommandBuffer, static_cast<std::uint16_t>(i),
                        padded.get() + std::size_t{i} * kBlockDataLength);
        refusals = 0;
        for (;;) {
            SendFrame(CommandBuffer, kBlockFrameLength);
            platform::Sleep(kBlockPause);
            const std::uint16_t replyLength = ReceiveReply(ReplyBuffer, WaitNormal);
            const ReplyClass reply = ClassifyReply(ReplyBuffer, replyLength);
            if (reply == ReplyClass::Ack) {
                RetryReason = 0;
                ++i;
                break;
            }
            const bool refused = reply == ReplyClass::Nak1 || reply == ReplyClass::Nak2;
            if (refused)
                RetryReason = reply == ReplyClass::Nak1 ? 1 : 2;
            // As for the header: refused for ever would mean locked for ever.
            if (reply == ReplyClass::Nak4 || (refused && ++refusals >= kMaxRefusals)) {
                const int code = RetryReason == 1 ? 1 : RetryReason == 2 ? 2 : 3;
                padded.reset();
                FatalEnd(TransferError(code));
                return;
            }
            if (refused) {
                platform::Sleep(kBlockRetryPause);
                PurgePort();
                continue; // the same 1024 bytes again
            }
            if (reply == ReplyClass::Nak3) {
                platform::Sleep(kRestartPause);
                PurgePort();
                RetryReason = 3;
                i = 0; // the printer starts over; the header stands
                break;
            }
            if (reply == ReplyClass::NoReply) {
                padded.reset();
                FatalEnd(TransferError(4));
                return;
            }
            ++i; // anything else is taken as accepted
            break;
        }
    }

    ProgressBar->setVisible(false);
    padded.reset();
    SendFrame(CommandBuffer, BuildEndFrame(CommandBuffer));
    const std::uint16_t endLength = ReceiveReply(ReplyBuffer, WaitNormal);
    switch (ClassifyReply(ReplyBuffer, endLength)) {
    case ReplyClass::Nak1:
    case ReplyClass::Nak2:
    case ReplyClass::Nak3:
    case ReplyClass::Nak4:
        // The printer said it does not hold the whole image: never report that as a success.
        FatalEnd(TransferError(kEndRefusedCode));
        return;
    default:
        break; // an ACK, anything else or nothing at all: as printers have always been taken
    }
    Box(QStringLiteral("Arquivo transferido com sucesso!\r\n\nDesligue e ligue a impressora para "
                       "que a\r\natualização seja finalizada!"),
        kCaptionWarning, platform::MB_OK | platform::MB_ICONINFORMATION);
    Application.Terminate();
}
