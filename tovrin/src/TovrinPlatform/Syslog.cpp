#include "TovrinPlatform/Syslog.hpp"

#include "TovrinModel/UnicodeText.hpp"

#include <string>
#include <syslog.h>

namespace tovrin {

void Syslog::write(std::string_view line)
{
    // The line is data, never a format; syslog names the program itself. A NUL (a network
    // name may hold one) would end the line there: it is shown instead.
    const std::string text = text::withVisibleNul(line);
    ::syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
}

}  // namespace tovrin
