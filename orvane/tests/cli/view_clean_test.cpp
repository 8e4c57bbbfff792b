// The view's cleaning of message texts and its conversation written a piece at a time, against
// the plain routines they stand in for.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cli/view.hpp"
#include "support/json.hpp"
#include "support/sanitize.hpp"
#include "support/text.hpp"

namespace orvane::cli {
namespace {

using session::conversation::Conversation;
using session::conversation::ConversationMessage;
using session::conversation::MessageType;

TEST(ViewClean, InPlaceCollapseEqualsTheTextRoutine) {
    const std::vector<std::string> cases{
        "", " ", "a", " a ", "a  b", "\t\na\r\n\v\fb\n", "already clean text",
        "abcdefghij    klmnopqrstuvwxyz0123456789", "   leading and trailing   ",
        // U+00A0, U+0085, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
        "a\u00A0b\u0085c\u1680d\u2000e\u200Af\u2028g\u2029h\u202Fi\u205Fj\u3000k",
        // Lead bytes of whitespace characters starting characters that are not whitespace.
        "\u00A9\u00E9 \u1681\u200B\u2030\u2060\u3001 ok", "Привет,  мир!\n\nΓειά", "emoji 🎉  end \u3000",
        std::string(40, 'x') + "\n" + std::string(17, 'y') + "  " + std::string(9, ' '),
    };
    for (const auto& text : cases) {
        std::string in_place = text;
        ASSERT_TRUE(view::collapse_whitespace_in_place(in_place)) << text;
        EXPECT_EQ(in_place, support::text::collapse_whitespace(text)) << text;
    }
    // Random mixtures of the characters that matter, at every alignment.
    const std::vector<std::string> atoms{"a", "Z", " ", "\n", "\t", "\u00A0", "\u00E9", "\u2003", "\u200B", "\u3000", "\u3042", "~"};
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Zero to 39 atoms of one to three bytes each, so the texts run from empty to 117 bytes.
        // The fixed seed gives the same texts on each run, which lets a failure be repeated.
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i) text += atoms[random() % atoms.size()];
        std::string in_place = text;
        ASSERT_TRUE(view::collapse_whitespace_in_place(in_place));
        ASSERT_EQ(in_place, support::text::collapse_whitespace(text)) << text;
    }
}

TEST(ViewClean, InvalidUtf8IsLeftToTheTextRoutine) {
    std::string text = "a\xff  b";
    // The byte 0xff occurs in no UTF-8 text. False tells the caller that the collapse was refused,
    // so its result must not be taken as done.
    EXPECT_FALSE(view::collapse_whitespace_in_place(text));
    // A refusal must leave the text as it was, double space included, because the caller still
    // needs the original to hand to the text routine.
    EXPECT_EQ(text, "a\xff  b");
}

TEST(ViewClean, TrimAndCleanMatchesStripSystemTags) {
    const std::vector<std::string> texts{"plain  text\n", "<system-reminder>x</system-reminder>  keep  this",
                                         "a < b  and  c", "\u00A0 nbsp \u00A0", "a\xff  b"};
    Conversation conversation{"s", session::source::SessionProvider::ClaudeCode, {}};
    // The last text is the one the in-place collapse refuses in the test above, so the comparison
    // also covers a message that is not valid UTF-8.
    for (const auto& t : texts) conversation.messages.push_back({"t", MessageType::User, t, {}, false});
    // No limit on the messages is given: the loop below pairs message i with text i, and a dropped
    // message would shift the pairs.
    view::trim_and_clean(conversation, std::nullopt);
    for (std::size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(conversation.messages[i].content, support::sanitize::strip_system_tags(texts[i])) << texts[i];
}

TEST(ViewClean, PiecesMakeTheWholeDocument) {
    Conversation conversation{"s", session::source::SessionProvider::Codex, {}};
    // Texts around and above the piece size, escapes across them, an image.
    for (std::size_t size : {10u, 700'000u, 1u << 20, 3u << 20, 5u}) {
        std::string content(size, 'q');
        // A quote takes two bytes once escaped, so each one moves the rest of the output by a
        // byte. The text of 700,000 bytes holds eight of them, at 0, 99,991 and so on up to
        // 699,937.
        for (std::size_t k = 0; k < size; k += 99'991) content[k] = '"';
        conversation.messages.push_back({"2026-01-01T00:00:00Z", MessageType::ToolResult, content, {}, size == 5});
    }
    // The last message has only five bytes of text, so here the bulk comes from the image data
    // alone.
    conversation.messages.back().images.push_back({"image/png", std::string(2u << 20, 'A')});
    for (const bool pretty : {false, true}) {
        std::string joined;
        std::size_t pieces = 0;
        conversation.write(pretty, [&](std::string_view piece) {
            joined.append(piece);
            ++pieces;
        });
        EXPECT_EQ(joined, support::json::write(conversation.to_json(),
                                               pretty ? support::json::Layout::Pretty : support::json::Layout::Compact));
        // The comparison above would also hold if the whole document came in a single call, so the
        // number of calls is checked separately.
        EXPECT_GT(pieces, 3u);
        EXPECT_EQ(conversation.write(pretty), joined);
    }
}

}  // namespace
}  // namespace orvane::cli
