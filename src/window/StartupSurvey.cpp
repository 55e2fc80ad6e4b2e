#include "window/StartupSurvey.h"

#include "platform/LineWriter.h"
#include "ports/PortNames.h"
#include "ports/PortOpenAdvice.h"

#include <cerrno>

void ReportOpenFailure(const platform::PortError& error) {
    if (error)
        platform::SayOnStderr(platform::PortOpenAdvice(error.errnum, error.message));
}

StartupPorts SurveyStartupPorts(SerialLink& link, std::uint32_t speed) {
    std::vector<std::string> names;
    for (int n = platform::kFirstPortNumber; n <= platform::kLastPortNumber; ++n)
        names.push_back("COM" + std::to_string(n));
    StartupPorts found;
    bool firstTried = false;
    PortSurvey survey(names);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const PortSurvey::Result result = survey.Wait(i);
        if (!result.opened) {
            if (result.address.empty())
                continue; // no such port: nothing to say
            ReportOpenFailure(result.error);
            if (result.error.errnum == EACCES || result.error.errnum == EPERM)
                found.denied.push_back(result.address + " (" + names[i] + ")");
            continue;
        }
        found.listed.push_back(names[i]);
        if (firstTried)
            continue;
        // The first port is opened while the later ones are still being probed.
        firstTried = true;
        found.opened = link.OpenPortAt(names[i], result.address, speed);
        if (!found.opened)
            ReportOpenFailure(link.LastPortError());
    }
    if (!firstTried)
        found.opened = link.OpenPort(std::string(), speed, false); // no port: fails, as it must
    return found;
}
