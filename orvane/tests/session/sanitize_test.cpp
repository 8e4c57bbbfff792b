/*
 * Pins down two treatments of tags in session text: strip_system_tags removes listed blocks and
 * stray tags and then tidies whitespace, while is_system_content tells whether a text opens with a
 * known marker. They follow different lists: a system-reminder is stripped but is not system
 * content, whereas bash-input and task-notification are kept by the first and recognised by the
 * second. The regular expression texts are checked too, because their lazy matching and their
 * handling of unclosed tags decide what survives.
 */
#include "claude/parser.hpp"
#include "support/sanitize.hpp"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using orvane::session::is_system_content;
using orvane::support::sanitize::strip_system_tags;

TEST(SystemTagPatternsTest, PatternTexts) {
    const auto& block = orvane::support::sanitize::system_tag_re();
    ASSERT_TRUE(block.ok()) << block.error();
    // The lazy middle part crosses line breaks and stops at the first closing tag of the same
    // name. RE2 has no backreferences, so each name needs its own alternative to pair its opening
    // and closing tags.
    EXPECT_TRUE(block.pattern().starts_with(R"(<local-command-caveat[^>]*>[\s\S]*?</local-command-caveat>|)"));
    const auto& orphan = orvane::support::sanitize::orphan_tag_re();
    ASSERT_TRUE(orphan.ok()) << orphan.error();
    // This pattern matches a single tag, not its content, and accepts the end of the text in place
    // of a missing '>'. Complete blocks have to be removed before it is applied, or their content
    // would be left behind.
    EXPECT_EQ(orphan.pattern(),
              R"(</?(?:local\-command\-caveat|system\-reminder|command\-name|command\-message|command\-args|)"
              R"(local\-command\-stdout|local\-command\-stderr)[^>]*(?:>|$))");
}

TEST(StripSystemTagsTest, Table) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // In the nested case the block match runs from the first opening tag to the first closing tag
    // and leaves "c</system-reminder>d"; dropping the stray closing tag then gives "cd". A longer
    // name such as "command-names" counts as the listed one because anything except '>' may follow
    // the name. Whitespace runs, Unicode ones included, become one space and the ends are trimmed,
    // while invalid bytes outside blocks pass through unchanged.
    const std::vector<Case> cases = {
        {"reminder then sentence", "<system-reminder>Remember the rules.</system-reminder>Fix the bug.",
         "Fix the bug."},
        {"multi-line block", "Before\n<system-reminder>\nline one\nline two\n</system-reminder>\nAfter",
         "Before After"},
        {"two blocks, text between kept",
         "<command-name>/a</command-name> middle <command-name>/b</command-name>", "middle"},
        {"attributes on opening tag", "<system-reminder priority=\"high\" id=3>x</system-reminder>kept", "kept"},
        {"every listed tag",
         "<local-command-caveat>c</local-command-caveat>1 <command-message>m</command-message>2 "
         "<command-args>a</command-args>3 <local-command-stdout>o</local-command-stdout>4 "
         "<local-command-stderr>e</local-command-stderr>5",
         "1 2 3 4 5"},
        {"opening tag without closing: content stays", "<system-reminder>content stays", "content stays"},
        {"lone closing tag", "text</command-args> more", "text more"},
        {"opening tag with no '>' runs to the end", "keep <command-name and the rest\nof it", "keep"},
        {"closing tag with no '>' runs to the end", "keep </local-command-stdout", "keep"},
        {"name followed by more characters is the listed name", "<command-names>inside</command-name> after",
         "after"},
        {"stray longer-named tag", "a <command-namesake> b", "a b"},
        {"nested blocks of one name",
         "<system-reminder>a<system-reminder>b</system-reminder>c</system-reminder>d", "cd"},
        {"closing tag of another name does not close a block", "<command-name>x</command-args>y", "xy"},
        {"leftmost block wins over a later-listed one",
         "<command-name>x<local-command-stdout>y</command-name>z</local-command-stdout>", "z"},
        {"other tags are kept", "<bash-input>ls</bash-input> <task-notification>done</task-notification>",
         "<bash-input>ls</bash-input> <task-notification>done</task-notification>"},
        {"case-sensitive names", "<System-Reminder>x</System-Reminder>", "<System-Reminder>x</System-Reminder>"},
        {"only blocks and whitespace", " \t<system-reminder>x</system-reminder>\n\n<command-args></command-args>  ",
         ""},
        {"empty", "", ""},
        {"tabs and newlines collapse", "a\tb\n\n c \r\n", "a b c"},
        {"Unicode whitespace collapses", "a\xc2\xa0" "b\xe2\x80\x83" "c\xe3\x80\x80" "d\xe2\x80\xa8" "e",
         "a b c d e"},
        {"non-ASCII text around and inside blocks",
         "<system-reminder>\xe6\x97\xa5\xe6\x9c\xac</system-reminder>\xe3\x83\x86\xe3\x82\xad",
         "\xe3\x83\x86\xe3\x82\xad"},
        {"invalid UTF-8 inside a block", "<system-reminder>\xff\xfe\x80</system-reminder>ok", "ok"},
        {"invalid UTF-8 outside blocks is kept", "a\xff b", "a\xff b"},
        {"'>' inside content ends nothing", "<command-args>a > b</command-args>c", "c"},
        {"line break inside opening tag", "<system-reminder\nkind=x>y</system-reminder>z", "z"},
        {"no tags at all", "  plain   text  ", "plain text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_system_tags(c.input), c.expected) << c.name;
    }
}

