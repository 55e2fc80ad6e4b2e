/*
 * Asks for the desktop inhibitor on construction and keeps either its lock or a warning.
 */
#include "update/UpdateGuard.h"

UpdateGuard::UpdateGuard() {
    platform::InhibitResult taken = platform::Inhibitor::Take();
    if (taken.error)
        m_warning = platform::InhibitFailureLine(taken.error);
    else
        m_inhibitor = std::move(taken.lock);
}

UpdateGuard::~UpdateGuard() = default;
