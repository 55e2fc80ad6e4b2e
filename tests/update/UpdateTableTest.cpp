// Every branch of the update procedure against a scripted printer, in virtual time, through a
// face that records what it is told and answers the questions from a script.
#include "ScriptedLink.h"

#include "firmware/FirmwareImage.h"
#include "platform/Application.h"
#include "protocol/Frames.h"
#include "session/PrinterSession.h"
#include "update/UpdateProcedure.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

using namespace platform;
using scripted::Frame;
using scripted::Reply;

namespace {

bool IsBlock(const Frame& f) {
    return f.bytes.size() == kBlockFrameLength && f.bytes[0] == SOH;
}
bool IsHeader(const Frame& f) {
    return f.bytes.size() == kHeaderFrameLength && f.bytes[0] == STX;
}
bool IsEnd(const Frame& f) {
    return f.bytes.size() == kEndFrameLength && f.bytes[0] == ETX;
}
int BlockIndex(const Frame& f) {
    return f.bytes[1] << 8 | f.bytes[2];
}

const std::vector<std::uint8_t> kAck{0x06};
const std::vector<std::uint8_t> kAck00{0x06, 0x00};
const std::vector<std::uint8_t> kNak1{0x15, 0x01};
const std::vector<std::uint8_t> kNak2{0x15, 0x02};
const std::vector<std::uint8_t> kNak3{0x15, 0x03};
const std::vector<std::uint8_t> kNak4{0x15, 0x04};
const std::vector<std::uint8_t> kAck41{0x06, 0x41};
const std::vector<std::uint8_t> kNak05{0x15, 0x05};
const std::vector<std::uint8_t> kLoneNak{0x15};
const std::vector<std::uint8_t> kSilence{};

// The update-mode command for the identity the fixture's detection found (0xA0, 0xA1, ...),
// written out: FS 'M' 0xC7, the identity, and the xor of all that.
const std::vector<std::uint8_t> kUpdateModeCommand{0x1C, 0x4D, 0xC7, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4,
                                                   0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC,
                                                   0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0x25};

// The test image this suite's builds carry (src/firmware/placeholder.bin), worked out once from
// the file rather than by the code under test: 174212 bytes make 171 blocks of 1020, the last
// with 812 bytes of image and 208 of 0xFF fill, and the 171 * 1020 padded bytes sum to 0xA4D5
// (mod 2^16).
constexpr std::uint32_t kImageLength = 174212;
constexpr int kImageBlocks = 171;
// Block frames whose bytes the transfer must send: SOH, the index, the first five bytes of data,
// and the checksum that makes the whole frame sum to zero.
struct BlockSample {
    int index;
    std::vector<std::uint8_t> start; // the frame's first eight bytes
    std::uint8_t checksum;           // its last byte
};
const BlockSample kBlockSamples[] = {
    {0, {0x01, 0x00, 0x00, 0x3C, 0x47, 0xD1, 0xAA, 0x62}, 0x33},
    {1, {0x01, 0x00, 0x01, 0x63, 0x23, 0x25, 0x62, 0x34}, 0xDD},
    {170, {0x01, 0x00, 0xAA, 0x76, 0xB4, 0x06, 0x20, 0x3F}, 0xF4},
};

const QString kBox1 = "Impressora já possui versão atualizada!\n\nDeseja continuar?";
const QString kBox2 = "Somente para impressora V.02.10.00\n ou superior";
const QString kBox3 = "Confirma atualização?";
const QString kRetry = "Tente novamente!";
const QString kBox12 = "Arquivo transferido com sucesso!\n\nDesligue e ligue a impressora para que "
                       "a\natualização seja finalizada!";
QString Transfer(int code) {
    return QString("Erro ao transferir arquivo [%1].").arg(code);
}

// What a window would show, with no widgets: boxes as the window shows their texts.
class RecordingFace final : public UpdateFace {
public:
    std::function<int(const MessageBoxRequest&)> hook;
    std::function<void()> onProgress; // at the start of each block
    bool detectionStopped = false;
    bool locked = false;
    int progress = -1; // blocks accepted, as the progress bar would show them
    std::uint32_t total = 0;
    bool blocksEnded = false;
    int linesDone = 0;                  // LineDone calls
    std::vector<bool> toldWithLineDone; // for each box: whether LineDone came before it

