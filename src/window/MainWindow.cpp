/*
 * Builds the form's widgets and carries traffic between them and the WindowModel. Clicks, choices,
 * timer ticks, shows and closes go through the handlers to the model, which answers by calling the
 * view methods; these find most widgets through Widget(). The controls must exist before the model
 * is built and outlive it, since the view methods use their pointers unchecked. Other threads
 * reach the widgets only through Post, which queues the call for the window's event loop.
 * LockInput and eventFilter share m_inputLocked to hold back the operator's input during an
 * update.
 */
#include "window/MainWindow.h"

#include "platform/Application.h"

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

#include <string>

using platform::Application;

TfmMain* fmMain = nullptr;

namespace {

const QColor kFormRed(255, 0, 0); // banner colour in the form

// A lamp picture whose bottom-left colour is transparent, as the lamp pictures are drawn on
// a white square.
QPixmap LoadLampPicture(const QString& resource) {
    const QImage image(resource);
    QPixmap picture = QPixmap::fromImage(image);
    // A picture that failed to load has height 0, so its key would be read at row -1; it is
    // returned null and unmasked instead.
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
    // The default QColor is invalid and leaves the palette alone; only the two red banner labels
    // pass a colour.
    if (colour.isValid()) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText, colour);
        widget->setPalette(palette);
    }
}

} // namespace

QString BannerText() {
    return QString::fromStdString(BannerLines());
}

QString WarningText() {
    return QString::fromStdString(WarningLines());
}

QString PermissionAdvice(const QStringList& devices) {
    std::vector<std::string> lines;
    for (const QString& device : devices)
        lines.push_back(device.toStdString());
    return QString::fromStdString(PermissionAdviceLines(lines));
}

QString ReleaseText() {
    return QString::fromStdString(ReleaseLine());
}

TfmMain::TfmMain(QWidget* owner, LinkTrace* trace)
    : QWidget(owner), m_ui(std::make_unique<Ui::fmMain>()) {
    // Set before the controls and the model exist: code that reaches the window through fmMain
    // during construction must not use either yet.
    fmMain = this;
    SetupControls();
    m_model = std::make_unique<WindowModel>(static_cast<WindowView&>(*this), trace);
}

TfmMain::~TfmMain() {
    // FormDestroy needs the model, and the model may still call the view, so the order is handler,
    // model, then the controls once this body has ended.
    FormDestroy(this);
    m_model.reset();
    // A window built later has taken fmMain over; only the current holder clears it.
    if (fmMain == this)
        fmMain = nullptr;
}

void TfmMain::SetupControls() {
    // Creates the widgets as children of this window. The pointers copied below are borrowed: Qt
    // deletes the widgets with their parent, so nothing here may.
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

    // CustomizeWindowHint drops the default title bar buttons, so only those named here appear: no
    // minimise or maximise. SetClosable later switches the last two flags.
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
    // Done after the fonts are set, because a label's fitting size depends on its font.
    for (QLabel* label : {Label1, Label2, lbVersion, lbMain, lbRelease, lbAguarde})
        label->adjustSize();

    // Led's own picture is replaced at each change of lamp, so the grey one is kept in a member.
    // The other three stay in their labels, from which PaintLamp copies them.
    m_greyLamp = LoadLampPicture(QStringLiteral(":/lamps/led_grey.bmp"));
    Led->setPixmap(m_greyLamp);
    LedAmarelo->setPixmap(LoadLampPicture(QStringLiteral(":/lamps/led_yellow.bmp")));
    LedVermelho->setPixmap(LoadLampPicture(QStringLiteral(":/lamps/led_red.bmp")));
    LedVerde->setPixmap(LoadLampPicture(QStringLiteral(":/lamps/led_green.bmp")));

    TimerNoImpr = new QTimer(this);
    TimerNoImpr->setObjectName(QStringLiteral("TimerNoImpr"));
    // Only the interval is set here; the timer stands still until StartStatusTimer.
    TimerNoImpr->setInterval(static_cast<int>(kStatusTimerInterval.count()));

    // Only a choice by the operator runs the handler, never a selection made in code.
    connect(cbPorta, &QComboBox::activated, this, [this] { cbPortaChange(cbPorta); });
    // Both lists run the same handler, and the model is not told which of them changed.
    connect(cbSpeedPC, &QComboBox::activated, this, [this] { cbPortaChange(cbSpeedPC); });
    connect(TimerNoImpr, &QTimer::timeout, this, [this] { TimerNoImprTimer(TimerNoImpr); });
    connect(btEnviar, &QPushButton::clicked, this, [this] { btEnviarClick(btEnviar); });
}

