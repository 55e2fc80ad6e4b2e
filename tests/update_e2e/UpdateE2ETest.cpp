// Whole updates through the window, the link and RFC 2217 against the emulator, in real time:
// from the click on "Atualizar" to the closing box, with the application ending each time.
#include "SimFixture.h"

#include "Configuracao.h"
#include "Main.h"
#include "Program.h"
#include "Serial_new.h"
#include "firmware/FirmwareImage.h"
#include "platform/Application.h"
#include "protocol/Frames.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

using namespace platform;
using namespace std::chrono_literals;

namespace {

int g_argc = 1;
char g_arg0[] = "update_e2e_test";
char* g_argv[] = {g_arg0, nullptr};

const QString kSuccess = "Arquivo transferido com sucesso!\n\nDesligue e ligue a impressora "
                         "para que a\natualização seja finalizada!";

QByteArray PaddedImage() {
    const std::uint32_t blocks = BlockCount(FirmwareImageLength);
    QByteArray padded(static_cast<qsizetype>(blocks * kBlockDataLength), char(0xFF));
    std::memcpy(padded.data(), FirmwareImage, FirmwareImageLength);
    return padded;
}

int CountBlocks(const QJsonObject& report) {
    int n = 0;
    for (const auto& f : report.value("frames").toArray())
        if (f.toObject().value("kind").toString() == "block")
            ++n;
    return n;
}

int HeaderBaud(const QJsonObject& report) {
    for (const auto& f : report.value("frames").toArray())
        if (f.toObject().value("kind").toString() == "header")
            return f.toObject().value("baud").toInt();
    return 0;
}

class UpdateE2ETest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Application.Initialize(g_argc, g_argv); }
    void SetUp() override {
        Application.ClearTerminateRequest();
        PrinterIdentified = false;
        SetMessageBoxHook([this](const MessageBoxRequest& r) {
            m_boxes.push_back(r);
            return IDYES;
        });
    }
    void TearDown() override { SetMessageBoxHook({}); }

    // Runs the program as main() does, and clicks "Atualizar" once the printer is identified.
    int RunTool(SimOptions options) {
        m_sim = std::make_unique<SimFixture>(std::move(options));
        EXPECT_TRUE(m_sim->ok()) << m_sim->error();
        bool clicked = false;
        QTimer clicker;
        QObject::connect(&clicker, &QTimer::timeout, [&] {
            if (!clicked && fmMain && fmMain->btEnviar->isEnabled()) {
                clicked = true;
                fmMain->btEnviar->click();
            }
        });
        clicker.start(100);
        const int code = ProgramMain(g_argc, g_argv);
        EXPECT_TRUE(clicked);
        // The application ended cleanly: window destroyed, detection stopped, port closed.
        EXPECT_EQ(fmMain, nullptr);
        EXPECT_FALSE(DetectionRunning());
        EXPECT_FALSE(PortHandle);
        return code;
    }
    QByteArray ReceivedImage() const {
        QFile file(QString::fromStdString(m_sim->imagePath()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    std::unique_ptr<SimFixture> m_sim;
    std::vector<MessageBoxRequest> m_boxes;
};

TEST_F(UpdateE2ETest, CleanUpdateAt115200DeliversTheImageByteForByte) {
    EXPECT_EQ(RunTool({}), 0);
    ASSERT_FALSE(m_boxes.empty());
    EXPECT_EQ(m_boxes.front().text, "Confirma atualização?");
    EXPECT_EQ(m_boxes.back().text, kSuccess);
    const QJsonObject report = m_sim->report();
    EXPECT_TRUE(report.value("complete").toBool());
    EXPECT_EQ(HeaderBaud(report), 115200);
    EXPECT_EQ(CountBlocks(report), static_cast<int>(BlockCount(FirmwareImageLength)));
    const QByteArray padded = PaddedImage();
    EXPECT_EQ(report.value("image_sha256").toString(),
              QCryptographicHash::hash(padded, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(ReceivedImage(), padded);
}

TEST_F(UpdateE2ETest, At57600ARestartMidTransferStillDeliversTheWholeImage) {
    SimOptions options;
    options.args = {"--speed-byte", "1"};
    options.scenarioJson = R"({"replies":[{"frame":"block","index":10,"reply":"nak3"}]})";
    EXPECT_EQ(RunTool(options), 0);
    EXPECT_EQ(m_boxes.back().text, kSuccess);
    const QJsonObject report = m_sim->report();
    EXPECT_TRUE(report.value("complete").toBool());
    EXPECT_EQ(HeaderBaud(report), 57600);
    // Blocks 0-10 went out twice: the printer started over at block 10.
    EXPECT_EQ(CountBlocks(report), static_cast<int>(BlockCount(FirmwareImageLength)) + 11);
    EXPECT_EQ(ReceivedImage(), PaddedImage());
}

TEST_F(UpdateE2ETest, Nak4AbortShowsItsBoxAndEndsTheApplication) {
    SimOptions options;
    options.scenarioJson = R"({"replies":[{"frame":"block","index":2,"reply":"nak4"}]})";
    EXPECT_EQ(RunTool(options), 0);
    ASSERT_FALSE(m_boxes.empty());
    EXPECT_EQ(m_boxes.back().text, "Erro ao transferir arquivo [3].");
    EXPECT_EQ(m_boxes.back().caption, "Erro");
    EXPECT_FALSE(m_sim->report().value("complete").toBool());
}

} // namespace
