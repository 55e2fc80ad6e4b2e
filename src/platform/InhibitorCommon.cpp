// What both systems' locks share: the line that says the lock could not be had.
#include "platform/Inhibitor.h"

#include "platform/Texts.h"

namespace platform {

std::string InhibitFailureLine(const InhibitError& error) {
    std::string detail = error.message;
    if (!error.name.empty() && detail.find(error.name) == std::string::npos)
        detail += " [" + error.name + "]";
    for (char& c : detail)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    if (detail.empty())
        detail = Say(Text::InhibitNoDetail);
    return Say(Text::InhibitFailed, {detail});
}

} // namespace platform
