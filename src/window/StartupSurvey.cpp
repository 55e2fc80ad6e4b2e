/*
 * Takes the probe results in name order, sorts them into listed and denied ports, and opens the
 * first listed one on the caller's link along the way.
 */
#include "window/StartupSurvey.h"

#include "platform/LineWriter.h"
#include "ports/PortNames.h"
#include "ports/PortOpenAdvice.h"
#include "ports/PortSurvey.h"

#include <cerrno>

void ReportOpenFailure(const ports::PortError& error) {
    if (error)
        platform::SayOnStderr(ports::PortOpenAdvice(error.errnum, error.message));
}

StartupPorts SurveyStartupPorts(SerialLink& link, std::uint32_t speed) {
    const std::vector<std::string> names = ports::PortNameList();
    StartupPorts found;
    bool firstTried = false;
    ports::PortSurvey survey(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const ports::PortSurvey::Result result = survey.Wait(i);
        if (!result.opened) {
            if (result.address.empty())
                continue; // no such port: nothing to say
            ReportOpenFailure(result.error);
            // Only a permission refusal counts as denied; a port that failed for another reason is
            // reported above but lands in neither list.
            if (result.error.errnum == EACCES || result.error.errnum == EPERM)
                found.denied.push_back(result.address + " (" + names[i] + ")");
            continue;
        }
        found.listed.push_back(names[i]);
        if (firstTried)
            continue;
        // The first port is opened while the later ones are still being probed.
        firstTried = true;
        // The only attempt: if it fails, later ports are still listed but not tried, so `opened`
        // stays false beside a non-empty list.
        const LinkOpenResult open = link.OpenPortAt(names[i], result.address, speed);
        found.opened = open.opened;
        if (!open)
            ReportOpenFailure(open.error);
    }
    // Also reached when ports exist but every probe failed.
    if (!firstTried)
        found.opened = link.OpenPort(std::string(), speed, false).opened; // no port: fails
    return found;
}
