#include "update/UpdateProcedure.h"

#include "firmware/FirmwareImage.h"
#include "platform/Clock.h"
#include "platform/MessageFlags.h"
#include "platform/Signals.h"
#include "protocol/Frames.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

using namespace platform;

namespace {

constexpr std::chrono::milliseconds kRestartPause{15000};   // printer (re)starting update mode
constexpr std::chrono::milliseconds kHeaderPause{2000};     // after the header, before its reply
constexpr std::chrono::milliseconds kBlockPause{250};       // after a block, before its reply
constexpr std::chrono::milliseconds kHeaderRetryPause{250}; // before resending the header
constexpr std::chrono::milliseconds kBlockRetryPause{500};  // before resending a block
constexpr std::uint8_t kPadByte = 0xFF;                     // fills the last block
constexpr std::size_t kVersionGateBytes = 8;                // version bytes the gates compare
constexpr int kMaxRefusals = 50;    // NAK 1/NAK 2 in a row to one frame before it counts as NAK 4
constexpr int kEndRefusedCode = 5;  // error code shown when the printer refuses the end frame
constexpr int kEndLineLostCode = 6; // error code shown when the end frame may not have arrived
constexpr int kMaxRestarts = 10;    // NAK 3 restarts in one transfer; the next one is a NAK 4

// The version gates compare the version texts byte by byte, as unsigned bytes.
int CompareVersion(const std::uint8_t* detected, std::string_view reference) {
    return std::memcmp(detected, reference.data(), kVersionGateBytes);
}

UpdateMessage TransferError(UpdateBox box, int code) {
    return {box, "Erro ao transferir arquivo [" + std::to_string(code) + "].", "Erro",
            MB_OK | MB_ICONERROR, code};
}

// The printer needs nothing more from this run.
void LetGoOfTheLine(UpdateFace& face) {
    face.LineDone();
    TestFault("line-done");
}

UpdateMessage TryAgain(UpdateBox box) {
    return {box, "Tente novamente!", "Erro", MB_OK | MB_ICONERROR};
}

// Why the last resend was asked for; picks the box of a NAK 4 to a block.
enum class RetryReason : std::uint8_t { None = 0, Nak1 = 1, Nak2 = 2, Restart = 3 };

// The part of the procedure after the printer has entered update mode: every way out ends the
// program, so each one is a box and a TransferError (or the success box).
class Transfer {
public:
    Transfer(PrinterSession& session, UpdateFace& face, std::string portName, std::uint32_t speed,
             ImageBytes image)
        : m_session(session), m_face(face), m_portName(std::move(portName)), m_speed(speed),
          m_image(image) {}

    UpdateResult Run();

private:
    UpdateResult Fail(const UpdateMessage& message) {
        LetGoOfTheLine(m_face);
        m_face.Tell(message);
        // A failed reopen left no line to hear whether the printer switched.
        const PrinterState printer = message.box == UpdateBox::PortReopenFailed
                                         ? PrinterState::Maybe
                                         : PrinterState::UpdateMode;
        return {Outcome::TransferError, message.box, message.errorCode, true, printer};
    }
    LinkOpenResult Reopen();
    void PadImage();
    // Each returns a result when the transfer ends there.
    std::optional<UpdateResult> SendHeader();
    std::optional<UpdateResult> SendBlocks();
    UpdateResult SendEnd();

