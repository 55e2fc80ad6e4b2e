// The firmware update, with no widgets: version gates, confirmation, version and speed queries,
// update mode, reopening at the transfer speed, header, blocks and end frame. Whoever drives it
// (the window, the command line) answers its questions and shows its messages through an
// UpdateFace; the procedure decides, the face only shows.
//
// Threads: RunUpdate runs on a thread of its own (the window's worker, the command line's main
// thread), never on the thread that serves the face's events: its pauses and waits last many
// seconds. The face is called on RunUpdate's thread and brings what it shows to its own thread
// itself. The session's port must be open (or not) as the face left it; detection may still
// run until the procedure asks the face to stop it.
#pragma once

#include "ports/SerialPort.h"
#include "session/PrinterSession.h"
#include "update/Outcome.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The boxes the procedure shows. 1 to 12 are the update's own table; the others are the mends
// that keep a wrong image, a vanished device or a refused end from passing for something else.
enum class UpdateBox : int {
    AlreadyCurrent = 1,        // Yes/No, default No
    TooOld = 2,                // version below the oldest one accepted
    Confirm = 3,               // Yes/No
    NoVersionReply = 4,        // "Tente novamente!"
    NoUpdateModeReply = 5,     // "Tente novamente!"; the printer may be in its update mode
    HeaderRefused = 6,         // [0]
    HeaderNoReply = 7,         // [4]
    BlockRefusedAfterNak1 = 8, // [1]
    BlockRefusedAfterNak2 = 9, // [2]
    BlockRefused = 10,         // [3]
    BlockNoReply = 11,         // [4]
    Success = 12,              // switch the printer off and on
    TestImageRefused = 13,     // this copy carries the test image
    PortReopenFailed = 14,     // "Erro ao abrir porta COMn."
    EndRefused = 15,           // [5]
    EndLineLost = 16,          // [6]: the end frame not written, or the line gone before a reply
};

struct UpdateMessage {
    UpdateBox box;
    std::string text;    // UTF-8, lines broken by "\r\n"
    std::string caption; // "Erro", "Aviso" or "Confirmação"
    unsigned flags = 0;  // the MessageBox flags (MB_* values in platform/MessageFlags.h)
    int errorCode = -1;  // n of "Erro ao transferir arquivo [n].", -1 for other boxes
    ports::PortError portError = {}; // box 14: why the port did not open, for the advice on stderr
    bool yesNo() const;              // MB_YESNO is among the flags
};

// "Erro ao abrir porta P.": the port named `port` could not be opened (box 14), for every face
// and every open, the first one included; `why` as the open handed it back.
UpdateMessage PortOpenFailure(const std::string& port, ports::PortError why = {});

// The box's text as one line: its line breaks become single spaces.
std::string OneLine(const std::string& text);
// The box as one line for a log or a terminal: "Caption: text".
std::string BoxLine(const UpdateMessage& message);

class UpdateFace {
public:
    virtual ~UpdateFace() = default;
    // The procedure is about to switch the printer: detection must stop. Returns once no other
    // thread uses the session's line.
    virtual void StopDetection() = 0;
    // Shows a message and waits for the answer: IDYES or IDNO for a Yes/No box, else IDOK.
    virtual int Tell(const UpdateMessage& message) = 0;
    // The printer is in update mode and the transfer begins: from here on every way out ends
    // the program. "Aguarde..." while the port is reopened and the printer restarts (15 s).
    virtual void Lock() = 0;
    // The block phase begins: `total` blocks to send.
    virtual void BeginBlocks(std::uint32_t total) = 0;
    // At the start of each block: `done` blocks accepted so far.
    virtual void Progress(std::uint32_t done, std::uint32_t total) = 0;
    // All blocks are accepted; the end frame follows.
    virtual void EndBlocks() = 0;
    // The printer needs nothing more from this run: the end frame's reply is in, or the run
    // failed after the confirmation. Called before the last box, which may wait for a person: a
    // face lets go of what it held for the transfer here (stops refused, the desktop awake).
    virtual void LineDone() {}
};

// What the run knows of the printer's mode when it ended: whoever looks after the printer next
// must know whether it has to be switched off and on.
enum class PrinterState {
    Normal,     // the update-mode command never went out
    Maybe,      // it went out, and nothing since told whether the printer switched
    UpdateMode, // the printer answered it: it stays there until switched off and on
};

struct UpdateResult {
    Outcome outcome = Outcome::Declined;    // one of the update's own (update/Outcome.h)
    UpdateBox lastBox = UpdateBox::Confirm; // the box that ended the procedure
    int errorCode = -1;                     // [0]-[6] of a transfer error, else -1
    bool endsProgram = false;               // the transfer began: the caller ends the program now
    PrinterState printer = PrinterState::Normal;
};

// The bytes an update sends.
struct ImageBytes {
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
};
// The image built into the tool.
ImageBytes BuiltInImage();

// Runs the update against the port the session's link has open. `portName` (COM1..COM8, or the
// address given) names it in messages; the reopen takes the very device that is open. Returns
// once the last box has been answered.
UpdateResult RunUpdate(PrinterSession& session, UpdateFace& face, const std::string& portName,
                       ImageBytes image = BuiltInImage());

// The environment allows the built-in test image to be sent (ATUALIZA_TEST_IMAGE=1).
bool TestImageAllowed();

// A fault a test asks for at `point` (ATUALIZA_TEST_FAULT=point): only a copy that carries the
// test image, allowed to send it, ever acts on it, so that what the faces do at moments no test
// could time from outside can be tried end to end. "transfer", right after the face was locked:
// the procedure throws. "line-done", right after the face let go of the line: a stop comes, as a
// Ctrl-C at that moment would.
void TestFault(std::string_view point);

// The box that refuses an update from a copy carrying the test image, when this copy does
// and the environment does not allow it; empty otherwise.
std::optional<UpdateMessage> TestImageRefusal();