    void StopDetection() override { detectionStopped = true; }
    void LineDone() override { ++linesDone; }
    ports::PortError portError; // handed over with "Erro ao abrir porta"
    int Tell(const UpdateMessage& m) override {
        toldWithLineDone.push_back(linesDone > 0);
        if (m.box == UpdateBox::PortReopenFailed)
            portError = m.portError;
        const MessageBoxRequest r{ShownText(QString::fromStdString(m.text)),
                                  QString::fromStdString(m.caption), m.flags};
        const int answer = hook ? hook(r) : IDOK;
        return m.yesNo() ? (answer == IDYES ? IDYES : IDNO) : IDOK;
    }
    void Lock() override { locked = true; }
    void BeginBlocks(std::uint32_t blocks) override {
        total = blocks;
        progress = 0;
    }
    void Progress(std::uint32_t done, std::uint32_t) override {
        progress = static_cast<int>(done);
        if (onProgress)
            onProgress();
    }
    void EndBlocks() override { blocksEnded = true; }
};

class UpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_hook = [this](const MessageBoxRequest& r) {
            m_boxes.push_back(r);
            if (r.flags & MB_YESNO) {
                if (m_answers.empty())
                    return IDYES;
                const int answer = m_answers.front();
                m_answers.pop_front();
                return answer;
            }
            return IDOK;
        };
        Reset();
        PrinterSession::Identification found;
        for (std::size_t i = 0; i < kIdentityLength; ++i)
            found.identity[i] = static_cast<std::uint8_t>(0xA0 + i);
        m_session->Remember(found);
        SetVersion("02.50.00");
    }

    void TearDown() override { SetClockSource(nullptr); }

    // A fresh printer on COM1, open at 9600 as the faces leave it; the identification stays.
    void Reset() {
        SetClockSource(nullptr);
        auto link = std::make_unique<scripted::Link>();
        auto session = std::make_unique<PrinterSession>(*link);
        if (m_session)
            session->Remember(m_session->Snapshot());
        m_session = std::move(session);
        m_link = std::move(link);
        m_link->OpenPort("COM1", 9600);
        m_link->opens.clear();
        m_link->printer = [this](const Frame& f, int) { return Printer(f); };
        m_link->progress = [this] { return m_face.progress; };
        SetClockSource(&m_link->clock);
        m_face = RecordingFace();
    }

    scripted::Link& link() const { return *m_link; }
    // The version detection found, as it found it: any bytes, so the gates meet odd ones too.
    void SetVersion(const char* text) {
        PrinterSession::Identification found = m_session->Snapshot();
        found.version.fill(0);
        std::memcpy(found.version.data(), text,
                    std::min<std::size_t>(std::strlen(text), kVersionLength));
        m_session->Remember(found);
    }

    // A printer that answers everything well; tests override single frames through m_override.
    Reply Printer(const Frame& f) {
        if (m_override)
            if (std::optional<Reply> r = m_override(f))
                return *r;
        const auto& b = f.bytes;
        if (b.size() == 2 && b[0] == ESC && b[1] == 0xC7) {
            std::vector<std::uint8_t> reply(31, 0);
            std::memcpy(reply.data() + 1, "02.50.00", 8);
            return {reply};
        }
        if (b.size() == 2 && b[0] == ESC && b[1] == 0xE5) {
            std::vector<std::uint8_t> reply(11, '0');
            reply[10] = m_speedByte;
            return {reply};
        }
        return {kAck00};
    }

    void Run(const std::string& portName = "COM1") {
        m_face.hook = m_hook;
        m_result = RunUpdate(*m_session, m_face, portName, m_image);
    }

    std::vector<QString> BoxTexts() const {
        std::vector<QString> texts;
        for (const auto& b : m_boxes)
            texts.push_back(b.text);
        return texts;
    }
    std::vector<Frame> Blocks() const {
        std::vector<Frame> blocks;
        for (const auto& f : link().frames)
            if (IsBlock(f))
                blocks.push_back(f);
        return blocks;
    }
    int Count(bool (*kind)(const Frame&)) const {
        return static_cast<int>(std::count_if(link().frames.begin(), link().frames.end(), kind));
    }
    // Replies `bytes` to block `index` the `nth` time (0-based) it is sent.
    void OnBlock(int index, int nth, std::vector<std::uint8_t> bytes) {
        auto previous = m_override;
        auto seen = std::make_shared<int>(0);
        m_override = [=](const Frame& f) -> std::optional<Reply> {
            if (IsBlock(f) && BlockIndex(f) == index && (*seen)++ == nth)
                return Reply{bytes};
            return previous ? previous(f) : std::nullopt;
        };
    }

    std::unique_ptr<scripted::Link> m_link;
    std::unique_ptr<PrinterSession> m_session;
    RecordingFace m_face;
    ImageBytes m_image = BuiltInImage();
    UpdateResult m_result;
    std::function<int(const MessageBoxRequest&)> m_hook;
    std::vector<MessageBoxRequest> m_boxes;
    std::deque<int> m_answers;
    std::function<std::optional<Reply>(const Frame&)> m_override;
    std::uint8_t m_speedByte = '2';
};

// --- before the window is locked --------------------------------------------------------------

struct GateRow {
    const char* version;
    std::vector<int> answers; // to the Yes/No boxes, in order
    std::vector<QString> boxes;
    bool sends; // whether the queries go out
};