void TfmMain::SetCaption(QLabel* label, const QString& text) {
    label->setText(platform::ShownText(text));
    label->adjustSize();
}

// --- handlers, forwarded to the model ----------------------------------------------------------

void TfmMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Centres the window at its first show only, so a later show, such as the one in SetClosable,
    // does not move a window the operator has dragged. On a free area of 1920 x 1040 at the origin
    // the centre is (959, 519); less 353 / 2 = 176 and 358 / 2 = 179, the window goes to (783,
    // 340).
    if (!m_shownOnce) {
        m_shownOnce = true;
        if (const QScreen* screen = this->screen())
            move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    }
    // Outside the check above, so the model hears of each show, not just the first.
    FormShow(this);
}

void TfmMain::FormShow(QObject*) {
    m_model->FormShow();
}

void TfmMain::FormDestroy(QObject*) {
    if (m_model)
        m_model->FormDestroy();
}

void TfmMain::cbPortaChange(QObject*) {
    m_model->cbPortaChange();
}

void TfmMain::TimerNoImprTimer(QObject*) {
    m_model->TimerNoImprTimer();
}

void TfmMain::btEnviarClick(QObject*) {
    m_model->btEnviarClick();
}

void TfmMain::Refresh() {
    repaint();
}

void TfmMain::closeEvent(QCloseEvent* event) {
    // The model decides; the window goes (HideWindow) or stays, and ends only through Quit.
    event->ignore();
    m_model->CloseRequested();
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
        // The filter sits on the application and sees events for all its objects on this thread;
        // returning true swallows one. A message box's widgets have the box as their window(), so
        // they don't match. Objects that are no widgets give a null cast and pass as well.
        return m_inputLocked && widget && widget->window() == this;
    }
    default:
        return false;
    }
}

// --- the view ------------------------------------------------------------------------------------

QWidget* TfmMain::Widget(WindowControl control) const {
    // A new WindowControl needs its case here: Enable, SetTextColour, FillList and Chosen use the
    // result without a null check.
    switch (control) {
    case WindowControl::btEnviar:
        return btEnviar;
    case WindowControl::ProgressBar:
        return ProgressBar;
    case WindowControl::cbPorta:
        return cbPorta;
    case WindowControl::cbSpeedPC:
        return cbSpeedPC;
    case WindowControl::lbVersion:
        return lbVersion;
    case WindowControl::StaticText1:
        return StaticText1;
    case WindowControl::lbMain:
        return lbMain;
    case WindowControl::lbRelease:
        return lbRelease;
    case WindowControl::lbAguarde:
        return lbAguarde;
    }
    return nullptr;
}

void TfmMain::PaintLamp(LampPicture picture) {
    switch (picture) {
    case LampPicture::Grey:
        Led->setPixmap(m_greyLamp);
        break;
    case LampPicture::Yellow:
        Led->setPixmap(LedAmarelo->pixmap());
        break;
    case LampPicture::Red:
        Led->setPixmap(LedVermelho->pixmap());
        break;
    case LampPicture::Green:
        Led->setPixmap(LedVerde->pixmap());
        break;
    }
}

void TfmMain::ShowLamp(bool shown) {
    Led->setVisible(shown);
}