    PrinterSession& m_session;
    UpdateFace& m_face;
    std::string m_portName;
    std::uint32_t m_speed;
    ImageBytes m_image;
    std::unique_ptr<std::uint8_t[]> m_padded; // the image filled up to whole blocks
    std::uint32_t m_blockCount = 0;
};

LinkOpenResult Transfer::Reopen() {
    // The very device that took the update-mode command: resolving the name again could land
    // on another one if the device list changed since start-up.
    return m_session.Link().ReopenPort(m_speed);
}

void Transfer::PadImage() {
    m_blockCount = BlockCount(m_image.length);
    const std::size_t paddedLength = std::size_t{m_blockCount} * kBlockDataLength;
    m_padded = std::make_unique<std::uint8_t[]>(paddedLength);
    std::memset(m_padded.get(), kPadByte, paddedLength);
    if (m_image.length > 0)
        std::memcpy(m_padded.get(), m_image.data, m_image.length);
}

std::optional<UpdateResult> Transfer::SendHeader() {
    const std::uint16_t imageSum =
        ImageSum(m_padded.get(), std::size_t{m_blockCount} * kBlockDataLength);
    int refusals = 0; // NAK 2 in a row
    for (;;) {
        const ReplyClass reply =
            m_session.Header(static_cast<std::uint16_t>(m_blockCount), imageSum, kHeaderPause).kind;
        // A printer that refuses the header for ever would hold the locked window for ever:
        // after so many refusals in a row it counts as a NAK 4.
        if (reply == ReplyClass::Nak4 || (reply == ReplyClass::Nak2 && ++refusals >= kMaxRefusals))
            return Fail(TransferError(UpdateBox::HeaderRefused, 0));
        if (reply == ReplyClass::Nak2) {
            Sleep(kHeaderRetryPause);
            m_session.Link().PurgePort();
            continue; // the same five bytes again
        }
        if (reply == ReplyClass::NoReply)
            return Fail(TransferError(UpdateBox::HeaderNoReply, 4));
        return std::nullopt; // ACK, and NAK 1, NAK 3 or anything else, go on to the blocks
    }
}

std::optional<UpdateResult> Transfer::SendBlocks() {
    RetryReason reason = RetryReason::None;
    int restarts = 0; // NAK 3 restarts so far
    std::uint32_t i = 0;
    while (i < m_blockCount) {
        m_face.Progress(i, m_blockCount);
        const std::uint8_t* data = m_padded.get() + std::size_t{i} * kBlockDataLength;
        int refusals = 0; // NAK 1 or NAK 2 in a row to this block
        for (;;) {
            const ReplyClass reply =
                m_session.Block(static_cast<std::uint16_t>(i), data, kBlockPause).kind;
            if (reply == ReplyClass::Ack) {
                reason = RetryReason::None;
                ++i;
                break;
            }
            const bool refused = reply == ReplyClass::Nak1 || reply == ReplyClass::Nak2;
            if (refused)
                reason = reply == ReplyClass::Nak1 ? RetryReason::Nak1 : RetryReason::Nak2;
            // As for the header: refused for ever would mean locked for ever.
            if (reply == ReplyClass::Nak4 || (refused && ++refusals >= kMaxRefusals)) {
                if (reason == RetryReason::Nak1)
                    return Fail(TransferError(UpdateBox::BlockRefusedAfterNak1, 1));
                if (reason == RetryReason::Nak2)
                    return Fail(TransferError(UpdateBox::BlockRefusedAfterNak2, 2));
                return Fail(TransferError(UpdateBox::BlockRefused, 3));
            }
            if (refused) {
                Sleep(kBlockRetryPause);
                m_session.Link().PurgePort();
                continue; // the same 1024 bytes again
            }
            if (reply == ReplyClass::Nak3 && ++restarts > kMaxRestarts) {
                // A printer that asks to start over for ever would hold the locked window for
                // ever: past so many restarts the request counts as a NAK 4.
                return Fail(TransferError(UpdateBox::BlockRefused, 3));
            }
            if (reply == ReplyClass::Nak3) {
                Sleep(kRestartPause);
                m_session.Link().PurgePort();
                reason = RetryReason::Restart;
                i = 0; // the printer starts over; the header stands
                break;
            }
            if (reply == ReplyClass::NoReply)
                return Fail(TransferError(UpdateBox::BlockNoReply, 4));
            ++i; // anything else is taken as accepted
            break;
        }
    }
    return std::nullopt;
}

UpdateResult Transfer::SendEnd() {
    const PrinterSession::FrameReply reply = m_session.End();
    // Silence after an end frame is how printers have always answered, on a line that held. An
    // end frame that could not be written, or a line lost before any reply, may have left the
    // printer waiting for it: never a success.
    if (!reply.lineHeld)
        return Fail(TransferError(UpdateBox::EndLineLost, kEndLineLostCode));
    switch (reply.kind) {
    case ReplyClass::Nak1:
    case ReplyClass::Nak2:
    case ReplyClass::Nak3:
    case ReplyClass::Nak4:
        // The printer said it does not hold the whole image: never report that as a success.
        return Fail(TransferError(UpdateBox::EndRefused, kEndRefusedCode));
    default:
        break; // an ACK, anything else or nothing at all: as printers have always been taken
    }
    LetGoOfTheLine(m_face);
    const UpdateMessage done{UpdateBox::Success,
                             "Arquivo transferido com sucesso!\r\n\nDesligue e ligue a impressora "
                             "para que a\r\natualização seja finalizada!",
                             "Aviso", MB_OK | MB_ICONINFORMATION};
    m_face.Tell(done);
    // Written, yet in update mode until switched off and on: the box says so.
    return {Outcome::Updated, UpdateBox::Success, -1, true, PrinterState::UpdateMode};
}

UpdateResult Transfer::Run() {
    m_face.Lock();
    TestFault("transfer");
    if (LinkOpenResult reopened = Reopen(); !reopened) {
        // Without the port no reply can be judged; the stale one must never pass for the header's.
        return Fail(PortOpenFailure(m_portName, std::move(reopened.error)));
    }
    Sleep(kRestartPause);
    m_session.Link().PurgePort();
    PadImage();
    m_face.BeginBlocks(m_blockCount);
    if (auto ended = SendHeader())
        return *ended;
    if (auto ended = SendBlocks())
        return *ended;
    m_face.EndBlocks();
    m_padded.reset();
    return SendEnd();
}

} // namespace