TEST_F(UpdateTest, VersionGatesCompareBytesAndAskBeforeAnythingIsSent) {
    const GateRow rows[] = {
        {"02.60.05", {IDNO}, {kBox1}, false},
        {"02.60.05", {IDYES, IDNO}, {kBox1, kBox3}, false}, // asked twice
        {"02.70.00", {IDNO}, {kBox1}, false},
        {"A", {IDNO}, {kBox1}, false}, // 'A' sorts after '0'
        // Every byte of the version counts: one that shares all but its last with the image's
        // is older or newer, never the same.
        {"02.60.01", {IDNO}, {kBox3}, false},
        {"02.60.04", {IDNO}, {kBox3}, false},
        {"02.60.0", {IDNO}, {kBox3}, false},
        {"02.60.06", {IDNO}, {kBox1}, false},
        {"02.10.00", {IDNO}, {kBox3}, false}, // exactly the minimum is accepted
        {"02.10.01", {IDNO}, {kBox3}, false},
        {"02.10.0", {}, {kBox2}, false}, // the minimum's prefix, cut short, is below it
        {"02.09.99", {}, {kBox2}, false},
        {"02.1", {}, {kBox2}, false},      // a zero byte sorts before any digit
        {"99999", {IDNO}, {kBox1}, false}, // the time-out fill reads as a high version
        {"02.50.00", {IDYES}, {kBox3}, true},
    };
    for (const GateRow& row : rows) {
        SCOPED_TRACE(row.version);
        Reset();
        link().printer = [](const Frame&, int) { return Reply{}; }; // silent: ends at box 4
        m_boxes.clear();
        m_answers.assign(row.answers.begin(), row.answers.end());
        SetVersion(row.version);
        Run();
        auto texts = BoxTexts();
        if (row.sends) {
            ASSERT_EQ(texts.size(), row.boxes.size() + 1);
            EXPECT_EQ(texts.back(), kRetry);
            texts.pop_back();
        } else {
            EXPECT_TRUE(link().frames.empty());
        }
        EXPECT_EQ(texts, row.boxes);
    }
    // Box 1 is Yes/No with No as default; box 2 a warning; box 3 a question.
    SetVersion("02.60.05");
    m_boxes.clear();
    m_answers = {IDNO};
    Run();
    EXPECT_EQ(m_boxes[0].caption, "Aviso");
    EXPECT_EQ(m_boxes[0].flags, 0x144u);
    SetVersion("02.09.99");
    m_boxes.clear();
    Run();
    EXPECT_EQ(m_boxes[0].flags, 0x30u);
    SetVersion("02.50.00");
    m_boxes.clear();
    m_answers = {IDNO};
    Run();
    EXPECT_EQ(m_boxes[0].caption, "Confirmação");
    EXPECT_EQ(m_boxes[0].flags, 0x24u);
    EXPECT_FALSE(m_result.endsProgram);
    EXPECT_EQ(m_result.printer, PrinterState::Normal);
}

TEST_F(UpdateTest, NoReplyToTheVersionQueryStopsWithTheApplicationRunning) {
    m_override = [](const Frame& f) -> std::optional<Reply> {
        if (f.bytes[1] == 0xC7)
            return Reply{};
        return std::nullopt;
    };
    Run();
    EXPECT_EQ(BoxTexts(), (std::vector<QString>{kBox3, kRetry}));
    EXPECT_EQ(m_boxes.back().flags, 0x10u);
    ASSERT_EQ(link().frames.size(), 1u);
    EXPECT_TRUE(link().IsOpen());
    EXPECT_FALSE(m_result.endsProgram);
    EXPECT_EQ(m_result.printer, PrinterState::Normal); // nothing switched it
}

