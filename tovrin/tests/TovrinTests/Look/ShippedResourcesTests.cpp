// Everything the programs ship loads and draws: every file of every Qt
// resource collection of the sources, the tray icon in both of its looks,
// and everything under packaging/ (icons, desktop entries, polkit policies,
// systemd units). What is checked is read from the resource collections and
// the packaging folder themselves, so a resource added later is covered
// without a word here; a kind of file nothing here knows how to check fails.
// A warning from Qt while any of them loads fails the test.

#include "WidgetTesting.hpp"

#include "Common/Needs.hpp"
#include "Tovrin/Look/Appearance.hpp"
#include "Tovrin/Look/CardSymbols.hpp"
#include "Tovrin/Tray/TrayCard.hpp"
#include "TovrinPlatform/HelperInstallation.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSvgRenderer>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin {
namespace {

namespace install = HelperInstallation;

// Qt's warnings (and worse) while it lives, each with where it came from.
class QtWarnings {
public:
    QtWarnings()
    {
        active() = this;
        previous_ = qInstallMessageHandler(&QtWarnings::handle);
    }
    ~QtWarnings()
    {
        qInstallMessageHandler(previous_);
        active() = nullptr;
    }
    QtWarnings(const QtWarnings&) = delete;
    QtWarnings& operator=(const QtWarnings&) = delete;

    // What was said since the last call.
    std::vector<std::string> take() { return std::exchange(said_, {}); }

private:
    static QtWarnings*& active()
    {
        static QtWarnings* current = nullptr;
        return current;
    }
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        QtWarnings* self = active();
        if (self != nullptr && type != QtDebugMsg && type != QtInfoMsg) {
            self->said_.push_back(std::string(context.category != nullptr ? context.category : "") + ": " +
                                  message.toStdString());
        }
        if (self != nullptr && self->previous_ != nullptr) {
            self->previous_(type, context, message);
        }
    }

    QtMessageHandler previous_ = nullptr;
    std::vector<std::string> said_;
};

QString sourceDir() { return QStringLiteral(TOVRIN_SOURCE_DIR); }
QString binaryDir() { return QStringLiteral(TOVRIN_BINARY_DIR); }

// The pixels of `image` that are not fully transparent.
int paintedPixels(const QImage& image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int painted = 0;
    for (int y = 0; y < argb.height(); ++y) {
        for (int x = 0; x < argb.width(); ++x) {
            painted += qAlpha(argb.pixel(x, y)) > 0 ? 1 : 0;
        }
    }
    return painted;
}

// An SVG at `path`, drawn on a transparent square: how many pixels it paints;
// -1 when Qt cannot read it.
int svgPixels(const QString& path, int side = 64)
{
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        return -1;
    }
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return paintedPixels(image);
}

struct ResourceFile {
    QString collection;  // the .qrc, relative to the sources
    QString path;        // ":/prefix/alias"
    QString file;        // the file it is made from
};

// Every file every resource collection of the sources lists, as the program
// opens it.
std::vector<ResourceFile> resourceFiles(std::vector<std::string>& problems)
{
    std::vector<ResourceFile> files;
    QDirIterator collections(sourceDir() + "/tovrin/src", {"*.qrc"}, QDir::Files, QDirIterator::Subdirectories);
    while (collections.hasNext()) {
        const QString collection = collections.next();
        QFile text(collection);
        if (!text.open(QIODevice::ReadOnly)) {
            problems.push_back("cannot read " + collection.toStdString());
            continue;
        }
        QXmlStreamReader reader(&text);
        QString prefix;
        while (!reader.atEnd()) {
            reader.readNext();
            if (!reader.isStartElement()) {
                continue;
            }
            if (reader.name() == QLatin1String("qresource")) {
                prefix = reader.attributes().value("prefix").toString();
            } else if (reader.name() == QLatin1String("file")) {
                const QString alias = reader.attributes().value("alias").toString();
                const QString file = reader.readElementText();
                QString name = prefix;
                if (!name.endsWith('/')) {
                    name += '/';
                }
                name += alias.isEmpty() ? file : alias;
                files.push_back({QDir(sourceDir()).relativeFilePath(collection), ":" + QDir::cleanPath(name),
                                 QFileInfo(collection).dir().filePath(file)});
            }
        }
        if (reader.hasError()) {
            problems.push_back(collection.toStdString() + ": " + reader.errorString().toStdString());
        }
    }
    return files;
}

