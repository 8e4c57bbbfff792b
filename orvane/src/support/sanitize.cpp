#include "support/sanitize.hpp"

#include <re2/re2.h>

#include "support/text.hpp"

namespace orvane::support::sanitize {

namespace {

// Patterns run byte-wise (Latin-1): every literal is ASCII and every match begins at "<" and
// ends at ">" or the end of the text, so the matches are the same as over characters, while
// bytes that are not UTF-8 still count as "any character" inside a block.
RE2::Options pattern_options() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_longest_match(false);
    options.set_case_sensitive(true);
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    return options;
}

std::string system_tag_pattern() {
    std::string pattern;
    for (std::size_t i = 0; i < SYSTEM_TAGS.size(); ++i) {
        if (i > 0) {
            pattern += '|';
        }
        const std::string name(SYSTEM_TAGS[i]);
        // [\s\S]: any byte, line breaks included.
        pattern += "<" + name + "[^>]*>[\\s\\S]*?</" + name + ">";
    }
    return pattern;
}

std::string orphan_tag_pattern() {
    std::string pattern = "</?(?:";
    for (std::size_t i = 0; i < SYSTEM_TAGS.size(); ++i) {
        if (i > 0) {
            pattern += '|';
        }
        pattern += RE2::QuoteMeta(std::string(SYSTEM_TAGS[i]));
    }
    pattern += ")[^>]*(?:>|$)";
    return pattern;
}

struct Patterns {
    RE2 system_tag;
    RE2 orphan_tag;
    Patterns()
        : system_tag(system_tag_pattern(), pattern_options()),
          orphan_tag(orphan_tag_pattern(), pattern_options()) {}
};

const Patterns& patterns() {
    // Function-local static: initialised exactly once, thread-safe, and only when first needed
    // so start-up pays nothing.
    static const Patterns p;
    return p;
}

}  // namespace

const re2::RE2& system_tag_re() { return patterns().system_tag; }

const re2::RE2& orphan_tag_re() { return patterns().orphan_tag; }

std::string strip_system_tags(std::string_view text) {
    // Both patterns need a "<"; most texts have none and skip the regex work entirely.
    if (text.find('<') == std::string_view::npos) {
        return support::text::collapse_whitespace(text);
    }
    const Patterns& p = patterns();
    std::string work(text);
    RE2::GlobalReplace(&work, p.system_tag, "");
    RE2::GlobalReplace(&work, p.orphan_tag, "");
    return support::text::collapse_whitespace(work);
}

}  // namespace orvane::support::sanitize