// A run that ends after the confirmation says the line is done before its last box, which may
// wait for a click for ever: the face gives back the stops and lets the PC sleep then. Never
// before the confirmation is answered.
TEST_F(UpdateTest, TheLastBoxWaitsWithTheLineDone) {
    struct Row {
        const char* name;
        std::function<std::optional<Reply>(const Frame&)> printer; // over the one that answers
        QString lastBox;
        bool failOpen = false;
    };
    const auto silentTo = [](std::uint8_t first, std::uint8_t second) {
        return [=](const Frame& f) -> std::optional<Reply> {
            if (f.bytes[0] == first && (second == 0 || f.bytes[1] == second))
                return Reply{};
            return std::nullopt;
        };
    };
    const auto refuses = [](bool (*kind)(const Frame&)) {
        return [=](const Frame& f) -> std::optional<Reply> {
            return kind(f) ? std::optional<Reply>(Reply{kNak4}) : std::nullopt;
        };
    };
    const Row rows[] = {
        {"no reply to the version query", silentTo(ESC, 0xC7), kRetry},
        {"no reply to the update-mode command", silentTo(FS, 0), kRetry},
        {"the reopen fails", nullptr, "Erro ao abrir porta COM1.", true},
        {"header refused", refuses(IsHeader), Transfer(0)},
        {"end refused", refuses(IsEnd), Transfer(5)},
        {"updated", nullptr, kBox12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        m_boxes.clear();
        m_override = row.printer;
        link().failOpenAtSpeedOtherThan9600 = row.failOpen;
        Run();
        ASSERT_GE(m_boxes.size(), 2u);
        EXPECT_EQ(m_boxes.front().text, kBox3);
        EXPECT_EQ(m_boxes.back().text, row.lastBox);
        ASSERT_EQ(m_face.toldWithLineDone.size(), m_boxes.size());
        EXPECT_FALSE(m_face.toldWithLineDone.front()) << "the line was done before the question";
        EXPECT_TRUE(m_face.toldWithLineDone.back()) << "the last box waits with the line held";
    }
}

TEST_F(UpdateTest, NoReplyToTheUpdateModeCommandLeavesThePortOpenAndTheButtonEnabled) {
    m_override = [](const Frame& f) -> std::optional<Reply> {
        if (f.bytes[0] == FS)
            return Reply{};
        return std::nullopt;
    };
    Run();
    EXPECT_EQ(BoxTexts(), (std::vector<QString>{kBox3, kRetry}));
    EXPECT_TRUE(m_face.detectionStopped);
    ASSERT_EQ(link().frames.size(), 3u);
    // The command carries the identity and its check byte.
    EXPECT_EQ(link().frames[2].bytes, kUpdateModeCommand);
    EXPECT_GE(link().purges, 1);
    EXPECT_TRUE(link().IsOpen());
    EXPECT_FALSE(m_result.endsProgram);
    EXPECT_EQ(m_result.printer, PrinterState::Maybe); // the command may have switched it
}

TEST_F(UpdateTest, SpeedReplyChoosesTheTransferSpeed) {
    struct Row {
        std::optional<std::vector<std::uint8_t>> reply; // nullopt: the printer stays silent
        std::uint32_t speed;
    };
    std::vector<std::uint8_t> fast(11, '0'), slow(11, '0'), shortReply(10, '2');
    fast[10] = '2';
    slow[10] = '1';
    const Row rows[] = {{fast, 115200}, {slow, 57600}, {shortReply, 57600}, {std::nullopt, 57600}};
    for (const Row& row : rows) {
        Reset();
        m_override = [&](const Frame& f) -> std::optional<Reply> {
            if (f.bytes.size() == 2 && f.bytes[1] == 0xE5)
                return Reply{row.reply.value_or(std::vector<std::uint8_t>{})};
            if (IsHeader(f))
                return Reply{kNak4}; // stop right after the reopen
            return std::nullopt;
        };
        Run();
        ASSERT_FALSE(link().opens.empty());
        EXPECT_EQ(link().opens.back().speed, row.speed);
        EXPECT_EQ(link().opens.back().name, "COM1");
        EXPECT_FALSE(link().opens.back().probe);
    }
}

// --- the transfer ------------------------------------------------------------------------

TEST_F(UpdateTest, CleanTransferSendsEveryBlockInOrderWithThePausesAndEnds) {
    ASSERT_EQ(FirmwareImageLength, kImageLength) << "this build carries another image";
    Run();
    const auto& frames = link().frames;
    const std::uint32_t blocks = kImageBlocks;
    ASSERT_EQ(frames.size(), 3 + 1 + blocks + 1);
    EXPECT_EQ(BoxTexts(), (std::vector<QString>{kBox3, kBox12}));
    EXPECT_EQ(m_boxes.back().flags, 0x40u);
    EXPECT_TRUE(m_result.endsProgram);

    // Header: count and sum of the padded image.
    std::vector<std::uint8_t> padded(std::size_t{blocks} * kBlockDataLength, 0xFF);
    std::memcpy(padded.data(), FirmwareImage, FirmwareImageLength);
    const Frame& header = frames[3];
    ASSERT_TRUE(IsHeader(header));
    EXPECT_EQ(header.bytes, (std::vector<std::uint8_t>{0x02, 0x00, 0xAB, 0xA4, 0xD5}));
    EXPECT_EQ(header.speed, 115200u);
    for (const BlockSample& sample : kBlockSamples) {
        SCOPED_TRACE(sample.index);
        const Frame& f = frames[4 + sample.index];
        ASSERT_EQ(f.bytes.size(), 1024u);
        EXPECT_EQ(std::vector<std::uint8_t>(f.bytes.begin(), f.bytes.begin() + 8), sample.start);
        EXPECT_EQ(f.bytes.back(), sample.checksum);
    }
    // The last block ends in the fill.
    EXPECT_EQ(std::count(frames[4 + 170].bytes.begin() + 3 + 812,
                         frames[4 + 170].bytes.begin() + 1023, 0xFF),
              208);

    // Blocks: in order, the padded image's bytes, summing to zero, progress = blocks accepted.
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const Frame& f = frames[4 + i];
        SCOPED_TRACE(i);
        ASSERT_TRUE(IsBlock(f));
        EXPECT_EQ(BlockIndex(f), static_cast<int>(i));
        EXPECT_TRUE(std::equal(f.bytes.begin() + 3, f.bytes.begin() + 1023,
                               padded.begin() + i * kBlockDataLength));
        std::uint8_t total = 0;
        for (std::uint8_t b : f.bytes)
            total = static_cast<std::uint8_t>(total + b);
        EXPECT_EQ(total, 0);
        EXPECT_EQ(f.progress, static_cast<int>(i));
    }
    EXPECT_TRUE(IsEnd(frames.back()));

    // Pauses on the virtual clock: 15 s after the reopen, 2 s after the header, 250 ms per block.
    const Frame& update = frames[2];
    EXPECT_GE(header.sentAt - update.sentAt, 15000u);
    EXPECT_EQ(frames[4].sentAt - header.sentAt, 2000u);
    EXPECT_EQ(frames[5].sentAt - frames[4].sentAt, 250u);
    EXPECT_EQ(m_face.total, blocks);

    // The face was locked before the reopen and saw the blocks end.
    EXPECT_TRUE(m_face.detectionStopped);
    EXPECT_TRUE(m_face.locked);
    EXPECT_TRUE(m_face.blocksEnded);
}

TEST_F(UpdateTest, ResendsRepeatTheSameBytesAfterHalfASecond) {
    OnBlock(3, 0, kNak1);
    OnBlock(3, 1, kNak2);
    Run();
    auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), kImageBlocks + 2u);
    EXPECT_EQ(blocks[3].bytes, blocks[4].bytes);
    EXPECT_EQ(blocks[4].bytes, blocks[5].bytes);
    EXPECT_EQ(blocks[4].sentAt - blocks[3].sentAt, 250u + 500u);
    EXPECT_EQ(BlockIndex(blocks[6]), 4);
    EXPECT_EQ(m_boxes.back().text, kBox12);
}

