// One transcript line as each reader takes it: Claude Code's entry reader (and the conversation
// read without records, which must give exactly the record's messages), the hooks' tool-call scan, and the line splitter that cuts a file into lines (with a small bound, so its skipping of
// over-long lines is reached).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "claude/hooks.hpp"
#include "claude/parser.hpp"
#include "support/cache.hpp"
#include "support/lines.hpp"

namespace {

// A memory-backed file holding the bytes.
orvane::support::cache::File memory_file(std::string_view bytes) {
    orvane::support::cache::File file(::memfd_create("fuzz", MFD_CLOEXEC));
    if (!file.is_open()) std::abort();
    for (std::string_view rest = bytes; !rest.empty();) {
        const ssize_t n = ::write(file.fd(), rest.data(), rest.size());
        if (n <= 0) std::abort();
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::lseek(file.fd(), 0, SEEK_SET);
    return file;
}

// The messages read straight from the line are the ones its record gives.
void check_line_messages(std::string_view line) {
    using namespace orvane::claude::parser;
    std::vector<ExtractedMessage> want;
    if (auto entry = parse_session_entry(line)) want = extract_messages(std::span<const SessionEntry>(&*entry, 1));
    std::vector<ExtractedMessage> got;
    append_line_messages(line, got);
    if (got.size() != want.size()) std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].timestamp != want[i].timestamp || got[i].kind != want[i].kind || got[i].content != want[i].content ||
            got[i].images != want[i].images)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)orvane::claude::parser::parse_session_entry(bytes);
    check_line_messages(bytes);

    auto file = memory_file(bytes);
    // Lines handed out never hold a line feed and never pass the bound; every byte is consumed.
    orvane::support::lines::LineReader lines(file.fd(), 0, 64, 16);
    std::string_view line;
    std::uint64_t seen = 0;
    while (lines.next(line) == orvane::support::lines::LineReader::Step::Line) {
        if (line.size() > 64 || line.find('\n') != std::string_view::npos) std::abort();
        seen += line.size() + (lines.terminated() ? 1 : 0);
        if (seen > size) std::abort();
        (void)orvane::claude::parser::parse_session_entry(line);
    }
    if (lines.consumed() > size) std::abort();

    (void)orvane::claude::hooks::transcript_calls_from(memory_file(bytes));
    return 0;
}
