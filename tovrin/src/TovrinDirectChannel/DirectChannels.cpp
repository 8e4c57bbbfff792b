#include "TovrinDirectChannel/DirectChannels.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// Chromium inside Qt WebEngine frees some objects through a base type without
// a sized delete that matches; AddressSanitizer would end the program on the
// first page torn down. Everything else it checks stays on, and ASAN_OPTIONS
// still overrides this. Here, in the program, because the sanitizer reads it
// at start, long before the module is loaded.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

// What Chromium and fontconfig keep until the process ends is theirs; leaks
// of this program's own objects are still reported.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt6WebEngineCore.so\nleak:libfontconfig.so\n";
}
#endif

namespace tovrin {
namespace {

using NewChannel = DirectChannel* (*)();

// Where the module may be: beside the program, then ../lib/tovrin.
QStringList moduleCandidates()
{
    const QDir folder(QCoreApplication::applicationDirPath());
    return {folder.filePath(QString::fromLatin1(directChannelModuleName)),
            QDir::cleanPath(folder.filePath(QStringLiteral("../lib/tovrin/") + QString::fromLatin1(directChannelModuleName)))};
}

// Why the module at `path` may have been put there by someone else, or
// none. The file must be a regular file, and it and every folder above it
// owned by root or by this user and writable by no one else, so that no
// other account can have placed or swapped it; a folder above the module's
// own may be writable by others only when it is sticky (as /tmp is: no one
// may then rename or remove what another owns in it). `path` is canonical,
// so no link on the way can be turned elsewhere afterwards.
std::optional<std::string> plantedBySomeoneElse(const std::string& path)
{
    const uid_t me = ::geteuid();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return path + " is not a regular file";
    const auto foreignOwner = [&] { return info.st_uid != 0 && info.st_uid != me; };
    const auto othersMayWrite = [&] { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; };
    if (foreignOwner()) return path + " belongs to another user";
    if (othersMayWrite()) return path + " may be changed by other users";
    std::string folder = path;
    for (bool own = true; folder != "/"; own = false) {
        const auto slash = folder.find_last_of('/');
        folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return folder + " is not a folder";
        if (foreignOwner()) return "the folder " + folder + " belongs to another user";
        if (othersMayWrite() && (own || (info.st_mode & S_ISVTX) == 0)) {
            return "the folder " + folder + " may be changed by other users";
        }
    }
    return std::nullopt;
}

// The module's entry, loaded on first use and kept for the process; null when
// it cannot be had (said once, with the reason).
NewChannel loadModule()
{
    static bool tried = false;
    static NewChannel entry = nullptr;
    if (tried) return entry;
    tried = true;
    if (geteuid() == 0) {
        qWarning("direct channel: not offered when running as root (its web engine would run without a sandbox); "
                 "the phone link stays on the relay");
        return nullptr;
    }
    std::string why = "not found";
    for (const QString& candidate : moduleCandidates()) {
        if (!QFileInfo::exists(candidate)) continue;
        // Its constructors run inside this program on opening: only a file
        // no other account can have put there is opened, by the very path
        // checked.
        char* resolved = ::realpath(QFile::encodeName(candidate).constData(), nullptr);
        if (resolved == nullptr) {
            why = candidate.toStdString() + " cannot be resolved";
            break;
        }
        const std::string path = resolved;
        std::free(resolved);
        if (auto refused = plantedBySomeoneElse(path)) {
            why = "not opened, " + *refused;
            break;
        }
        // Never closed: its objects and the engine live until the process ends.
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* error = ::dlerror();
            why = error != nullptr ? error : "cannot be loaded";
            break;
        }
        entry = reinterpret_cast<NewChannel>(::dlsym(module, directChannelModuleEntry));
        if (entry == nullptr) why = path + " has no entry";
        break;
    }
    if (entry == nullptr) {
        qWarning("direct channel: unavailable (%s: %s); the phone link stays on the relay", directChannelModuleName,
                 why.c_str());
    }
    return entry;
}

}  // namespace

void prepareDirectChannels(const QStringList& extraFlags)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QStringList flags;
    const QString given = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").trimmed();
    if (!given.isEmpty()) flags << given;
    flags << extraFlags;
    if (!flags.isEmpty()) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.join(u' ').toUtf8());
}

DirectChannelFactory directChannels()
{
    return []() -> std::unique_ptr<DirectChannel> {
        if (const NewChannel entry = loadModule()) return std::unique_ptr<DirectChannel>(entry());
        return std::make_unique<UnavailableDirectChannel>();
    };
}

bool directChannelsBuilt()
{
    return true;
}

}  // namespace tovrin