TEST_F(UpdateTest, Nak3RestartsAtBlockZeroAfterFifteenSecondsWithoutAHeader) {
    OnBlock(57, 0, kNak3);
    Run();
    auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), kImageBlocks + 58u);
    const Frame& restart = blocks[58];
    EXPECT_EQ(BlockIndex(restart), 0);
    EXPECT_EQ(restart.progress, 0);
    EXPECT_EQ(restart.bytes, blocks[0].bytes);
    EXPECT_EQ(restart.sentAt - blocks[57].sentAt, 250u + 15000u);
    EXPECT_EQ(Count(IsHeader), 1);
    EXPECT_EQ(m_boxes.back().text, kBox12);
}

TEST_F(UpdateTest, EmptyImageSendsAZeroHeaderAndEndsRightAfterIt) {
    m_image = {nullptr, 0};
    Run();
    const auto& frames = link().frames;
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[3].bytes, (std::vector<std::uint8_t>{STX, 0, 0, 0, 0}));
    EXPECT_TRUE(IsEnd(frames[4]));
    EXPECT_EQ(m_boxes.back().text, kBox12);
}

TEST_F(UpdateTest, ImageOfWholeBlocksGetsNoFill) {
    std::vector<std::uint8_t> image(2 * kBlockDataLength);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7);
    m_image = {image.data(), static_cast<std::uint32_t>(image.size())};
    Run();
    auto blocks = Blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(std::equal(blocks[1].bytes.begin() + 3, blocks[1].bytes.begin() + 1023,
                           image.begin() + kBlockDataLength));
    // Two blocks; the bytes i * 7 for i below 2040 sum to 0xF4FC (mod 2^16).
    EXPECT_EQ(link().frames[3].bytes, (std::vector<std::uint8_t>{0x02, 0x00, 0x02, 0xF4, 0xFC}));
}

TEST_F(UpdateTest, NoReplyToTheEndFrameStillEndsWithSuccessAfterTheWait) {
    m_override = [](const Frame& f) -> std::optional<Reply> {
        if (IsEnd(f))
            return Reply{};
        return std::nullopt;
    };
    Run();
    EXPECT_EQ(m_boxes.back().text, kBox12);
    EXPECT_TRUE(m_result.endsProgram);
}

TEST_F(UpdateTest, FailedReopenEndsWithThePortErrorAndNeverJudgesAStaleReply) {
    link().failOpenAtSpeedOtherThan9600 = true;
    Run();
    EXPECT_EQ(m_boxes.back().text, "Erro ao abrir porta COM1.");
    EXPECT_EQ(m_boxes.back().caption, "Erro");
    EXPECT_EQ(m_boxes.back().flags, 0x10u);
    // Why, handed over with the box: the face reads no failure off the update's line.
    EXPECT_EQ(m_face.portError.message, "scripted port refused");
    EXPECT_EQ(Count(IsHeader), 0);
    EXPECT_TRUE(m_result.endsProgram);
    EXPECT_EQ(m_result.printer, PrinterState::Maybe); // no line to hear whether it switched
}

// --- faults a printer or the machine can cause ----------------------------------------------

TEST_F(UpdateTest, TestImageIsRefusedUnlessTheEnvironmentAllowsIt) {
    if (!FirmwareIsPlaceholder)
        GTEST_SKIP() << "this build carries a real image";
    const std::string saved =
        std::getenv("ATUALIZA_TEST_IMAGE") ? std::getenv("ATUALIZA_TEST_IMAGE") : "";
    for (const char* value : {static_cast<const char*>(nullptr), "0", "yes", ""}) {
        SCOPED_TRACE(value ? value : "(unset)");
        m_boxes.clear();
        if (value)
            ::setenv("ATUALIZA_TEST_IMAGE", value, 1);
        else
            ::unsetenv("ATUALIZA_TEST_IMAGE");
        Run();
        ASSERT_EQ(m_boxes.size(), 1u);
        EXPECT_TRUE(m_boxes[0].text.contains("imagem de teste"));
        EXPECT_EQ(m_boxes[0].caption, "Erro");
        EXPECT_EQ(m_boxes[0].flags, 0x10u);
        EXPECT_TRUE(link().frames.empty());
        EXPECT_FALSE(m_result.endsProgram);
    }
    ::setenv("ATUALIZA_TEST_IMAGE", saved.empty() ? "1" : saved.c_str(), 1);
    Run();
    EXPECT_EQ(m_boxes.back().text, kBox12);
}