bool UpdateMessage::yesNo() const {
    return (flags & MB_YESNO) != 0;
}

std::string OneLine(const std::string& text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        if (c == '\r' || c == '\n') {
            gap = true;
            continue;
        }
        if (gap && !out.empty() && out.back() != ' ')
            out += ' ';
        gap = false;
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out += c;
    }
    return out;
}

UpdateMessage PortOpenFailure(const std::string& port, ports::PortError why) {
    UpdateMessage message{UpdateBox::PortReopenFailed, "Erro ao abrir porta " + port + ".", "Erro",
                          MB_OK | MB_ICONERROR};
    message.portError = std::move(why);
    return message;
}

std::string BoxLine(const UpdateMessage& message) {
    return message.caption + ": " + OneLine(message.text);
}

ImageBytes BuiltInImage() {
    return {FirmwareImage, FirmwareImageLength};
}

bool TestImageAllowed() {
    const char* value = std::getenv("ATUALIZA_TEST_IMAGE");
    return value && std::string_view(value) == "1";
}

void TestFault(std::string_view point) {
    if (!FirmwareIsPlaceholder || !TestImageAllowed())
        return;
    const char* asked = std::getenv("ATUALIZA_TEST_FAULT");
    if (!asked || point != asked)
        return;
    if (point == "line-done")
        platform::StopFromOutside();
    else
        throw std::runtime_error("falha de teste em " + std::string(point));
}

std::optional<UpdateMessage> TestImageRefusal() {
    // The placeholder image would wipe a real printer's flash: only the emulator may have it.
    if (!FirmwareIsPlaceholder || TestImageAllowed())
        return std::nullopt;
    return UpdateMessage{UpdateBox::TestImageRefused,
                         "Esta cópia do programa carrega uma imagem de teste\r\n"
                         "e não pode atualizar uma impressora.",
                         "Erro", MB_OK | MB_ICONERROR};
}

UpdateResult RunUpdate(PrinterSession& session, UpdateFace& face, const std::string& portName,
                       ImageBytes image) {
    if (std::optional<UpdateMessage> refusal = TestImageRefusal()) {
        face.Tell(*refusal);
        return {Outcome::TestImage, UpdateBox::TestImageRefused, -1, false, PrinterState::Normal};
    }

    // Version and identity of one identification: a probe that runs while a box is open must
    // not pair one printer's version with another one's identity.
    const PrinterSession::Identification id = session.Snapshot();
    const std::uint8_t* version = id.version.data();

    if (CompareVersion(version, TargetVersion) >= 0) {
        const UpdateMessage current{
            UpdateBox::AlreadyCurrent,
            "Impressora já possui versão atualizada!\r\n\nDeseja continuar?", "Aviso",
            MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON2};
        if (face.Tell(current) == IDNO)
            return {Outcome::AlreadyCurrent, UpdateBox::AlreadyCurrent, -1, false,
                    PrinterState::Normal};
    } else if (CompareVersion(version, MinimumVersion) < 0) {
        face.Tell({UpdateBox::TooOld, "Somente para impressora V.02.10.00\r\n ou superior", "Aviso",
                   MB_OK | MB_ICONWARNING});
        return {Outcome::TooOld, UpdateBox::TooOld, -1, false, PrinterState::Normal};
    }
    if (face.Tell({UpdateBox::Confirm, "Confirma atualização?", "Confirmação",
                   MB_YESNO | MB_ICONQUESTION}) == IDNO)
        return {Outcome::Declined, UpdateBox::Confirm, -1, false, PrinterState::Normal};

    // Detection may still run: both queries go out under one hold of the exchange lock, so that
    // a probe cannot slip in between and have its late reply read as the speed reply.
    std::uint32_t speed = 0;
    {
        auto exchange = session.TakeExchangeLock();
        // Any reply will do: the version the gates compared is the identification's.
        if (!session.Version(PrinterSession::IfNotSent::Listen).answered) {
            exchange.unlock();
            LetGoOfTheLine(face);
            face.Tell(TryAgain(UpdateBox::NoVersionReply));
            return {Outcome::TryAgain, UpdateBox::NoVersionReply, -1, false, PrinterState::Normal};
        }
        // No reply: the speed the time-out fill would ask for.
        speed = session.Speed().value_or(kSafeTransferSpeed);
    }

    face.StopDetection();
    session.Link().PurgePort();
    if (session.UpdateMode(id.identity).timedOut) {
        LetGoOfTheLine(face);
        face.Tell(TryAgain(UpdateBox::NoUpdateModeReply));
        // The command may have switched it and only the reply been lost.
        return {Outcome::TryAgain, UpdateBox::NoUpdateModeReply, -1, false, PrinterState::Maybe};
    }

    return Transfer(session, face, portName, speed, image).Run();
}
