#include "window/UpdateRunner.h"

#include "link/SerialLink.h"
#include "platform/LineWriter.h"
#include "platform/MessageFlags.h"
#include "platform/Texts.h"
#include "update/ExitCodes.h"
#include "window/WindowModel.h"

#include <exception>
#include <new>
#include <utility>

UpdateRunner::UpdateRunner(WindowModel& window, std::string portName, LinkTrace* trace,
                           Procedure procedure)
    : m_window(window), m_portName(std::move(portName)), m_trace(trace),
      m_procedure(std::move(procedure)) {}

UpdateRunner::~UpdateRunner() {
    FaceGone(); // a body still waiting for an answer must not wait for ever
    WaitFor();
}

void UpdateRunner::FaceGone() {
    {
        std::lock_guard lock(m_mutex);
        m_gone = true;
    }
    m_answered.notify_all();
}

bool UpdateRunner::FaceIsGone() const {
    std::lock_guard lock(m_mutex);
    return m_gone;
}

bool UpdateRunner::EndsProgram() const {
    return m_result.endsProgram || (!m_failure.empty() && m_locked);
}

int UpdateRunner::ExitStatus() const {
    if (!m_failure.empty())
        return m_locked ? kExitTransferError : kExitInternal;
    return ExitCodeOf(m_result.outcome);
}

void UpdateRunner::Execute() {
    try {
        m_result = m_procedure(m_window.m_session, *this, m_portName);
    } catch (const std::bad_alloc&) {
        m_failure = platform::Say(platform::Text::RunOutOfMemory);
    } catch (const std::exception& e) {
        m_failure = e.what();
    } catch (...) {
        m_failure = platform::Say(platform::Text::RunInternalError);
    }
    m_guard.reset(); // on every way out, the failures included
    if (!m_failure.empty())
        platform::SayOnStderr(platform::Say(platform::Text::RunUpdateFailed, {m_failure}));
    Post([window = &m_window] { window->UpdateEnded(); });
}

template <class Fn> void UpdateRunner::Post(Fn fn) {
    if (FaceIsGone())
        return;
    m_window.m_view.Post(std::move(fn));
}

void UpdateRunner::StopDetection() {
    // The window posts no line job once the update runs; the last one may still be starting
    // detection, which must not come after this stop.
    m_window.m_keeper->Drain();
    m_window.m_detection.StopDetection();
}

int UpdateRunner::Tell(const UpdateMessage& message) {
    const int answer = Ask(message);
    if (message.box == UpdateBox::Confirm && answer == platform::IDYES) {
        // From here on the update-mode command may go out at any moment.
        m_guard = std::make_unique<UpdateGuard>();
        if (!m_guard->Warning().empty())
            platform::SayOnStderr(m_guard->Warning());
    }
    return answer;
}

int UpdateRunner::Ask(const UpdateMessage& message) {
    std::uint64_t asked = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_gone)
            return TellWithoutFace(message);
        asked = ++m_asked;
        m_answer.reset();
    }
    const int fallback = message.yesNo() ? platform::IDNO : platform::IDOK;
    m_window.m_view.Post([this, message, asked, fallback] {
        int answer = fallback;
        try {
            answer = m_window.Tell(message);
        } catch (...) {
            // A box that cannot be shown is a box answered as nobody was there.
        }
        {
            std::lock_guard lock(m_mutex);
            if (asked == m_asked)
                m_answer = answer;
        }
        m_answered.notify_all();
    });
    std::unique_lock lock(m_mutex);
    m_answered.wait(lock, [&] { return m_answer.has_value() || m_gone; });
    if (m_answer)
        return *m_answer;
    lock.unlock();
    return TellWithoutFace(message); // the window went while the box waited
}

int UpdateRunner::TellWithoutFace(const UpdateMessage& message) {
    const std::string line = BoxLine(message);
    platform::SayOnStderr("atualiza: " + line);
    if (m_trace)
        m_trace->Note("box " + std::to_string(static_cast<int>(message.box)) + ": " + line);
    return message.yesNo() ? platform::IDNO : platform::IDOK;
}

void UpdateRunner::Lock() {
    m_locked = true;
    Post([window = &m_window] { window->LockForTransfer(); });
}

void UpdateRunner::BeginBlocks(std::uint32_t total) {
    Post([window = &m_window, total] { window->BeginBlocks(total); });
}

void UpdateRunner::Progress(std::uint32_t done, std::uint32_t) {
    Post([window = &m_window, done] { window->Progress(done); });
}

void UpdateRunner::EndBlocks() {
    Post([window = &m_window] { window->EndBlocks(); });
}

void UpdateRunner::LineDone() {
    m_guard.reset();
    // Before the last box, which is posted after this.
    Post([window = &m_window] { window->ReleaseShutdown(); });
}