TEST_F(UpdateTest, EndFrameLostWithTheLineIsATransferErrorNeverASuccess) {
    // The line fails around the end frame (an adapter pulled, a network serial server gone):
    // the printer may never have heard the end, whatever silence follows.
    struct Row {
        const char* name;
        bool written; // the end frame's write succeeded before the line went
    };
    const Row rows[] = {{"the write fails", false}, {"written, then the line is gone", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        m_boxes.clear();
        const int last = kImageBlocks - 1;
        m_override = [&](const Frame& f) -> std::optional<Reply> {
            if (!row.written && IsBlock(f) && BlockIndex(f) == last)
                link().failWrites = true; // from the next frame on nothing goes out
            if (row.written && IsEnd(f)) {
                link().lost = true;
                return Reply{};
            }
            return std::nullopt;
        };
        Run();
        EXPECT_EQ(Count(IsEnd), row.written ? 1 : 0);
        EXPECT_EQ(Count(IsBlock), last + 1);
        ASSERT_FALSE(m_boxes.empty());
        EXPECT_EQ(m_boxes.back().text, Transfer(6));
        EXPECT_EQ(m_boxes.back().caption, "Erro");
        EXPECT_EQ(m_boxes.back().flags, 0x10u);
        EXPECT_EQ(m_result.outcome, Outcome::TransferError);
        EXPECT_EQ(m_result.lastBox, UpdateBox::EndLineLost);
        EXPECT_EQ(m_result.errorCode, 6);
        EXPECT_EQ(ExitCodeOf(m_result.outcome), 6);
        EXPECT_TRUE(m_result.endsProgram);
        // It answered the update-mode command: it waits there until switched off and on.
        EXPECT_EQ(m_result.printer, PrinterState::UpdateMode);
        EXPECT_TRUE(m_face.blocksEnded);
    }
}

// --- the transfer's replies, one table -----------------------------------------------------

// Which frames a scripted reply is for.
enum class Sent { Header, Block, End };

// The sendings `from` to `from + times - 1` (0-based, counted apart for each block when `index`
// names one; `times` -1: every one from `from` on) of the frames `sent` names get `reply`. The
// first step that matches a sending answers it; the rest are answered as a printer that takes
// everything would.
struct Step {
    Sent sent;
    int index; // the block, or -1 for any
    int from;
    int times;
    std::vector<std::uint8_t> reply;
};

// `pattern` to block `index`, again and again, `cycles` times: enough to meet every sending of
// a run that ends on its own.
std::vector<Step> Cycles(int index, const std::vector<std::vector<std::uint8_t>>& pattern,
                         int cycles) {
    std::vector<Step> steps;
    const int length = static_cast<int>(pattern.size());
    for (int c = 0; c < cycles; ++c)
        for (int i = 0; i < length; ++i)
            steps.push_back({Sent::Block, index, c * length + i, 1, pattern[i]});
    return steps;
}

// One run of the transfer: the printer's script, and what the run ends with.
struct TransferRow {
    const char* name;
    std::vector<Step> script;
    QString box; // the last box; "Aviso" its caption for the success, "Erro" otherwise
    int headers; // frames sent
    int blocks;
    int ends;
    int scriptedSends = -1; // sendings of the frames the first step names; -1: not checked
    int restartPauses = -1; // 15 s pauses after a NAK 3; -1: not checked
};

// Every reply to the header, a block or the end frame, and the limits on refusals and restarts:
// the box it ends with, the printer in update mode whatever the end (it answered the update-mode
// command, and waits there until switched off and on), and the frames that went out.
TEST_F(UpdateTest, TransferRepliesFollowTheirTable) {
    const int all = kImageBlocks;
    // Header rows whose transfer goes on are stopped early: block 1 is refused with NAK 4.
    const Step stopAtBlock1{Sent::Block, 1, 0, -1, kNak4};
    const TransferRow rows[] = {
        // The header's replies, in order.
        {"header ack", {{Sent::Header, -1, 0, -1, kAck}, stopAtBlock1}, Transfer(3), 1, 2, 0},
        {"header ack00", {{Sent::Header, -1, 0, -1, kAck00}, stopAtBlock1}, Transfer(3), 1, 2, 0},
        {"header nak1 accepted",
         {{Sent::Header, -1, 0, -1, kNak1}, stopAtBlock1},
         Transfer(3),
         1,
         2,
         0},
        {"header nak3 accepted",
         {{Sent::Header, -1, 0, -1, kNak3}, stopAtBlock1},
         Transfer(3),
         1,
         2,
         0},
        {"header unrecognised accepted",
         {{Sent::Header, -1, 0, -1, kNak05}, stopAtBlock1},
         Transfer(3),
         1,
         2,
         0},
        {"header nak2 repeated",
         {{Sent::Header, -1, 0, 3, kNak2}, {Sent::Header, -1, 3, -1, kAck}, stopAtBlock1},
         Transfer(3),
         4,
         2,
         0},
        {"header nak4", {{Sent::Header, -1, 0, -1, kNak4}}, Transfer(0), 1, 0, 0},
        {"header no reply", {{Sent::Header, -1, 0, -1, kSilence}}, Transfer(4), 1, 0, 0},
        // A block's replies; the retry reason picks the box.
        {"block nak4 first", {{Sent::Block, 0, 0, 1, kNak4}}, Transfer(3), 1, 1, 0},
        {"block nak1 then nak4",
         {{Sent::Block, 2, 0, 1, kNak1}, {Sent::Block, 2, 1, 1, kNak4}},
         Transfer(1),
         1,
         4,
         0},
        {"block nak2 then nak4",
         {{Sent::Block, 2, 0, 1, kNak2}, {Sent::Block, 2, 1, 1, kNak4}},
         Transfer(2),
         1,
         4,
         0},
        {"block nak1, ack, nak4 later",
         {{Sent::Block, 2, 0, 1, kNak1}, {Sent::Block, 4, 0, 1, kNak4}},
         Transfer(3),
         1,
         6,
         0},
        {"block nak1, unrecognised, nak4 next",
         {{Sent::Block, 2, 0, 1, kNak1},
          {Sent::Block, 2, 1, 1, kAck41},
          {Sent::Block, 3, 0, 1, kNak4}},
         Transfer(1),
         1,
         5,
         0},
        {"block nak1, lone nak, nak4 next",
         {{Sent::Block, 2, 0, 1, kNak1},
          {Sent::Block, 2, 1, 1, kLoneNak},
          {Sent::Block, 3, 0, 1, kNak4}},
         Transfer(1),
         1,
         5,
         0},
        {"block nak3 then nak4",
         {{Sent::Block, 5, 0, 1, kNak3}, {Sent::Block, 1, 1, 1, kNak4}},
         Transfer(3),
         1,
         8,
         0},
        {"block no reply", {{Sent::Block, 7, 0, 1, kSilence}}, Transfer(4), 1, 8, 0},
        {"block nak1 resent",
         {{Sent::Block, 5, 0, 1, kNak1}, {Sent::Block, 5, 1, 1, kNak1}},
         kBox12,
         1,
         all + 2,
         1},
        {"block nak2 resent", {{Sent::Block, 5, 0, 1, kNak2}}, kBox12, 1, all + 1, 1},
        {"block ack41 accepted", {{Sent::Block, 9, 0, 1, kAck41}}, kBox12, 1, all, 1},
        // The end frame's replies: a refusal is an error, anything else a success.
        {"end nak1", {{Sent::End, -1, 0, -1, kNak1}}, Transfer(5), 1, all, 1},
        {"end nak2", {{Sent::End, -1, 0, -1, kNak2}}, Transfer(5), 1, all, 1},
        {"end nak3", {{Sent::End, -1, 0, -1, kNak3}}, Transfer(5), 1, all, 1},
        {"end nak4", {{Sent::End, -1, 0, -1, kNak4}}, Transfer(5), 1, all, 1},
        {"end ack", {{Sent::End, -1, 0, -1, kAck}}, kBox12, 1, all, 1},
        {"end ack00", {{Sent::End, -1, 0, -1, kAck00}}, kBox12, 1, all, 1},
        {"end unrecognised", {{Sent::End, -1, 0, -1, kNak05}}, kBox12, 1, all, 1},
        {"end lone nak", {{Sent::End, -1, 0, -1, kLoneNak}}, kBox12, 1, all, 1},
        {"end no reply", {{Sent::End, -1, 0, -1, kSilence}}, kBox12, 1, all, 1},
        // A frame refused fifty times in a row ends as a NAK 4 would; 49 times and then taken,
        // the transfer goes on.
        {"header nak2 for ever", {{Sent::Header, -1, 0, -1, kNak2}}, Transfer(0), 50, 0, 0, 50},
        {"header nak2 49 times",
         {{Sent::Header, -1, 0, 49, kNak2}, {Sent::Header, -1, 49, -1, kAck}},
         kBox12,
         50,
         all,
         1,
         50},
        {"block 6 nak1 for ever", {{Sent::Block, 6, 0, -1, kNak1}}, Transfer(1), 1, 56, 0, 50},
        {"block 6 nak2 for ever", {{Sent::Block, 6, 0, -1, kNak2}}, Transfer(2), 1, 56, 0, 50},
        {"block 6 nak1 49 times",
         {{Sent::Block, 6, 0, 49, kNak1}, {Sent::Block, 6, 49, -1, kAck}},
         kBox12,
         1,
         all + 49,
         1,
         50},
        // Restarts (NAK 3 to block 2, each after its 15 s pause) end as a NAK 4 would after ten.
        {"nak3 for ever", {{Sent::Block, 2, 0, -1, kNak3}}, Transfer(3), 1, 11 * 3, 0, 11, 10},
        {"nak1 then nak3, for ever", Cycles(2, {kNak1, kNak1, kNak3}, 11), Transfer(3), 1, 11 * 5,
         0, 33, 10},
        {"ten restarts, then accepted",
         {{Sent::Block, 2, 0, 10, kNak3}, {Sent::Block, 2, 10, -1, kAck}},
         kBox12,
         1,
         10 * 3 + all,
         1,
         11,
         10},
        {"nine restarts, then accepted",
         {{Sent::Block, 2, 0, 9, kNak3}, {Sent::Block, 2, 9, -1, kAck}},
         kBox12,
         1,
         9 * 3 + all,
         1,
         10,
         9},
    };
    for (const TransferRow& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        m_boxes.clear();
        // Sendings so far, for each block and for each kind of frame as a whole.
        auto sendings = std::make_shared<std::map<std::pair<Sent, int>, int>>();
        const std::vector<Step> script = row.script;
        m_override = [script, sendings](const Frame& f) -> std::optional<Reply> {
            const std::optional<Sent> sent = IsHeader(f)  ? std::optional(Sent::Header)
                                             : IsBlock(f) ? std::optional(Sent::Block)
                                             : IsEnd(f)   ? std::optional(Sent::End)
                                                          : std::nullopt;
            if (!sent)
                return std::nullopt;
            const int index = *sent == Sent::Block ? BlockIndex(f) : -1;
            const int ofThis = (*sendings)[{*sent, index}]++;
            const int ofKind = index == -1 ? ofThis : (*sendings)[{*sent, -1}]++;
            for (const Step& step : script) {
                if (step.sent != *sent || (step.index != -1 && step.index != index))
                    continue;
                const int nth = step.index == -1 ? ofKind : ofThis;
                if (nth >= step.from && (step.times < 0 || nth < step.from + step.times))
                    return Reply{step.reply};
            }
            return std::nullopt;
        };
        Run();

        ASSERT_FALSE(m_boxes.empty());
        EXPECT_EQ(m_boxes.back().text, row.box);
        EXPECT_EQ(m_boxes.back().caption, row.box == kBox12 ? "Aviso" : "Erro");
        EXPECT_TRUE(m_result.endsProgram);
        EXPECT_EQ(m_result.printer, PrinterState::UpdateMode);
        EXPECT_EQ(Count(IsHeader), row.headers);
        EXPECT_EQ(Count(IsBlock), row.blocks);
        EXPECT_EQ(Count(IsEnd), row.ends);
        if (row.blocks > 0) {
            EXPECT_EQ(BlockIndex(Blocks().front()), 0) << "the block phase began elsewhere";
        }
        if (row.scriptedSends >= 0) {
            const Step& first = row.script.front();
            int sends = 0;
            for (const Frame& f : link().frames)
                sends += first.sent == Sent::Header ? IsHeader(f)
                         : first.sent == Sent::End
                             ? IsEnd(f)
                             : IsBlock(f) && (first.index == -1 || BlockIndex(f) == first.index);
            EXPECT_EQ(sends, row.scriptedSends);
        }
        if (row.restartPauses >= 0) {
            const std::vector<std::uint32_t> sleeps = link().clock.Sleeps();
            EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 15000u),
                      row.restartPauses + 1); // and the one after the reopen
        }
        // Resent headers carry the same bytes, each after 250 ms and the header's 2 s wait.
        std::vector<Frame> headers;
        for (const auto& f : link().frames)
            if (IsHeader(f))
                headers.push_back(f);
        for (std::size_t i = 1; i < headers.size(); ++i) {
            EXPECT_EQ(headers[i].bytes, headers[0].bytes);
            EXPECT_EQ(headers[i].sentAt - headers[i - 1].sentAt, 2000u + 250u);
        }
    }
}

