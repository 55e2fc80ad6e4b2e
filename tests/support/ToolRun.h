// One whole run of the program against the emulator, as main() does it: the window comes up,
// "Atualizar" is clicked once the printer is identified (and the caller's gate agrees), and
// every box is answered "yes" and recorded until the application ends.
#pragma once

#include "SimReport.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

using SteadyTime = std::chrono::steady_clock::time_point;

struct ShownBox {
    QString text;
    QString caption;
    SteadyTime at;
};

struct ToolRun {
    int code = -1;             // what ProgramMain returned
    bool clicked = false;      // "Atualizar" was clicked
    bool endedCleanly = false; // window gone, detection stopped, port closed
    std::vector<ShownBox> boxes;
    std::unique_ptr<SimFixture> sim;
    // The emulator's clock starts between these two: its at_ms values map into this window.
    SteadyTime simStartedAfter;
    SteadyTime simStartedBefore;

    QJsonObject report() const { return sim ? sim->report() : QJsonObject(); }
    QByteArray receivedImage() const;
    QString lastBox() const { return boxes.empty() ? QString() : boxes.back().text; }
};

// Extra condition for the click besides an enabled button; polled every 100 ms. Without a click
// within a minute the run is ended.
using ClickGate = std::function<bool(const SimFixture&)>;

ToolRun RunTool(SimOptions options, ClickGate gate = {});

// What the tool shows.
extern const QString kSuccessBox;
QString TransferErrorBox(int code); // "Erro ao transferir arquivo [code]."

// The report, read back.
std::vector<int> SentBlocks(const QJsonObject& report); // block indices in the order received
std::vector<qint64> FrameTimes(const QJsonObject& report, const QString& kind); // at_ms

// The blocks the tool must deliver: those of the image file the build embedded
// (PaddedImageFile).
int ImageBlocks();
QString Sha256Hex(const QByteArray& bytes);

// Recoverable faults on random blocks: each entry is one scenario reply override.
struct RandomFault {
    std::string frame; // "header" or "block"
    int index = -1;
    std::string reply; // nak1, nak2, ack00, ack41, slow
    int delayMs = 0;   // slow only
    bool resends() const { return reply == "nak1" || reply == "nak2"; }
};
std::vector<RandomFault> DrawFaults(std::mt19937& rng, int count,
                                    const std::vector<std::string>& classes);
std::string ScenarioJson(const std::vector<RandomFault>& faults);
// The block indices the tool sends when every fault is recovered: a block NAKed n times goes
// out n + 1 times.
std::vector<int> ExpectedBlocks(const std::vector<RandomFault>& faults);