void TfmMain::SetText(WindowControl control, const std::string& text) {
    // Bytes from the line (the version) are shown one for one, never as markup.
    const QString shown = QString::fromStdString(text);
    // StaticText1 keeps the size the form gave it, while the other labels are resized to their
    // text. A control that is no label, such as a list or the button, matches neither branch and
    // keeps its text.
    if (control == WindowControl::StaticText1)
        StaticText1->setText(platform::ShownText(shown));
    else if (auto* label = qobject_cast<QLabel*>(Widget(control)))
        SetCaption(label, shown);
}

void TfmMain::SetTextColour(WindowControl control, TextColour colour) {
    QWidget* widget = Widget(control);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(colour.red, colour.green, colour.blue));
    widget->setPalette(palette);
}

void TfmMain::Enable(WindowControl control, bool enabled) {
    Widget(control)->setEnabled(enabled);
}

void TfmMain::FillList(WindowControl list, const std::vector<std::string>& items, int shown) {
    auto* combo = qobject_cast<QComboBox*>(Widget(list));
    // Filling the list selects its first item by itself, so the wanted index is set last. With
    // `shown` at -1 nothing is selected, and Chosen then returns an empty string. None of this
    // runs cbPortaChange, which is tied to the operator's choices.
    combo->clear();
    for (const std::string& item : items)
        combo->addItem(QString::fromStdString(item));
    combo->setCurrentIndex(shown);
}

std::string TfmMain::Chosen(WindowControl list) const {
    const auto* combo = qobject_cast<const QComboBox*>(Widget(list));
    return combo->currentIndex() >= 0 ? combo->currentText().toStdString() : std::string();
}

int TfmMain::ShowBox(const std::string& text, const std::string& caption, unsigned flags) {
    return Application.MessageBox(QString::fromStdString(text), QString::fromStdString(caption),
                                  flags);
}

void TfmMain::ShowBusy(BusyIndicator indicator) {
    // The two share the one indicator value, so at most one is visible; a value other than Waiting
    // and Progress hides both.
    lbAguarde->setVisible(indicator == BusyIndicator::Waiting);
    ProgressBar->setVisible(indicator == BusyIndicator::Progress);
}

void TfmMain::SetProgress(std::uint32_t done, std::uint32_t total) {
    ProgressBar->setValue(static_cast<int>(done));
    ProgressBar->setMaximum(static_cast<int>(total));
}

void TfmMain::LockInput(bool locked) {
    // A repeated call changes nothing, so calls need not be counted: one unlock undoes any number
    // of locks.
    if (locked == m_inputLocked)
        return;
    m_inputLocked = locked;
    if (locked)
        qApp->installEventFilter(this);
    else
        qApp->removeEventFilter(this);
}

void TfmMain::SetClosable(bool closable) {
    // Read before the flags change, since the change itself hides the window. A window already
    // hidden by HideWindow stays hidden.
    const bool wasVisible = isVisible();
    setWindowFlag(Qt::WindowSystemMenuHint, closable);
    setWindowFlag(Qt::WindowCloseButtonHint, closable);
    if (wasVisible && !isVisible()) // a change of window flags hides the window
        show();
}

void TfmMain::Repaint() {
    Refresh();
}

void TfmMain::HideWindow() {
    hide();
}

void TfmMain::StartStatusTimer(std::chrono::milliseconds interval) {
    TimerNoImpr->setInterval(static_cast<int>(interval.count()));
    // Starting a timer that already runs restarts it, so the next tick comes a full interval after
    // the latest call.
    TimerNoImpr->start();
}

void TfmMain::StopStatusTimer() {
    TimerNoImpr->stop();
}

void TfmMain::Post(std::function<void()> call) {
    // Queued even when called on the window's own thread: the call runs later from the event loop,
    // never inside the caller. With this window as its context, a call still pending when the
    // window is destroyed is dropped.
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void TfmMain::Quit(int) {
    // The window's program has always ended with status 0; what the update came to was said in
    // its last box.
    Application.Terminate();
}
