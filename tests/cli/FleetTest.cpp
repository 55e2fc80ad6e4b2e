// Several printers from one command: one worker per port, each outcome on its own, against
// emulators in real time, with no display.
#include "ChildRun.h"
#include "SimFixture.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

const std::string kTool = ATUALIZA_BINARY_DIR "/src/atualiza";

ChildResult Cli(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& ports) {
    ChildEnv env;
    env.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    env.set = {{"QT_QPA_PLATFORM", "no-such-platform"}, {"ATUALIZA_TEST_IMAGE", "1"}};
    for (int n = 1; n <= 8; ++n)
        env.set.push_back({"ATUALIZA_COM" + std::to_string(n), ""});
    for (const auto& p : ports)
        env.set.push_back(p);
    return RunChild(kTool, args, env, std::chrono::seconds(200));
}

QJsonObject Summary(const std::string& out) {
    QJsonObject last;
    for (const std::string& line : Lines(out)) {
        const QJsonObject e = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        EXPECT_FALSE(e.isEmpty()) << line;
        if (e.value("event") == "summary")
            last = e;
        else
            EXPECT_FALSE(e.value("port").toString().isEmpty()) << line; // every event says whose
    }
    return last;
}

std::map<QString, QJsonObject> ByPort(const QJsonObject& summary) {
    std::map<QString, QJsonObject> rows;
    for (const auto& p : summary.value("printers").toArray())
        rows[p.toObject().value("port").toString()] = p.toObject();
    return rows;
}

QByteArray ReadAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

SimOptions Quiet(std::string scenario = {}) {
    SimOptions o;
    o.setPortVariables = false;
    o.scenarioJson = std::move(scenario);
    return o;
}

TEST(FleetTest, ThreePrintersAtOnceOneFailingEachGetsItsOwnOutcome) {
    SimFixture a(Quiet()), b(Quiet(R"({"replies":[{"frame":"block","index":4,"reply":"nak4"}]})")),
        c(Quiet());
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    const ChildResult run =
        Cli({"update", "--port", "COM1", "--port", "COM2", "--port", "COM3", "--yes", "--json"},
            {{"ATUALIZA_COM1", a.address()},
             {"ATUALIZA_COM2", b.address()},
             {"ATUALIZA_COM3", c.address()}});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 6) << run.err; // the worst outcome wins
    const QJsonObject summary = Summary(run.out);
    EXPECT_EQ(summary.value("exit").toInt(), 6);
    auto rows = ByPort(summary);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    EXPECT_EQ(rows["COM1"].value("outcome"), "updated");
    EXPECT_EQ(rows["COM2"].value("outcome"), "transfer-error");
    EXPECT_EQ(rows["COM2"].value("error_code").toInt(), 3);
    EXPECT_EQ(rows["COM3"].value("outcome"), "updated");
    for (const auto& [port, row] : rows)
        EXPECT_GT(row.value("max_rss_kb").toInt(), 0) << port.toStdString();

    QByteArray padded = ReadAll(ATUALIZA_SOURCE_DIR "/src/firmware/placeholder.bin");
    padded.append(QByteArray(171 * 1020 - padded.size(), char(0xFF)));
    EXPECT_EQ(ReadAll(a.imagePath()), padded);
    EXPECT_EQ(ReadAll(c.imagePath()), padded);
    EXPECT_TRUE(ReadAll(b.imagePath()).isEmpty());
    // Updated side by side, not one after the other: about one update's time.
    EXPECT_LT(run.took, std::chrono::seconds(150));
}

TEST(FleetTest, InventoryOfEveryPortTellsPrintersSilentAndEmptyPortsApart) {
    SimFixture printer(Quiet()), off(Quiet(R"({"cts":[{"at_ms":0,"on":false}]})")),
        wrong(Quiet(R"({"replies":[{"frame":"identify","reply":"wrong_model","count":0}]})"));
    ASSERT_TRUE(printer.ok() && off.ok() && wrong.ok());
    const std::vector<std::pair<std::string, std::string>> ports = {
        {"ATUALIZA_COM2", printer.address()},
        {"ATUALIZA_COM3", off.address()},
        {"ATUALIZA_COM5", wrong.address()},
        {"ATUALIZA_COM6", "/dev/nonexistent-atualiza"},
        {"ATUALIZA_COM7", "rfc2217://127.0.0.1:1"}};
    const ChildResult json = Cli({"probe", "--all", "--json", "--wait", "2"}, ports);
    ASSERT_FALSE(json.timedOut);
    EXPECT_EQ(json.exitCode, 0) << json.err;
    auto rows = ByPort(Summary(json.out));
    ASSERT_EQ(rows.size(), 8u) << json.out;
    const std::map<QString, QString> expected = {{"COM1", "no-device"},  {"COM2", "found"},
                                                 {"COM3", "no-printer"}, {"COM4", "no-device"},
                                                 {"COM5", "no-printer"}, {"COM6", "port-error"},
                                                 {"COM7", "port-error"}, {"COM8", "no-device"}};
    for (const auto& [port, outcome] : expected)
        EXPECT_EQ(rows[port].value("outcome"), outcome) << port.toStdString();
    EXPECT_EQ(rows["COM2"].value("version_before"), "02.10.00");

    // The same as a table for a person.
    const ChildResult table = Cli({"probe", "--all", "--wait", "2"}, ports);
    EXPECT_EQ(table.exitCode, 0);
    EXPECT_NE(table.out.find("porta"), std::string::npos) << table.out;
    for (const char* line : {"COM2 ", "02.10.00", "found", "no-printer", "port-error"})
        EXPECT_NE(table.out.find(line), std::string::npos) << line << "\n" << table.out;
    // Probed side by side: the silent ports cost their wait once, not once each.
    EXPECT_LT(table.took, std::chrono::seconds(30));
}

} // namespace