// The built form of a packaging file: the configured copy for a template
// (".in"), the file itself otherwise.
QString builtForm(const QString& source)
{
    if (!source.endsWith(".in")) {
        return source;
    }
    return binaryDir() + "/packaging/" + QFileInfo(source).fileName().chopped(3);
}

QString fromView(std::string_view view) { return QString::fromUtf8(view.data(), qsizetype(view.size())); }

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Key files (desktop entries, systemd units): groups of "key=value" lines.
std::map<QString, std::map<QString, QString>> keyFile(const QString& text, std::vector<std::string>& problems)
{
    std::map<QString, std::map<QString, QString>> groups;
    QString group;
    for (const QString& line : text.split('\n')) {
        if (line.trimmed().isEmpty() || line.startsWith('#')) {
            continue;
        }
        if (line.startsWith('[') && line.endsWith(']')) {
            group = line.mid(1, line.size() - 2);
            if (groups.contains(group)) {
                problems.push_back("the group " + group.toStdString() + " twice");
            }
            groups[group];
            continue;
        }
        const auto equals = line.indexOf('=');
        if (group.isEmpty() || equals <= 0) {
            problems.push_back("not a key file line: " + line.toStdString());
            continue;
        }
        groups[group][line.left(equals).trimmed()] = line.mid(equals + 1).trimmed();
    }
    return groups;
}

struct PolicyAction {
    QString id;
    QString execPath;
};

// The actions of a polkit policy; a problem when it is not well-formed.
std::vector<PolicyAction> policyActions(const QString& text, std::vector<std::string>& problems)
{
    std::vector<PolicyAction> actions;
    QXmlStreamReader reader(text);
    while (!reader.atEnd()) {
        reader.readNext();
        if (!reader.isStartElement()) {
            continue;
        }
        if (reader.name() == QLatin1String("action")) {
            actions.push_back({reader.attributes().value("id").toString(), {}});
        } else if (reader.name() == QLatin1String("annotate") && !actions.empty() &&
                   reader.attributes().value("key") == QLatin1String("org.freedesktop.policykit.exec.path")) {
            actions.back().execPath = reader.readElementText();
        }
    }
    if (reader.hasError()) {
        problems.push_back("not well-formed: " + reader.errorString().toStdString() + " at line " +
                           std::to_string(reader.lineNumber()));
    }
    return actions;
}

// What a program said, and how it ended.
std::pair<int, std::string> run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(-1) || process.exitStatus() != QProcess::NormalExit) {
        return {-1, process.errorString().toStdString()};
    }
    return {process.exitCode(), process.readAll().toStdString()};
}

// Every file of every resource collection.
void checkResourceCollections(QtWarnings& warnings)
{
    std::vector<std::string> problems;
    // The program registers its symbols before it draws one; so does this.
    (void)CardSymbols::exists("checkmark");
    const std::vector<ResourceFile> resources = resourceFiles(problems);
    ASSERT_FALSE(resources.empty()) << "no resource collection found under " << sourceDir().toStdString();

    std::map<QString, std::set<QString>> listedPerFolder;
    for (const auto& resource : resources) {
        SCOPED_TRACE(resource.collection.toStdString() + " " + resource.path.toStdString());
        listedPerFolder[QFileInfo(resource.file).absolutePath()].insert(QFileInfo(resource.file).fileName());
        EXPECT_TRUE(QFile::exists(resource.path)) << "not in the program";
        const QString suffix = QFileInfo(resource.path).suffix().toLower();
        if (suffix == "svg") {
            EXPECT_GT(svgPixels(resource.path), 0) << "drawn, it paints nothing";
            // As the views draw it: tinted, at the size of a caption.
            const QString symbol = QFileInfo(resource.path).completeBaseName();
            EXPECT_TRUE(CardSymbols::exists(symbol));
            EXPECT_GT(paintedPixels(CardSymbols::pixmap(symbol, Qt::black, 15).toImage()), 0)
                << "tinted, it paints nothing";
        } else if (QImageReader::supportedImageFormats().contains(suffix.toLatin1())) {
            const QImage image(resource.path);
            EXPECT_FALSE(image.isNull()) << "not readable as an image";
            EXPECT_GT(paintedPixels(image), 0) << "an image of nothing";
        } else if (suffix == "ttf" || suffix == "otf") {
            const int id = QFontDatabase::addApplicationFont(resource.path);
            EXPECT_NE(id, -1) << "not a font Qt can use";
            if (id != -1) {
                const QStringList families = QFontDatabase::applicationFontFamilies(id);
                ASSERT_FALSE(families.isEmpty());
                QImage image(120, 40, QImage::Format_ARGB32_Premultiplied);
                image.fill(Qt::transparent);
                QPainter painter(&image);
                QFont font(families.front());
                font.setPixelSize(24);
                painter.setFont(font);
                painter.drawText(image.rect(), Qt::AlignCenter, "Tovrin");
                painter.end();
                EXPECT_GT(paintedPixels(image), 0) << "draws no text";
                QFontDatabase::removeApplicationFont(id);
            }
        } else {
            ADD_FAILURE() << "a kind of resource this test cannot check yet: teach it";
        }
        for (const auto& said : warnings.take()) {
            ADD_FAILURE() << "Qt warned while loading it: " << said;
        }
    }
    // A file put beside the others but left out of its collection is not shipped.
    for (const auto& [folder, listed] : listedPerFolder) {
        for (const QString& file : QDir(folder).entryList(QDir::Files)) {
            EXPECT_TRUE(listed.contains(file)) << folder.toStdString() << "/" << file.toStdString()
                                               << " is in no resource collection";
        }
    }
    for (const auto& problem : problems) {
        ADD_FAILURE() << problem;
    }
}

