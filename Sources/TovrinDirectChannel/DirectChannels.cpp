#include "TovrinDirectChannel/DirectChannels.hpp"

#include <QCoreApplication>

#include <unistd.h>

#include "TovrinDirectChannel/WebDirectChannel.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Chromium inside Qt WebEngine frees some objects through a base type without
// a sized delete that matches; AddressSanitizer would end the program on the
// first page torn down. Everything else it checks stays on, and ASAN_OPTIONS
// still overrides this.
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

void prepareDirectChannels(const QStringList& extraFlags)
{
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QStringList flags;
    const QString given = qEnvironmentVariable("QTWEBENGINE_CHROMIUM_FLAGS").trimmed();
    if (!given.isEmpty()) flags << given;
    if (geteuid() == 0) flags << QStringLiteral("--no-sandbox");
    flags << extraFlags;
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.join(u' ').toUtf8());
}

DirectChannelFactory directChannels()
{
    return [] { return std::make_unique<WebDirectChannel>(); };
}

bool directChannelsBuilt()
{
    return true;
}

}  // namespace tovrin
