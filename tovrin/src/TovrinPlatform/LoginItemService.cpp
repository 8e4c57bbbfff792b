#include "TovrinPlatform/LoginItemService.hpp"

#include "TovrinPlatform/RegularFile.hpp"
#include "support/environment.hpp"
#include "support/replace_file.hpp"
#include "support/stored_file.hpp"

#include <cerrno>
#include <QDir>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace tovrin {

std::string desktopExecArgument(const std::string& argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        if (c == '%') {
            quoted += '%';
        }
        quoted += c;
    }
    quoted += '"';
    // The string-value escapes apply on top of the quoting.
    std::string value;
    for (char c : quoted) {
        switch (c) {
        case '\\':
            value += "\\\\";
            break;
        case '\n':
            value += "\\n";
            break;
        case '\t':
            value += "\\t";
            break;
        case '\r':
            value += "\\r";
            break;
        default:
            value += c;
        }
    }
    return value;
}

std::string autostartEntry(const std::string& program)
{
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tovrin\n"
           "Exec=" +
           desktopExecArgument(program) +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entryFile, std::string program,
                                             std::shared_ptr<SystemLog> log)
    : file_(std::move(entryFile)), program_(std::move(program)), log_(std::move(log))
{
}

bool isAutostartEntry(std::string_view text)
{
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    // Its group, on a line of its own (after comments and blank lines).
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line == "[Desktop Entry]") {
            return true;
        }
        at = end + 1;
    }
    return false;
}

std::filesystem::path XdgAutostartLoginItem::standardPath()
{
    namespace environment = orvane::support::environment;
    const std::filesystem::path base = environment::base_directory("XDG_CONFIG_HOME")
                                           .value_or(environment::home().value_or(std::filesystem::path()) / ".config");
    return base / "autostart" / "tovrin.desktop";
}

bool XdgAutostartLoginItem::isEnabled()
{
    // An entry the desktop cannot read starts nothing either.
    const auto text = RegularFile::readWhole(file_.string(), entryReadLimit);
    if (!text) {
        if (!text.error().missing() && log_) {
            log_->write("Tovrin LoginItem: " + file_.string() + " cannot be read (" + text.error().reason + ")");
        }
        return false;
    }
    // Only the [Desktop Entry] group counts; keys are case-sensitive.
    std::istringstream in(*text);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.front() == '[') {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry) {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        auto trim = [](std::string text) {
            const auto first = text.find_first_not_of(" \t");
            const auto last = text.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        };
        // Either switch turns the entry off: Hidden=true deletes it in all
        // but name, X-GNOME-Autostart-enabled=false is how GNOME's own
        // settings switch it off.
        const std::string key = trim(line.substr(0, equals));
        const std::string value = trim(line.substr(equals + 1));
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return false;
        }
    }
    return true;
}

tl::expected<void, std::string> XdgAutostartLoginItem::registerService()
{
    namespace stored = orvane::support::stored_file;
    namespace replace = orvane::support::replace_file;
    if (!QDir().mkpath(QString::fromStdString(file_.parent_path().string()))) {
        return tl::unexpected("cannot create " + file_.parent_path().string());
    }
    // A few rounds at most: each lost round means the person saved the entry just then.
    for (int round = 0; round < 5; ++round) {
        // What was read, so that a save of the entry while ours is written is never written over.
        replace::ReadBefore read;
        // A person's entry kept elsewhere and linked in stays linked.
        replace::Options options;
        options.links = replace::Links::Follow;
        options.new_mode = 0644;
        options.displaced_current = [&read](const replace::Displaced& displaced) {
            return replace::is_what_was_read(displaced, read);
        };
        auto replacement = replace::Replacement::begin(file_, options);
        if (!replacement) {
            return tl::unexpected("cannot write " + file_.string() + ": " + replacement.error().message());
        }
        // What is there is replaced only when it is an entry, switched off: one
        // that cannot be read is left alone, and anything else is kept aside.
        const auto contents = stored::read(replacement->target(), entryReadLimit);
        if (contents.found == stored::Contents::Found::Unreadable) {
            return tl::unexpected(file_.string() + " cannot be read (" + contents.problem + "): left as it is");
        }
        bool aside = false;
        if (contents.found == stored::Contents::Found::Read) {
            const std::string_view text(contents.bytes.data(), contents.bytes.size());
            read = replace::ReadBefore{true, contents.file.device, contents.file.inode, std::string(text)};
            if (!text.empty() && !isAutostartEntry(text)) {
                const auto kept = stored::keep_aside(replacement->target(), contents.file);
                if (!kept) {
                    return tl::unexpected(file_.string() + " is not an autostart entry and could not be kept aside (" +
                                          kept.error() + "): left as it is");
                }
                aside = true;
                if (log_) {
                    log_->write("Tovrin LoginItem: " + file_.string() + " was not an autostart entry; it is kept as " +
                                kept->string());
                }
            }
        }
        const std::string entry = autostartEntry(program_);
        auto done = replacement->write(entry);
        if (done) {
            done = aside ? replacement->commit_new() : replacement->commit();
        }
        if (!done && (done.error().error == ESTALE || done.error().error == EEXIST)) {
            continue;  // saved meanwhile: decided again on what is there now
        }
        if (!done) {
            return tl::unexpected("cannot write " + file_.string() + ": " + done.error().message());
        }
        return {};
    }
    return tl::unexpected("cannot write " + file_.string() + ": it was saved by someone else each time it was written");
}

tl::expected<void, std::string> XdgAutostartLoginItem::unregisterService()
{
    std::error_code error;
    std::filesystem::remove(file_, error);
    if (error) {
        return tl::unexpected("cannot remove " + file_.string() + ": " + error.message());
    }
    return {};
}

}  // namespace tovrin