// The tray icon, inactive and active, with and without its badge, on a light
// panel's palette and a dark one's: every size paints, in the ink and the rim.
void checkTrayIcon(QtWarnings& warnings)
{
    for (const QPalette& palette : {lightPalette(), darkPalette()}) {
        const std::string panel = isDark(palette) ? "dark panel" : "light panel";
        for (const bool active : {false, true}) {
            for (const bool badge : {false, true}) {
                SCOPED_TRACE(panel + (active ? ", active" : ", inactive") + (badge ? ", badge" : ""));
                const QIcon icon = TrayCard::icon(active, badge, palette);
                ASSERT_FALSE(icon.availableSizes().isEmpty());
                for (const QSize& size : icon.availableSizes()) {
                    const QImage image = icon.pixmap(size).toImage().convertToFormat(QImage::Format_ARGB32);
                    std::set<QRgb> opaque;
                    for (int y = 0; y < image.height(); ++y) {
                        for (int x = 0; x < image.width(); ++x) {
                            if (qAlpha(image.pixel(x, y)) == 255) {
                                opaque.insert(image.pixel(x, y) & 0xffffff);
                            }
                        }
                    }
                    EXPECT_TRUE(opaque.contains(palette.color(QPalette::WindowText).rgb() & 0xffffff))
                        << size.width() << ": no pixel in the ink";
                    EXPECT_TRUE(opaque.contains(palette.color(QPalette::Window).rgb() & 0xffffff))
                        << size.width() << ": no pixel in the rim";
                }
            }
        }
    }
    for (const auto& said : warnings.take()) {
        ADD_FAILURE() << "Qt warned while drawing the tray icon: " << said;
    }
}