// Refusals of different blocks are not added up: thirty of each is no fifty in a row.
TEST_F(UpdateTest, RefusalsOfDifferentBlocksAreNotAddedUp) {
    auto sent = std::make_shared<std::map<int, int>>();
    m_override = [sent](const Frame& f) -> std::optional<Reply> {
        if (IsBlock(f) && ++(*sent)[BlockIndex(f)] <= 30)
            return Reply{kNak1};
        return std::nullopt;
    };
    Run();
    EXPECT_EQ(m_boxes.back().text, kBox12);
}

TEST_F(UpdateTest, GatesAndUpdateModeCommandUseOneIdentificationAndBothQueriesOneExchange) {
    // A probe finishes while box 3 is open and finds another printer, with a current version.
    auto hook = [this](const MessageBoxRequest& r) {
        m_boxes.push_back(r);
        if (r.text == kBox3) {
            PrinterSession::Identification other;
            std::memcpy(other.version.data(), "02.60.05", 8);
            other.identity.fill(0x5A);
            m_session->Remember(other);
        }
        return IDYES;
    };
    m_hook = hook;
    std::vector<std::uint32_t> exchangeAt;
    m_override = [&](const Frame&) -> std::optional<Reply> {
        exchangeAt.push_back(m_session->ExchangesBegun());
        return std::nullopt;
    };
    Run();
    EXPECT_EQ(BoxTexts().front(), kBox3);
    ASSERT_GE(link().frames.size(), 3u);
    EXPECT_EQ(link().frames[2].bytes, kUpdateModeCommand);
    // The version and speed queries went out under one hold of the exchange lock.
    EXPECT_EQ(exchangeAt[0], exchangeAt[1]);
}

