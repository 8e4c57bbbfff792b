#pragma once
// The raw-byte prefilter of the transcript search: finds where a line may hold the needle
// without parsing it, 64, 32 or 16 bytes a step as the processor allows.
//
// A line whose bytes cannot hold the needle is never parsed. The needle's longest run without a
// space must then stand in the line as it is (an assistant line's text blocks are joined with
// spaces, so a run never spans two blocks), letters compared in either case when case is ignored.
// That holds unless a needle character may stand escaped in the JSON text (quote, backslash,
// slash, control characters: such needles take the full path, every line parsed), or the line
// holds a \u escape of a printable character, or, ignoring case, a character whose lower case is
// ASCII (the Kelvin sign, the capital I with dot above). Lines of the last two kinds are parsed
// like candidates. One pass finds both; a needle that is not ASCII takes the full path when case
// is ignored.

#include <cstddef>
#include <string>
#include <vector>

namespace orvane::history::prefilter {

// How wide a step the scanner takes. Every level finds the same events; the widest one the
// processor runs is chosen once, at the first scan.
enum class Level { Scalar, Sse2, Avx2, Avx512 };

const char* level_name(Level level);

// The levels this processor runs, Scalar first and the widest last.
std::vector<Level> supported_levels();

struct Plan {
    std::string needle;
    bool case_sensitive = false;
    bool whole_word = false;
    // The run looked for; empty: the full path.
    std::string key;
    bool fold = false;
    // The key's two rarest bytes, compared first.
    std::size_t first = 0;
    std::size_t second = 0;
    // The scanner used; the widest supported unless a caller asks for another.
    Level level = Level::Scalar;
};

// `needle` is folded already when case is ignored.
Plan make_plan(std::string needle, bool case_sensitive, bool whole_word);

// The first offset in [0, n) where the key stands or a hazard begins; npos when there is none.
// Reads nothing outside [p, p + n). The plan's key must not be empty.
std::size_t next_event(const char* p, std::size_t n, const Plan& plan);

}  // namespace orvane::history::prefilter
