/*
 * Runs the whole program inside the test process against an emulated printer, then turns the
 * emulator's report into values a test can compare. RunTool hooks the message boxes, starts the
 * emulator and enters ProgramMain, while a timer clicks the button from within its event loop. For
 * random faults, DrawFaults picks them, ScenarioJson writes them out as reply overrides, and
 * ExpectedBlocks predicts the list that SentBlocks reads back. Runs share one application object,
 * so they must follow one another.
 */
#include "ToolRun.h"

#include "WindowChild.h"
#include "detection/PrinterDetection.h"
#include "link/SerialLink.h"
#include "platform/Application.h"
#include "protocol/Frames.h"
#include "window/MainWindow.h"
#include "window/Program.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QPushButton>
#include <QTimer>

namespace {

// Static storage keeps these valid across runs, since Initialize and each ProgramMain call receive
// them; like main's own, the array ends in a null.
int g_argc = 1;
char g_arg0[] = "atualiza";
char* g_argv[] = {g_arg0, nullptr};

constexpr std::chrono::milliseconds kClickPoll{100};
constexpr std::chrono::seconds kClickLimit{60}; // identified by then, or the run has failed

} // namespace

const QString kSuccessBox = "Arquivo transferido com sucesso!\n\nDesligue e ligue a impressora "
                            "para que a\natualização seja finalizada!";

QString TransferErrorBox(int code) {
    return QStringLiteral("Erro ao transferir arquivo [%1].").arg(code);
}

ToolRun RunTool(SimOptions options, ClickGate gate) {
    static bool initialized = false;
    if (!initialized) {
        platform::Application.Initialize(g_argc, g_argv);
        initialized = true;
    }
    // The application object outlives a run, so an earlier run's request to end must not carry
    // over into this one.
    platform::Application.ClearTerminateRequest();

    ToolRun run;
    // The hook refers to the local run, so both returns below remove it first.
    platform::SetMessageBoxHook([&run](const platform::MessageBoxRequest& r) {
        run.boxes.push_back({r.text, r.caption, std::chrono::steady_clock::now()});
        return platform::IDYES;
    });
    run.simStartedBefore = std::chrono::steady_clock::now();
    run.sim = std::make_unique<SimFixture>(std::move(options));
    run.simStartedAfter = std::chrono::steady_clock::now();
    // The caller then sees code -1 and clicked false, and still owns sim to ask it why.
    if (!run.sim->ok()) {
        platform::SetMessageBoxHook({});
        return run;
    }

    // Once clicked, every way out of the update ends the application; before that, nothing
    // would, so a printer never identified ends the run here (and clicked stays false).
    const SteadyTime clickBy = std::chrono::steady_clock::now() + kClickLimit;
    QTimer clicker;
    QObject::connect(&clicker, &QTimer::timeout, [&] {
        if (run.clicked)
            return;
        // The gate is asked only once the button is enabled. The time limit comes last, so a late
        // tick that finds everything ready still clicks.
        if (fmMain && FormChild<QPushButton>(*fmMain, "btEnviar")->isEnabled() &&
            (!gate || gate(*run.sim))) {
            // Set before click(), which returns only when the update is over, so no later tick
            // clicks again or applies the time limit.
            run.clicked = true;
            FormChild<QPushButton>(*fmMain, "btEnviar")
                ->click(); // runs the whole update inside this slot
        } else if (std::chrono::steady_clock::now() > clickBy) {
            platform::Application.Terminate();
        }
    });
    clicker.start(kClickPoll);
    run.code = ProgramMain(g_argc, g_argv);
    clicker.stop();
    platform::SetMessageBoxHook({});
    // The window is gone, and with it its detection thread and port.
    run.endedCleanly = fmMain == nullptr;
    return run;
}

// A file that cannot be opened gives the same empty result as an empty one.
QByteArray ToolRun::receivedImage() const {
    QFile file(QString::fromStdString(sim->imagePath()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A block received twice is listed twice; a report without frames gives an empty list.
std::vector<int> SentBlocks(const QJsonObject& report) {
    std::vector<int> blocks;
    for (const auto& f : report.value("frames").toArray())
        if (f.toObject().value("kind").toString() == "block")
            blocks.push_back(f.toObject().value("index").toInt());
    return blocks;
}

std::vector<qint64> FrameTimes(const QJsonObject& report, const QString& kind) {
    std::vector<qint64> times;
    for (const auto& f : report.value("frames").toArray())
        if (f.toObject().value("kind").toString() == kind)
            times.push_back(f.toObject().value("at_ms").toInteger());
    return times;
}

int ImageBlocks() {
    static const int blocks = static_cast<int>(PaddedImageFile().size() / kBlockDataLength);
    return blocks;
}

QString Sha256Hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Needs at least one class and one image block, or the ranges below are invalid. Several faults
// may fall on the same block.
std::vector<RandomFault> DrawFaults(std::mt19937& rng, int count,
                                    const std::vector<std::string>& classes) {
    constexpr int kSlowMinMs = 500; // well inside the tool's 6 s reply wait
    constexpr int kSlowMaxMs = 3000;
    std::uniform_int_distribution<int> block(0, ImageBlocks() - 1);
    std::uniform_int_distribution<std::size_t> kind(0, classes.size() - 1);
    std::uniform_int_distribution<int> delay(kSlowMinMs, kSlowMaxMs);
    std::vector<RandomFault> faults;
    for (int i = 0; i < count; ++i) {
        RandomFault f;
        f.reply = classes[kind(rng)];
        // This class aims at the header: index stays -1, which makes ScenarioJson leave it out.
        if (f.reply == "header_nak2") {
            f.frame = "header";
            f.reply = "nak2";
        } else {
            f.frame = "block";
            f.index = block(rng);
        }
        if (f.reply == "slow")
            f.delayMs = delay(rng);
        faults.push_back(f);
    }
    return faults;
}

// A slow reply of 700 ms on block 3 becomes
// {"frame":"block","index":3,"reply":"slow","delay_ms":700}. Strings go in unescaped, so they must
// hold no quotes or backslashes.
std::string ScenarioJson(const std::vector<RandomFault>& faults) {
    std::string json = R"({"replies":[)";
    for (std::size_t i = 0; i < faults.size(); ++i) {
        const RandomFault& f = faults[i];
        json += i == 0 ? "" : ",";
        json += R"({"frame":")" + f.frame + '"';
        if (f.index >= 0)
            json += R"(,"index":)" + std::to_string(f.index);
        json += R"(,"reply":")" + f.reply + '"';
        if (f.reply == "slow")
            json += R"(,"delay_ms":)" + std::to_string(f.delayMs);
        json += '}';
    }
    return json + "]}";
}

std::vector<int> ExpectedBlocks(const std::vector<RandomFault>& faults) {
    std::vector<int> blocks;
    for (int i = 0; i < ImageBlocks(); ++i) {
        blocks.push_back(i);
        // Overrides apply in list order; the first that lets the block through ends its turn.
        for (const RandomFault& f : faults) {
            if (f.frame != "block" || f.index != i)
                continue;
            // With nak1, slow and nak2 listed for block 2, nak1 adds a second 2 and slow ends the
            // turn, so nak2 adds nothing: 0, 1, 2, 2, 3 and so on.
            if (!f.resends())
                break;
            blocks.push_back(i);
        }
    }
    return blocks;
}
