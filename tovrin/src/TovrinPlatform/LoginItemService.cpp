#include "TovrinPlatform/LoginItemService.hpp"

#include <QDir>
#include <QSaveFile>

#include <cstdlib>
#include <fstream>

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

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entryFile, std::string program)
    : file_(std::move(entryFile)), program_(std::move(program))
{
}

std::filesystem::path XdgAutostartLoginItem::standardPath()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    if (config != nullptr && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home == nullptr ? "" : home) / ".config";
    }
    return base / "autostart" / "tovrin.desktop";
}

bool XdgAutostartLoginItem::isEnabled()
{
    std::ifstream in(file_);
    if (!in) {
        return false;
    }
    // Only the [Desktop Entry] group counts; keys are case-sensitive.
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
    const QString path = QString::fromStdString(file_.string());
    if (!QDir().mkpath(QString::fromStdString(file_.parent_path().string()))) {
        return tl::unexpected("cannot create " + file_.parent_path().string());
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return tl::unexpected("cannot write " + file_.string() + ": " + file.errorString().toStdString());
    }
    const std::string entry = autostartEntry(program_);
    file.write(entry.data(), static_cast<qint64>(entry.size()));
    if (!file.commit()) {
        return tl::unexpected("cannot write " + file_.string() + ": " + file.errorString().toStdString());
    }
    return {};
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
