/*
 * Checks how a process table is turned into a map from wanted path to running or not. A path
 * missing from the result is unknown, so the expected maps leave out what cannot be told.
 * FakeProcesses stands in for the system: it lists pids, gives or hides their executables, and
 * models links, files and search paths. The tests begin with readable processes, then cover hidden
 * ones whose command name and first word narrow down what they may run, then processes that end
 * during the pass, failed listings, and paths spelled in different ways.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "TovrinModel/PlatformObservations.hpp"

namespace tovrin {
namespace {

using Status = ProcessInspector::ExecutablePath::Status;
using States = std::map<std::string, bool>;

// A process table the test writes.
class FakeProcesses : public ProcessInspector {
public:
    // Holds an empty listing from the start; a test resets it to stand for a listing that failed.
    // add() writes through it, so it must not be reset before processes are added.
    std::optional<Listing> listing = Listing{};
    std::map<int, ExecutablePath> paths;
    std::map<int, Appearance> appearances;
    // Counts the calls, so a test can show that the table was not read at all.
    int listings = 0;

    std::optional<Listing> userProcesses() override {
        ++listings;
        return listing;
    }
    ExecutablePath executablePath(int pid) override {
        const auto it = paths.find(pid);
        // A pid without an entry counts as ended, as if it had gone after the listing was taken.
        return it == paths.end() ? ExecutablePath{Status::ended, {}} : it->second;
    }
    // Processes that end once their appearance is asked for, and show then
    // what is kept here.
    std::map<int, Appearance> endingAtAppearance;
    Appearance appearance(int pid) override {
        if (const auto ending = endingAtAppearance.find(pid); ending != endingAtAppearance.end()) {
            // Changes the table while it is being read: from here on executablePath answers ended
            // for this pid, so asking again after the appearance shows that the process is gone.
            paths[pid] = ExecutablePath{Status::ended, {}};
            return ending->second;
        }
        // A pid without an entry gets an empty appearance, that is, a live process that shows
        // nothing.
        return appearances[pid];
    }
    // Links, by the path they sit at; a path that is neither a link nor a
    // file names nothing.
    std::map<std::string, std::string> links;
    std::set<std::string> files;
    std::optional<std::string> resolved(const std::string& path) override {
        std::string at = path;
        // Follows at most eight links, so a loop of links ends and then resolves to nothing. Links
        // are looked up by the whole path and not folder by folder, so a path through a linked
        // folder needs an entry of its own.
        for (int hops = 0; hops < 8; ++hops) {
            const auto link = links.find(at);
            if (link == links.end()) break;
            at = link->second;
        }
        // A path that leads to no listed file gives nothing, even if links were followed on the
        // way.
        if (files.contains(at)) return at;
        return std::nullopt;
    }
    // Every file a first word may have started, by the word (as found in
    // the folders of the search paths seen); and the first words whose way
    // passes a link changed since the process started.
    std::map<std::string, std::vector<std::string>> onSearchPath;
    std::set<std::string> changedSinceStart;
    std::optional<std::vector<Start>> startedFrom(int pid, const std::string& firstWord) override {
        // Comes before the search path lookup, because a word such as pip can be in both and the
        // changed link has to win.
        if (changedSinceStart.contains(firstWord)) return std::nullopt;
        const auto found = onSearchPath.find(firstWord);
        // Words without an entry get the base class's own handling, which keeps the real rules for
        // full and relative paths under test.
        if (found == onSearchPath.end()) return ProcessInspector::startedFrom(pid, firstWord);
        std::vector<Start> starts;
        for (const auto& path : found->second) {
            // The qualified call goes straight to the base class. Through this override it would
            // not end: the test below lists "/usr/bin/tool" among the files for the word
            // "/usr/bin/tool".
            const auto one = ProcessInspector::startedFrom(pid, path);
            // One candidate that cannot be settled makes the whole answer unknown, since a partial
            // list would rule out files wrongly.
            if (!one) return std::nullopt;
            starts.insert(starts.end(), one->begin(), one->end());
        }
        return starts;
    }

    // Keeps the listing and the path table in step; a pid added to the listing alone would look
    // like a process that has ended.
    void add(int pid, ExecutablePath path) {
        listing->pids.push_back(pid);
        paths[pid] = std::move(path);
    }
};

TEST(PlatformObservations, NoWantedPathsMakesNoCall) {
    FakeProcesses table;
    EXPECT_TRUE(PlatformObservations::processes({}, table).empty());
    // With nothing wanted, the answer must come without listing the processes even once.
    EXPECT_EQ(table.listings, 0);
}

TEST(PlatformObservations, Answers) {
    const auto found = [](const char* p) { return ProcessInspector::ExecutablePath{Status::found, p}; };
    const ProcessInspector::ExecutablePath unreadable{Status::unreadable, {}};
    const ProcessInspector::ExecutablePath ended{Status::ended, {}};

    struct Case {
        const char* name;
        std::vector<std::pair<int, ProcessInspector::ExecutablePath>> processes;
        bool listingComplete;
        States expected;
    };
    // Three paths are wanted in each row. A readable process proves its own path true whatever
    // else is wrong. The others become false only if nothing hidden is left: an unreadable live
    // process or an incomplete listing drops them from the map, while one that ended does not.
    // "/bin/ZSH" is false beside a running "/bin/zsh" because case counts. In the last row pid 0
    // does not make vim true, and pid -1 does not make the others unknown.
    const Case cases[] = {
        {"running and not running", {{10, found("/bin/zsh")}, {11, found("/usr/bin/ssh")}}, true,
         {{"/bin/zsh", true}, {"/usr/bin/vim", false}, {"/bin/ZSH", false}}},
        {"an unreadable live process makes absent paths unknown", {{10, found("/bin/zsh")}, {12, unreadable}}, true,
         {{"/bin/zsh", true}}},
        {"a process that ended meanwhile is ignored", {{10, found("/bin/zsh")}, {13, ended}}, true,
         {{"/bin/zsh", true}, {"/usr/bin/vim", false}, {"/bin/ZSH", false}}},
        {"an incomplete listing says nothing of absent paths", {{10, found("/bin/zsh")}}, false, {{"/bin/zsh", true}}},
        {"identifiers of zero and below are skipped", {{0, found("/usr/bin/vim")}, {-1, unreadable}, {10, found("/x")}},
         true, {{"/bin/zsh", false}, {"/usr/bin/vim", false}, {"/bin/ZSH", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcesses table;
        for (const auto& [pid, path] : c.processes) table.add(pid, path);
        table.listing->complete = c.listingComplete;
        EXPECT_EQ(PlatformObservations::processes({"/bin/zsh", "/usr/bin/vim", "/bin/ZSH"}, table), c.expected);
    }
}

TEST(PlatformObservations, AnUnreadableProcessLeavesUnknownOnlyWhatItCouldBe) {
    // Builds what a process with a hidden executable still shows: its command name, which may be
    // cut at 15 bytes, and the first word of its command line.
    const auto shows = [](std::string name, std::string first) {
        return ProcessInspector::Appearance{std::move(name), std::move(first)};
    };
    // Eight composed letters of two bytes each: the kernel keeps seven and a half.
    const std::string accented = "\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9\u00E9-tool";
    struct Case {
        const char* name;
        ProcessInspector::Appearance process;
        std::set<std::string> wanted;
        States expected;
    };
    // A wanted path missing from a row's expected map is one the hidden process might be running.
    // In the first row both files named ssh-agent stay unknown, while ssh-agent2, ssh and
    // SSH-AGENT are ruled out. A name of exactly 15 bytes may have been cut, so "tovrin_clamshel"
    // leaves the longer helper name open but rules out "tovrin_clamshe", which has 14. Where the
    // first word cannot be tied to a file, nothing is ruled out and the map is empty.
    const Case cases[] = {
        {"its command name and first word",
         shows("ssh-agent", "/usr/bin/ssh-agent"),
         {"/usr/bin/ssh-agent", "/opt/other/ssh-agent", "/usr/bin/ssh-agent2", "/usr/bin/ssh", "/usr/bin/SSH-AGENT"},
         {{"/usr/bin/ssh-agent2", false}, {"/usr/bin/ssh", false}, {"/usr/bin/SSH-AGENT", false}}},
        {"started through a link, it runs the file the link names",
         shows("python3", "/usr/bin/python3"),
         {"/usr/bin/python3.11", "/usr/bin/python3", "/usr/local/bin/py", "/usr/bin/perl"},
         {{"/usr/bin/perl", false}}},
        {"through a link in a folder that is itself a link",
         shows("tool", "/opt/current/bin/tool"),
         {"/opt/tool-2.0/libexec/tool-real", "/opt/other/tool-real"},
         {{"/opt/other/tool-real", false}}},
        {"a name cut at 15 bytes could be any longer name it begins",
         shows("tovrin_clamshel", "/opt/tovrin_clamshell_helper"),
         {"/opt/tovrin_clamshell_helper", "/opt/tovrin_clamshel", "/opt/tovrin_clamshe", "/opt/tovrin_clamshelX/run"},
         {{"/opt/tovrin_clamshe", false}, {"/opt/tovrin_clamshelX/run", false}}},
        {"a long name cut at 15 bytes, started through a link",
         shows("tovrin-long-pro", "/usr/bin/tovrin-long-program"),
         {"/usr/lib/tovrin/long-program-3", "/usr/bin/tovrin-long-pro", "/usr/bin/perl"},
         {{"/usr/bin/perl", false}}},
        {"a name under 15 bytes is whole", shows("agent", "/bin/agent"), {"/bin/agent", "/bin/agent-x", "/bin/agen"},
         {{"/bin/agent-x", false}, {"/bin/agen", false}}},
        {"a name cut inside a character, and another spelling of it",
         shows(accented.substr(0, 15), "/opt/" + accented),
         {"/opt/" + accented, "/opt/e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301e\u0301-tool", "/opt/tool"},
         {{"/opt/tool", false}}},
        {"a process that shows nothing could be anything", shows("", ""), {"/bin/zsh", "/usr/bin/vim"}, {}},
        {"a command name alone could have come from a link anywhere", shows("python3", ""),
         {"/usr/bin/python3.11", "/usr/bin/perl"}, {}},
        {"a bare first word is found on the search path, as a shell finds it",
         shows("ssh-agent", "ssh-agent"),
         {"/usr/bin/ssh-agent", "/opt/other/ssh-agent", "/usr/bin/ssh", "/usr/bin/perl"},
         {{"/usr/bin/ssh", false}, {"/usr/bin/perl", false}}},
        {"a bare first word found on the search path, through a link", shows("python3", "python3"),
         {"/usr/bin/python3.11", "/usr/bin/python3", "/usr/bin/perl"}, {{"/usr/bin/perl", false}}},
        {"a bare first word found in the folders of two search paths could have started either file",
         shows("tool", "tool"),
         {"/home/u/.local/share/tool/1.2/tool-real", "/usr/lib/tool/tool-real", "/usr/bin/perl"},
         {{"/usr/bin/perl", false}}},
        {"a first word rewritten to another file of the same name", shows("tool", "/usr/bin/tool"),
         {"/home/u/.local/share/tool/1.2/tool-real", "/usr/lib/tool/tool-real", "/usr/bin/perl"},
         {{"/usr/bin/perl", false}}},
        {"a bare first word found nowhere on the search path", shows("nowhere", "nowhere"),
         {"/usr/bin/python3.11", "/usr/bin/perl"}, {}},
        {"a link on the way changed since it started: it may have named another file",
         shows("tool", "/opt/tool-2.0/bin/tool"), {"/opt/tool-2.0/libexec/tool-real", "/opt/other/tool-real"}, {}},
        {"the same, started by a bare word", shows("pip", "pip"), {"/usr/bin/python3.11", "/usr/bin/perl"}, {}},
        {"a relative first word started from a folder we cannot read", shows("python3", "./python3"),
         {"/usr/bin/python3.11", "/usr/bin/perl"}, {}},
        {"a renamed process may have been given any first word", shows("worker", "/usr/lib/tool/daemon"),
         {"/usr/lib/tool/daemon", "/usr/lib/tool/other"}, {}},
        {"a first word that names nothing here pins nothing", shows("gone", "/usr/bin/gone"),
         {"/usr/bin/gone", "/usr/bin/perl"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcesses table;
        // One readable process runs beside the hidden one in each case, to show that a proven path
        // stays true.
        table.add(10, {Status::found, "/bin/zsh"});
        table.add(11, {Status::unreadable, {}});
        table.appearances[11] = c.process;
        // "/opt/current/bin/tool" has its own entry because the fake does not resolve the folder
        // link "/opt/current" inside a longer path. "/usr/bin/tool" and the one under "/home/u"
        // share a name but lead to different files, which the two-file cases rely on.
        table.links = {{"/usr/bin/python3", "/usr/bin/python3.11"},
                       {"/usr/local/bin/py", "/usr/bin/python3.11"},
                       {"/opt/current", "/opt/tool-2.0"},
                       {"/opt/tool-2.0/bin/tool", "/opt/tool-2.0/libexec/tool-real"},
                       {"/opt/current/bin/tool", "/opt/tool-2.0/libexec/tool-real"},
                       {"/usr/bin/tovrin-long-program", "/usr/lib/tovrin/long-program-3"},
                       {"/usr/bin/tool", "/usr/lib/tool/tool-real"},
                       {"/home/u/.local/bin/tool", "/home/u/.local/share/tool/1.2/tool-real"}};
        // "/usr/bin/gone" is in neither table on purpose: it stands for a first word that names
        // nothing.
        table.files = {"/usr/bin/ssh-agent", "/usr/bin/python3.11", "/usr/bin/perl", "/opt/tool-2.0/libexec/tool-real",
                       "/opt/other/tool-real", "/opt/tovrin_clamshell_helper", "/usr/lib/tovrin/long-program-3",
                       "/bin/agent", "/opt/" + accented, "/usr/lib/tool/daemon", "/usr/lib/tool/tool-real",
                       "/home/u/.local/share/tool/1.2/tool-real"};
        // The word "tool" could have started either of two files, so both targets stay unknown.
        // The full path "/usr/bin/tool" gets the same two, for the case where a process rewrote
        // its first word.
        table.onSearchPath = {{"ssh-agent", {"/usr/bin/ssh-agent"}},
                              {"python3", {"/usr/bin/python3"}},
                              {"pip", {"/usr/bin/pip"}},
                              {"tool", {"/usr/bin/tool", "/home/u/.local/bin/tool"}},
                              {"/usr/bin/tool", {"/usr/bin/tool", "/home/u/.local/bin/tool"}}};
        // These words give no answer at all, even though links or the search path hold an entry
        // for them.
        table.changedSinceStart = {"/opt/tool-2.0/bin/tool", "pip"};
        // The case table is const, so the path of the readable process is added to copies of both
        // the wanted set and the expected map.
        std::set<std::string> wanted = c.wanted;
        wanted.insert("/bin/zsh");
        States expected = c.expected;
        expected["/bin/zsh"] = true;  // what runs is found whatever else is unreadable
        EXPECT_EQ(PlatformObservations::processes(wanted, table), expected);
    }
}

TEST(PlatformObservations, AnUnreadableProcessThatEndsDuringThePassRunsNothing) {
    // It ends once its executable was found hidden: it shows less of itself
    // then, or nothing, and is skipped as a readable process that ended.
    struct Case {
        const char* name;
        ProcessInspector::Appearance shown;  // once it has ended
    };
    // The third row is the hard one: the names are complete and match a wanted path, so the ending
    // shows up only if the executable is asked for again afterwards.
    const Case cases[] = {
        {"gone: it shows nothing", {}},
        {"a zombie: its name without its command line", {"ssh-agent", ""}},
        {"ended after its names were read", {"ssh-agent", "/usr/bin/ssh-agent"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProcesses table;
        table.add(10, {Status::found, "/bin/zsh"});
        table.add(11, {Status::unreadable, {}});
        table.endingAtAppearance[11] = c.shown;
        // The file exists, so the first word of the third case does lead to it. That it still
        // comes out false is due to the process having ended.
        table.files = {"/usr/bin/ssh-agent"};
        EXPECT_EQ(PlatformObservations::processes({"/bin/zsh", "/usr/bin/ssh-agent", "/usr/bin/vim"}, table),
                  (States{{"/bin/zsh", true}, {"/usr/bin/ssh-agent", false}, {"/usr/bin/vim", false}}));
    }
    // One that still runs and shows nothing could be running anything.
    FakeProcesses table;
    table.add(10, {Status::found, "/bin/zsh"});
    table.add(11, {Status::unreadable, {}});
    // No appearance was set for pid 11 and it does not end, so vim is left out of the map, where
    // the ended processes above gave false.
    EXPECT_EQ(PlatformObservations::processes({"/bin/zsh", "/usr/bin/vim"}, table), (States{{"/bin/zsh", true}}));
}

TEST(PlatformObservations, FailedOrEmptyListingsGiveNothing) {
    FakeProcesses failed;
    failed.listing.reset();
    EXPECT_TRUE(PlatformObservations::processes({"/bin/zsh"}, failed).empty());
    FakeProcesses empty;
    // The listing succeeded but holds no process, and that too leaves the path unknown and not
    // false.
    EXPECT_TRUE(PlatformObservations::processes({"/bin/zsh"}, empty).empty());
}

TEST(PlatformObservations, PathsCompareAfterCanonicalComposition) {
    FakeProcesses table;
    table.add(5, {Status::found, "/opt/Cafe\u0301/run"});
    // The length is 8 characters plus the byte 0xff, which cannot occur in UTF-8. Such a path must
    // not upset the pass: the other paths still get definite answers below.
    table.add(6, {Status::found, std::string("/opt/bad\xff", 9)});
    // Both spellings of the accent are wanted at once. They are different strings, so the result
    // has to answer each under the spelling it was asked with, though one process matches both.
    const States states = PlatformObservations::processes({"/opt/Caf\u00E9/run", "/opt/Cafe\u0301/run", "/opt/cafe/run"}, table);
    EXPECT_EQ(states, (States{{"/opt/Caf\u00E9/run", true}, {"/opt/Cafe\u0301/run", true}, {"/opt/cafe/run", false}}));
}

}  // namespace
}  // namespace tovrin
