#pragma once
// Eight bytes of text as one number, in the machine's byte order: the cost cache's scanner, the
// record table's hashes and the report's time keys read texts a word at a time.

#include <cstdint>
#include <cstring>

namespace orvane::cost {

inline std::uint64_t load_word(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

}  // namespace orvane::cost
