/*
 * Works out how to change the sleep setting and builds the shell command for doing so, without
 * running anything or keeping state. The helper's status selects the backend and tells whether
 * registration at launch is due. The command builder quotes the tool paths, so its result can be
 * handed to a shell as one line.
 */
#include "TovrinCore/ClamshellHelper.hpp"

#include <algorithm>

namespace tovrin {

namespace {

// Compares explicit ASCII ranges, so the locale has no influence. Empty text is not plain and ends
// up as a pair of quotes, which keeps it a word of its own.
bool isPlainWord(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
               c == '.' || c == '_' || c == '+' || c == '-';
    });
}

// The tool paths come from the build, but a path with a blank or a shell
// character must still name one program.
std::string shellWord(std::string_view text)
{
    if (isPlainWord(text)) {
        return std::string(text);
    }
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and the quoting reopened: it's becomes 'it'\''s'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

}  // namespace

std::string ClamshellHelper::authorizedSleepChangeCommand(bool disabled, bool restartHelper,
                                                          const CommandTools& tools)
{
    std::string command = shellWord(tools.sleepTool);
    command += " -a disablesleep ";
    command += disabled ? "1" : "0";
    // The restart runs only after the sleep tool succeeded. Its own failure is swallowed by "||
    // true", so the command's exit status still tells whether the sleep change worked.
    if (restartHelper) {
        command += " && { ";
        command += shellWord(tools.serviceTool);
        command += " kickstart -k -p system/";
        command += machServiceName;
        command += " 2>&1 || true; }";
    }
    return command;
}

std::string_view caseName(HelperStatus status)
{
    switch (status) {
    case HelperStatus::notRegistered:
        return "notRegistered";
    case HelperStatus::enabled:
        return "enabled";
    case HelperStatus::requiresApproval:
        return "requiresApproval";
    case HelperStatus::notFound:
        return "notFound";
    }
    // Reached only by a value outside the enumerators, which is treated like notFound.
    return "notFound";
}

// Only `enabled` selects the helper; every other status falls back to osascript. The second member
// is true for notRegistered alone, the one status for which shouldRegisterHelperAtLaunch can also
// say yes.
HelperDecision clamshellDecision(HelperStatus status)
{
    switch (status) {
    case HelperStatus::notRegistered:
        return {ClamshellBackend::osascript, true};
    case HelperStatus::enabled:
        return {ClamshellBackend::helper, false};
    case HelperStatus::requiresApproval:
    case HelperStatus::notFound:
        return {ClamshellBackend::osascript, false};
    }
    return {ClamshellBackend::osascript, false};
}

bool shouldRegisterHelperAtLaunch(bool preventClamshell, HelperStatus status)
{
    return preventClamshell && status == HelperStatus::notRegistered;
}

}  // namespace tovrin
