// The update procedure on a thread of its own, with the window model as its face. No toolkit.
//
// Threads. The face's thread creates the runner, calls Resume, and reads the results once the
// runner has told it the body returned (WindowModel::UpdateEnded, a posted call). The body runs
// RunUpdate on the runner's thread; everything it shows reaches the face's thread as a posted
// call in the order it was made, and a question's answer comes back through the runner's own
// mailbox. FaceGone may be called on any thread.
//
// Without a face. When the window can no longer show anything (its display went away and the
// process is on its way out), FaceGone makes the runner finish alone: every box goes to stderr
// and to the trace, a question is answered no (nobody is there to say yes; after the
// confirmation there are no questions), and the window is left alone.
#pragma once

#include "platform/Thread.h"
#include "update/UpdateGuard.h"
#include "update/UpdateProcedure.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class LinkTrace;
class WindowModel;

class UpdateRunner final : public platform::TThread, private UpdateFace {
public:
    // What the runner runs: RunUpdate, or a stand-in for it (tests).
    using Procedure =
        std::function<UpdateResult(PrinterSession&, UpdateFace&, const std::string& portName)>;

    // `trace` (may be null) gets the boxes shown without a face; it must outlive the runner.
    UpdateRunner(WindowModel& window, std::string portName, LinkTrace* trace, Procedure procedure);
    ~UpdateRunner() override;

    // Any thread: the window shows nothing from now on; a question waiting for it is answered
    // without it.
    void FaceGone();
    bool FaceIsGone() const;

    // Once the body has returned (WaitFor, or the window told so):
    const UpdateResult& Result() const { return m_result; }
    // What broke the procedure itself (an exception), or "" when it ran to one of its ends.
    const std::string& Failure() const { return m_failure; }
    // The transfer began: the program ends with the update, whatever happened.
    bool EndsProgram() const;
    // The status a process that ends with this update exits with (update/ExitCodes.h).
    int ExitStatus() const;

protected:
    void Execute() override;

private:
    // The face, on the runner's thread.
    void StopDetection() override;
    int Tell(const UpdateMessage& message) override;
    void Lock() override;
    void BeginBlocks(std::uint32_t total) override;
    void Progress(std::uint32_t done, std::uint32_t total) override;
    void EndBlocks() override;
    void LineDone() override;

    int Ask(const UpdateMessage& message); // shows it on the window, or without a face
    int TellWithoutFace(const UpdateMessage& message);
    template <class Fn> void Post(Fn fn); // runs `fn` on the face's thread, unless it is gone

    WindowModel& m_window;
    const std::string m_portName;
    LinkTrace* const m_trace;
    const Procedure m_procedure;
    UpdateResult m_result;
    std::string m_failure;
    bool m_locked = false;                // the transfer began (runner's thread; read after)
    std::unique_ptr<UpdateGuard> m_guard; // from the confirmation until the line is done

    mutable std::mutex m_mutex; // guards what follows
    std::condition_variable m_answered;
    bool m_gone = false;
    std::uint64_t m_asked = 0;   // questions and boxes posted so far
    std::optional<int> m_answer; // the answer to question m_asked, once given
};