// Every file under packaging/, in the form that is installed: icons draw,
// desktop entries are valid ones that start the installed program with an
// icon that is shipped, polkit policies are well-formed and hold the actions
// the helper and the pkexec fallback use, systemd units are key files whose
// placeholders were all filled.
void checkPackaging(QtWarnings& warnings)
{
    std::vector<QString> sources;
    QDirIterator walk(sourceDir() + "/packaging", QDir::Files, QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        sources.push_back(walk.next());
    }
    ASSERT_FALSE(sources.empty());
    std::set<QString> shippedIcons;
    for (const QString& source : sources) {
        if (source.endsWith(".svg")) {
            shippedIcons.insert(QFileInfo(source).completeBaseName());
        }
    }

    const QString validator = QStandardPaths::findExecutable("desktop-file-validate");
    int desktopEntries = 0;
    std::vector<PolicyAction> actions;
    for (const QString& source : sources) {
        const QString built = builtForm(source);
        SCOPED_TRACE(QDir(sourceDir()).relativeFilePath(source).toStdString() + " as " + built.toStdString());
        const QString contents = readAll(built);
        ASSERT_FALSE(contents.isEmpty()) << "not built, or empty";
        EXPECT_FALSE(contents.contains(QRegularExpression("@[A-Z_]+@"))) << "a placeholder left unfilled";
        std::vector<std::string> problems;
        if (built.endsWith(".svg")) {
            EXPECT_GT(svgPixels(built), 0) << "drawn, it paints nothing";
            // As a desktop draws an application's icon, at menu and panel sizes.
            for (const int side : {16, 48}) {
                EXPECT_GT(paintedPixels(QIcon(built).pixmap(side, side).toImage()), 0) << side;
            }
        } else if (built.endsWith(".desktop")) {
            ++desktopEntries;
            const auto groups = keyFile(contents, problems);
            ASSERT_TRUE(groups.contains("Desktop Entry"));
            const auto& entry = groups.at("Desktop Entry");
            EXPECT_EQ(entry.contains("Type") ? entry.at("Type") : "", "Application");
            EXPECT_FALSE(entry.contains("Name") ? entry.at("Name").isEmpty() : true);
            EXPECT_EQ(entry.contains("Exec") ? entry.at("Exec").section(' ', 0, 0) : "",
                      fromView(install::applicationPath));
            EXPECT_TRUE(entry.contains("Icon") && shippedIcons.contains(entry.at("Icon"))) << "an icon not shipped";
            if (!validator.isEmpty()) {
                const auto [status, said] = run(validator, {built});
                EXPECT_EQ(status, 0) << said;
                EXPECT_EQ(said, "") << "the validator has something to say";
            }
        } else if (built.endsWith(".policy")) {
            const auto found = policyActions(contents, problems);
            EXPECT_FALSE(found.empty()) << "a policy without an action";
            for (const auto& action : found) {
                EXPECT_TRUE(action.id.startsWith("org.tovrin.")) << action.id.toStdString();
            }
            actions.insert(actions.end(), found.begin(), found.end());
            EXPECT_TRUE(contents.contains("<icon_name>tovrin</icon_name>") && shippedIcons.contains("tovrin"));
        } else if (built.endsWith(".service") || built.endsWith(".socket")) {
            const auto groups = keyFile(contents, problems);
            const QString own = built.endsWith(".service") ? "Service" : "Socket";
            EXPECT_TRUE(groups.contains("Unit") && groups.contains(own));
            if (own == "Service" && groups.contains(own)) {
                // The helper, installed beside the sleep switch.
                EXPECT_EQ(groups.at(own).contains("ExecStart") ? groups.at(own).at("ExecStart") : "",
                          QFileInfo(fromView(install::sleepSwitchPath)).dir().filePath("tovrin_clamshell_helper"));
            }
        } else {
            ADD_FAILURE() << "a kind of packaging file this test cannot check yet: teach it";
        }
        for (const auto& problem : problems) {
            ADD_FAILURE() << problem;
        }
        for (const auto& said : warnings.take()) {
            ADD_FAILURE() << "Qt warned while loading it: " << said;
        }
    }
    EXPECT_GT(desktopEntries, 0);
    // The helper's own action, and the one pkexec runs the sleep switch under.
    const auto has = [&](const std::function<bool(const PolicyAction&)>& wanted) {
        return std::any_of(actions.begin(), actions.end(), wanted);
    };
    EXPECT_TRUE(has([](const PolicyAction& a) {
        return a.id.toStdString() == install::polkitAction;
    })) << "the helper asks polkit about " << install::polkitAction;
    EXPECT_TRUE(has([](const PolicyAction& a) {
        return a.execPath.toStdString() == install::sleepSwitchPath;
    })) << "pkexec runs " << install::sleepSwitchPath;
}

}  // namespace

TEST(ShippedResources, EveryResourceOfTheProgramsLoadsAndDraws)
{
    QtWarnings warnings;
    {
        SCOPED_TRACE("the resource collections");
        checkResourceCollections(warnings);
    }
    {
        SCOPED_TRACE("the tray icon");
        checkTrayIcon(warnings);
    }
    {
        SCOPED_TRACE("packaging");
        checkPackaging(warnings);
    }
    TOVRIN_NEED(QStandardPaths::findExecutable("desktop-file-validate").isEmpty()
                    ? "desktop-file-validate (desktop-file-utils) to validate the desktop entries"
                    : "");
}

}  // namespace tovrin
