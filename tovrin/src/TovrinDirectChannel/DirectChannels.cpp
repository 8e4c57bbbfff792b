#include "TovrinDirectChannel/DirectChannels.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <unistd.h>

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
    for (const QString& path : moduleCandidates()) {
        if (!QFileInfo::exists(path)) continue;
        // Never closed: its objects and the engine live until the process ends.
        void* module = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            const char* error = ::dlerror();
            why = error != nullptr ? error : "cannot be loaded";
            break;
        }
        entry = reinterpret_cast<NewChannel>(::dlsym(module, directChannelModuleEntry));
        if (entry == nullptr) why = std::string(path.toStdString()) + " has no entry";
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
