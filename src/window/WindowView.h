// What the window model asks of a face: the few things a window does on the screen, in the
// program's own types, so that a face can be Qt widgets or a native window and the model is the
// same for both. No toolkit here.
//
// Threads. The face's thread is the one that runs its event loop and its handlers, and every
// call below is made on it, except Post, which any thread may call: it is the one way values
// from the line keeper, detection and the update reach the model. The model never waits on the
// printer on the face's thread; a call here may run a nested event loop (ShowBox does), so the
// face's handlers can run inside it.
//
// Texts are UTF-8 and break lines with "\r\n"; the face turns them into what its toolkit wants.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The form's controls a model talks about, named as in the form.
enum class WindowControl {
    btEnviar,    // "Atualizar"
    ProgressBar, // the transfer's blocks
    cbPorta,     // the port list
    cbSpeedPC,   // the speed list
    lbVersion,   // the version the printer reported
    StaticText1, // the warning
    lbMain,      // the banner
    lbRelease,   // "VERSÃO FINAL", or the test image's line
    lbAguarde,   // "Aguarde..." while the printer restarts in update mode
};

// The lamp's pictures.
enum class LampPicture { Grey, Yellow, Red, Green };

// What the space under the port frame shows while an update runs: nothing, "Aguarde..." or the
// progress bar, one at a time.
enum class BusyIndicator { None, Waiting, Progress };

struct TextColour {
    std::uint8_t red = 0, green = 0, blue = 0;
};

class WindowView {
public:
    virtual ~WindowView() = default;

    // The lamp: its picture, and whether it is shown (the blink hides it).
    virtual void PaintLamp(LampPicture picture) = 0;
    virtual void ShowLamp(bool shown) = 0;

    // A label's text (a label sizes itself to it), or the warning's.
    virtual void SetText(WindowControl control, const std::string& text) = 0;
    virtual void SetTextColour(WindowControl control, TextColour colour) = 0;
    virtual void Enable(WindowControl control, bool enabled) = 0;
    // Replaces a list's items and selects items[shown], or nothing when `shown` is negative.
    virtual void FillList(WindowControl list, const std::vector<std::string>& items, int shown) = 0;
    // The text of a list's selected item, "" when nothing is selected.
    virtual std::string Chosen(WindowControl list) const = 0;

    // A modal box owned by the window; flags and the answer as in platform/MessageFlags.h
    // (IDOK, IDYES, IDNO). The face's handlers and posted calls may run while it is up.
    virtual int ShowBox(const std::string& text, const std::string& caption, unsigned flags) = 0;

    virtual void ShowBusy(BusyIndicator indicator) = 0;
    // The progress bar at `done` of `total` blocks.
    virtual void SetProgress(std::uint32_t done, std::uint32_t total) = 0;

    // While an update runs the operator answers its boxes only: clicks and keys on the window
    // itself go nowhere.
    virtual void LockInput(bool locked) = 0;
    // The close button and the system menu; the transfer takes them away for good.
    virtual void SetClosable(bool closable) = 0;
    // The desktop asked to hold its end of session (log off, shut down) while the printer is
    // being written: on when the transfer begins, off once the printer needs nothing more, before
    // the last box. A face whose desktop is held by other means (logind) leaves it alone.
    virtual void HoldShutdown(bool held) { (void)held; }
    // Paints the window at once.
    virtual void Repaint() = 0;
    // Takes the window off the screen; the program goes on until Quit.
    virtual void HideWindow() = 0;

    // The status timer: TimerNoImprTimer on the model at every `interval` from now on, until
    // stopped. Only the model starts and stops it.
    virtual void StartStatusTimer(std::chrono::milliseconds interval) = 0;
    virtual void StopStatusTimer() = 0;

    // Any thread: `call` runs on the face's thread, after every call posted before it. Calls
    // still queued when the face is destroyed are dropped.
    virtual void Post(std::function<void()> call) = 0;

    // Ends the face's event loop; the program ends with `exitCode` where the face can say so.
    virtual void Quit(int exitCode) = 0;
};