TEST_F(UpdateTest, ReopenUsesTheDeviceThatWasOpenEvenIfTheNamesMovedSince) {
    struct Row {
        const char* name;
        std::map<std::string, std::string> after; // name -> device once update mode is on
        std::set<std::string> devicesLeft;
        std::optional<QString> box; // fatal box, or the transfer ran
    };
    const Row rows[] = {
        {"first device unplugged",
         {{"COM1", "/dev/b"}, {"COM2", "/dev/c"}},
         {"/dev/b", "/dev/c"},
         std::nullopt},
        {"the device itself gone",
         {{"COM1", "/dev/a"}, {"COM2", "/dev/c"}},
         {"/dev/a", "/dev/c"},
         QString("Erro ao abrir porta COM2.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reset();
        link().devices = {{"COM1", "/dev/a"}, {"COM2", "/dev/b"}, {"COM3", "/dev/c"}};
        link().ports = {"/dev/a", "/dev/b", "/dev/c"};
        m_boxes.clear();
        ASSERT_TRUE(link().OpenPort("COM2", 9600));
        ASSERT_EQ(link().opens.back().address, "/dev/b");
        m_override = [&](const Frame& f) -> std::optional<Reply> {
            if (f.bytes[0] == FS) { // the printer enters update mode; meanwhile a device goes
                link().devices = row.after;
                link().ports = row.devicesLeft;
            }
            return std::nullopt;
        };
        Run("COM2");
        EXPECT_EQ(m_boxes.back().text, row.box.value_or(kBox12));
        const scripted::Open& reopen = link().opens.back();
        EXPECT_EQ(reopen.address, "/dev/b");
        EXPECT_EQ(reopen.speed, 115200u);
        EXPECT_EQ(Count(IsHeader), row.box ? 0 : 1);
    }
}

} // namespace
