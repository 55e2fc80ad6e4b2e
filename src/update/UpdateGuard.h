// What a face holds from the operator's confirmation to the end of the update: the stops and the
// terminal's pauses a user or the desktop may send are refused (platform::StopRefusal), and the
// desktop is asked not to sleep, suspend or shut down meanwhile. Either face takes one when
// "Confirma atualização?" is answered yes and drops it on every way out.
//
// Threads: taking the lock may wait for the system bus (a couple of seconds at most, when
// nothing answers), so take it on the update's thread, not on one that serves a window.
#pragma once

#include "platform/Inhibitor.h"
#include "platform/Signals.h"

#include <memory>
#include <string>

class UpdateGuard {
public:
    // Takes both. Never fails: what could not be taken is said in Warning().
    UpdateGuard();
    ~UpdateGuard();
    UpdateGuard(const UpdateGuard&) = delete;
    UpdateGuard& operator=(const UpdateGuard&) = delete;

    // One line for stderr when the desktop could not be asked to hold off (no logind, as in a
    // container); empty when it was.
    const std::string& Warning() const { return m_warning; }

    // The printer needs nothing more: the desktop may sleep again. The stops stay refused.
    void LetTheDesktopSleep() { m_inhibitor.Release(); }

private:
    platform::StopRefusal m_refusal;
    platform::Inhibitor m_inhibitor;
    std::string m_warning;
};