TEST(StripSystemTagsTest, LargeTextWithManyBlocks) {
    std::string input;
    std::string expected;
    // Each round adds one block, one word and a newline. A match that ran on to the last closing
    // tag would lose every word but the final one.
    for (int i = 0; i < 5000; ++i) {
        input += "<system-reminder>noise " + std::to_string(i) + "</system-reminder>word" + std::to_string(i) + "\n";
        // The newline after each word becomes a single space, so the first word alone has none
        // before it: "word0 word1" and so on.
        expected += (i ? " word" : "word") + std::to_string(i);
    }
    // An unclosed block at the end must not swallow what the earlier blocks left.
    input += "<command-name>tail";
    expected += " tail";
    EXPECT_EQ(strip_system_tags(input), expected);
}

TEST(StripSystemTagsTest, SafeFromManyThreadsAtFirstUse) {
    std::vector<std::thread> threads;
    std::vector<std::string> results(8);
    // The results vector has its full size before any thread starts, so each thread writes to its
    // own element and no lock is needed. The index is captured by value because the loop keeps
    // changing it.
    for (std::size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&results, t] {
            results[t] = strip_system_tags("<system-reminder>r</system-reminder> hi\n<command-args>");
        });
    }
    // Joining comes before the results are read, which makes the threads' writes visible here.
    for (auto& th : threads) {
        th.join();
    }
    for (const auto& r : results) {
        EXPECT_EQ(r, "hi");
    }
}

TEST(IsSystemContentTest, Table) {
    struct Case {
        std::string text;
        bool expected;
    };
    // Leading whitespace is skipped and the marker must then come first, with matching case. The
    // named tags need their '>', so "<command-name", "<resultx>" and "<result id=1>" fail, but
    // "<local-command-" is enough as a bare prefix and no closing tag is required.
    const std::vector<Case> cases = {
        {"<command-name>/clear</command-name>", true},
        {"  \n<command-name>/clear</command-name>", true},
        {"\xe3\x80\x80<command-name>x", true},  // ideographic space is whitespace too
        {"<command-message>compact</command-message>", true},
        {"<local-command-stdout>output</local-command-stdout>", true},
        {"<local-command-caveat>Caveat</local-command-caveat>", true},
        {"<local-command-anything", true},
        {"<task-notification>done</task-notification>", true},
        {"<bash-input>ls</bash-input>", true},
        {"<bash-stdout>x</bash-stdout>", true},
        {"<bash-stderr>x</bash-stderr>", true},
        {"<result>ok</result>", true},
        {"<resultx>", false},
        {"<result id=1>", false},
        {"<Command-Name>x", false},
        {"<COMMAND-NAME>x", false},
        {"hello <command-name>x", false},
        {"<system-reminder>x</system-reminder>", false},
        {"<command-args>x</command-args>", false},
        {"<command-name", false},
        {"", false},
        {"   ", false},
        {"Please fix <result>", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_system_content(c.text), c.expected) << "'" << c.text << "'";
    }
}
