#include "TovrinPlatform/Syslog.hpp"

#include <string>
#include <syslog.h>

namespace tovrin {

void Syslog::write(std::string_view line)
{
    // The line is data, never a format; syslog names the program itself.
    const std::string text(line);
    ::syslog(LOG_USER | LOG_NOTICE, "%s", text.c_str());
}

}  // namespace tovrin
