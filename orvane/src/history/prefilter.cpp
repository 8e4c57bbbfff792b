/*
 * Scans raw bytes for the next place worth a closer look: where the plan's key stands, or where an
 * escape or a special character could hide a match from a byte comparison. make_plan picks the key
 * out of the phrase, two of its bytes to test first, and the widest instruction set the processor
 * offers. next_event runs the scanner of that level. The vector scanners test the two bytes at
 * many offsets at once, confirm candidates with event_at and leave the tail to the scalar loop, so
 * a non-empty key gives the same offset at each level.
 */
#include "history/prefilter.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <tuple>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvane::history::prefilter {

namespace {

// Rough frequency of bytes in transcripts, most frequent first; others count as rare.
int rarity(unsigned char b) {
    // The position in the table is the rank: a space gives 0, `e` gives 2, and a byte not listed
    // gives 1000.
    static constexpr std::string_view common = " \"e:t,a\\o{}inrs_lhdcum/pfgy.b-wv0123456789kTSx[]CAIERNjqz";
    // A capital takes the rank of its small letter, so a key is ranked alike in either case.
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    const auto at = common.find(static_cast<char>(b));
    return at == std::string_view::npos ? 1000 : static_cast<int>(at);
}

// Setting bit 0x20 maps A-Z onto a-z, so one range covers both. The neighbours stay outside: `@`
// (0x40) becomes 0x60 and `[` (0x5B) becomes 0x7B.
bool is_letter(unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }

// The offsets of a key's rarest byte and of the next rarest (the same offset for one byte).
std::pair<std::size_t, std::size_t> rarest_two(std::string_view key) {
    const auto rank = [&](std::size_t i) { return rarity(static_cast<unsigned char>(key[i])); };
    // An empty key gives offsets 0 and 0 without reading a byte; on equal ranks the earlier offset
    // stays.
    std::size_t first = 0;
    for (std::size_t i = 1; i < key.size(); ++i)
        if (rank(i) > rank(first)) first = i;
    std::size_t second = first;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i == first) continue;
        // While `second` equals `first` none has been chosen yet, so the first other offset is
        // taken whatever its rank. In `the`, with ranks 4, 17 and 2, the result is offsets 1 and
        // 0.
        if (second == first || rank(i) > rank(second)) second = i;
    }
    return {first, second};
}

// Reads as many bytes as the key has, so the caller must know that they lie within the text, as
// event_at checks. When folding, only the text's byte is folded: the key must already be in lower
// case.
bool key_at(const char* at, const Plan& plan) {
    if (!plan.fold) return std::memcmp(at, plan.key.data(), plan.key.size()) == 0;
    for (std::size_t i = 0; i < plan.key.size(); ++i) {
        const auto h = static_cast<unsigned char>(at[i]);
        const auto k = static_cast<unsigned char>(plan.key[i]);
        // Only letters are folded. With the bit set for other bytes too, an `@` in the text would
        // pass for a backquote in the key.
        if (is_letter(k) ? (h | 0x20) != k : h != k) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A \u escape of a printable character, or (ignoring case) U+212A or U+0130, starts at p[i].
bool hazard_at(const char* p, std::size_t n, std::size_t i, bool fold) {
    const auto b0 = static_cast<unsigned char>(p[i]);
    if (b0 == '\\') {
        // The bound is tested first, so p[i + 1] and the four digits are read only when they lie
        // within the text; an escape cut off by the end is no hazard.
        if (i + 6 > n || p[i + 1] != 'u') return false;
        int value = 0;
        for (std::size_t k = 2; k < 6; ++k) {
            const int digit = hex_value(p[i + k]);
            if (digit < 0) return false;
            value = value * 16 + digit;
        }
        return value >= 0x20;
    }
    // Ignoring case, these two characters can match an ASCII key although their bytes differ from
    // it: U+212A lower-cases to `k`, and U+0130 to `i` with a combining dot.
    if (!fold || i + 2 > n) return false;
    const auto b1 = static_cast<unsigned char>(p[i + 1]);
    if (b0 == 0xC4) return b1 == 0xB0;
    return b0 == 0xE2 && b1 == 0x84 && i + 3 <= n && static_cast<unsigned char>(p[i + 2]) == 0xAA;
}

// The test that has the last word in the scalar and the vector scanners alike; a vector mask only
// proposes offsets to it.
bool event_at(const char* p, std::size_t n, std::size_t i, const Plan& plan) {
    if (i + plan.key.size() <= n && key_at(p + i, plan)) return true;
    return hazard_at(p, n, i, plan.fold);
}

// The first offset where the key stands or a hazard begins; npos when there is none.
std::size_t next_event_scalar(const char* p, std::size_t n, std::size_t i, const Plan& plan) {
    // Takes a start offset because the vector scanners hand it the tail they cannot load as a
    // whole block.
    for (; i < n; ++i)
        if (event_at(p, n, i, plan)) return i;
    return std::string_view::npos;
}

#if defined(__x86_64__)
// Tries a block's candidates from the lowest offset up, so the first one confirmed is the earliest
// event. `mask &= mask - 1` clears the lowest set bit: binary 1010 is tried at i + 1, then at i +
// 3. npos sends the scanner on to its next block.
template <class Mask>
std::size_t verify(Mask mask, const char* p, std::size_t n, std::size_t i, const Plan& plan) {
    while (mask != 0) {
        const auto bit = static_cast<std::size_t>(std::countr_zero(mask));
        if (event_at(p, n, i + bit, plan)) return i + bit;
        mask &= mask - 1;
    }
    return std::string_view::npos;
}

// Tests 32 starting offsets a step. The loads at i + first and i + second line up, so byte k of
// both belongs to a key starting at i + k, and both must fit for a candidate. The target attribute
// allows AVX2 instructions in this function alone, so it may be called only where the processor
// has them.
__attribute__((target("avx2"))) std::size_t next_event_avx2(const char* p, std::size_t n, const Plan& plan) {
    const auto k1 = static_cast<unsigned char>(plan.key[plan.first]);
    const auto k2 = static_cast<unsigned char>(plan.key[plan.second]);
    const __m256i t1 = _mm256_set1_epi8(static_cast<char>(k1));
    const __m256i t2 = _mm256_set1_epi8(static_cast<char>(k2));
    // The case bit is forced on in the text only where the key's byte is a letter and case is
    // ignored; otherwise OR with 0 keeps the comparison exact.
    const __m256i o1 = _mm256_set1_epi8(static_cast<char>(plan.fold && is_letter(k1) ? 0x20 : 0));
    const __m256i o2 = _mm256_set1_epi8(static_cast<char>(plan.fold && is_letter(k2) ? 0x20 : 0));
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i u = _mm256_set1_epi8('u');
    const __m256i e2 = _mm256_set1_epi8(static_cast<char>(0xE2));
    const __m256i x84 = _mm256_set1_epi8(static_cast<char>(0x84));
    const __m256i c4 = _mm256_set1_epi8(static_cast<char>(0xC4));
    const __m256i b0 = _mm256_set1_epi8(static_cast<char>(0xB0));
    // The farthest load begins at the larger key offset, or at 1 for the hazards' second byte, and
    // takes 32 bytes. With offsets 3 and 7, `reach` is 39: a step needs 39 bytes left, so no load
    // passes the end of the text.
    const std::size_t reach = std::max<std::size_t>(std::max(plan.first, plan.second), 1) + 32;
    std::size_t i = 0;
    for (; i + reach <= n; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + plan.first));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + plan.second));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, o1), t1),
                                       _mm256_cmpeq_epi8(_mm256_or_si256(b, o2), t2));
        // Hazards join the candidates by their first two bytes; the hex digits, and the third byte
        // of U+212A, are left to event_at.
        hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(c, backslash), _mm256_cmpeq_epi8(d, u)));
        if (plan.fold) {
            hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(c, e2), _mm256_cmpeq_epi8(d, x84)));
            hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(c, c4), _mm256_cmpeq_epi8(d, b0)));
        }
        const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
        if (mask != 0) {
            const auto found = verify(mask, p, n, i, plan);
            if (found != std::string_view::npos) return found;
        }
    }
    // Fewer than `reach` bytes are left from `i` on; a text shorter than that is scanned here from
    // its start.
    return next_event_scalar(p, n, i, plan);
}

// As next_event_avx2, 64 bytes a step.
__attribute__((target("avx512f,avx512bw"))) std::size_t next_event_avx512(const char* p, std::size_t n,
                                                                            const Plan& plan) {
    const auto k1 = static_cast<unsigned char>(plan.key[plan.first]);
    const auto k2 = static_cast<unsigned char>(plan.key[plan.second]);
    const __m512i t1 = _mm512_set1_epi8(static_cast<char>(k1));
    const __m512i t2 = _mm512_set1_epi8(static_cast<char>(k2));
    const __m512i o1 = _mm512_set1_epi8(static_cast<char>(plan.fold && is_letter(k1) ? 0x20 : 0));
    const __m512i o2 = _mm512_set1_epi8(static_cast<char>(plan.fold && is_letter(k2) ? 0x20 : 0));
    const __m512i backslash = _mm512_set1_epi8('\\');
    const __m512i u = _mm512_set1_epi8('u');
    const __m512i e2 = _mm512_set1_epi8(static_cast<char>(0xE2));
    const __m512i x84 = _mm512_set1_epi8(static_cast<char>(0x84));
    const __m512i c4 = _mm512_set1_epi8(static_cast<char>(0xC4));
    const __m512i b0 = _mm512_set1_epi8(static_cast<char>(0xB0));
    const std::size_t reach = std::max<std::size_t>(std::max(plan.first, plan.second), 1) + 64;
    std::size_t i = 0;
    for (; i + reach <= n; i += 64) {
        const __m512i a = _mm512_loadu_si512(p + i + plan.first);
        const __m512i b = _mm512_loadu_si512(p + i + plan.second);
        const __m512i c = _mm512_loadu_si512(p + i);
        const __m512i d = _mm512_loadu_si512(p + i + 1);
        // The masked compare looks at the second byte only where the first one fitted, so it
        // yields both tests as one 64-bit mask with no separate AND or movemask.
        __mmask64 hit = _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(_mm512_or_si512(a, o1), t1),
                                                    _mm512_or_si512(b, o2), t2);
        hit |= _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(c, backslash), d, u);
        if (plan.fold) {
            hit |= _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(c, e2), d, x84);
            hit |= _mm512_mask_cmpeq_epi8_mask(_mm512_cmpeq_epi8_mask(c, c4), d, b0);
        }
        if (hit != 0) {
            const auto found = verify(static_cast<std::uint64_t>(hit), p, n, i, plan);
            if (found != std::string_view::npos) return found;
        }
    }
    return next_event_scalar(p, n, i, plan);
}

// The same scan with 16 offsets a step; it needs no target attribute.
std::size_t next_event_sse2(const char* p, std::size_t n, const Plan& plan) {
    const auto k1 = static_cast<unsigned char>(plan.key[plan.first]);
    const auto k2 = static_cast<unsigned char>(plan.key[plan.second]);
    const __m128i t1 = _mm_set1_epi8(static_cast<char>(k1));
    const __m128i t2 = _mm_set1_epi8(static_cast<char>(k2));
    const __m128i o1 = _mm_set1_epi8(static_cast<char>(plan.fold && is_letter(k1) ? 0x20 : 0));
    const __m128i o2 = _mm_set1_epi8(static_cast<char>(plan.fold && is_letter(k2) ? 0x20 : 0));
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i u = _mm_set1_epi8('u');
    const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
    const __m128i x84 = _mm_set1_epi8(static_cast<char>(0x84));
    const __m128i c4 = _mm_set1_epi8(static_cast<char>(0xC4));
    const __m128i b0 = _mm_set1_epi8(static_cast<char>(0xB0));
    const std::size_t reach = std::max<std::size_t>(std::max(plan.first, plan.second), 1) + 16;
    std::size_t i = 0;
    for (; i + reach <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + plan.first));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + plan.second));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, o1), t1), _mm_cmpeq_epi8(_mm_or_si128(b, o2), t2));
        hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(c, backslash), _mm_cmpeq_epi8(d, u)));
        if (plan.fold) {
            hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(c, e2), _mm_cmpeq_epi8(d, x84)));
            hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(c, c4), _mm_cmpeq_epi8(d, b0)));
        }
        // Only the low 16 bits can be set, one for each offset of the block.
        const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
        if (mask != 0) {
            const auto found = verify(mask, p, n, i, plan);
            if (found != std::string_view::npos) return found;
        }
    }
    return next_event_scalar(p, n, i, plan);
}
#endif

// The processor is asked once and the answer kept. Taking the last level relies on
// supported_levels listing them from narrowest to widest, so a new level must be added in its
// place in that order.
Level widest_level() {
    static const Level widest = supported_levels().back();
    return widest;
}

}  // namespace

const char* level_name(Level level) {
    switch (level) {
        case Level::Scalar: return "scalar";
        case Level::Sse2: return "SSE2";
        case Level::Avx2: return "AVX2";
        case Level::Avx512: return "AVX-512";
    }
    return "?";
}

std::vector<Level> supported_levels() {
    std::vector<Level> levels{Level::Scalar};
#if defined(__x86_64__)
    // SSE2 is part of every x86-64 processor.
    levels.push_back(Level::Sse2);
    if (__builtin_cpu_supports("avx2")) levels.push_back(Level::Avx2);
    // Both features are required because next_event_avx512 is built to use both.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) levels.push_back(Level::Avx512);
#endif
    return levels;
}

// The key is a single run between spaces, so finding it does not yet prove that the whole phrase
// is there. The needle is not lower-cased here: when case is ignored it must arrive in lower case,
// as a capital letter in the key would match nothing.
Plan make_plan(std::string needle, bool case_sensitive, bool whole_word) {
    Plan plan;
    plan.case_sensitive = case_sensitive;
    plan.whole_word = whole_word;
    plan.fold = !case_sensitive;
    bool ascii = true;
    bool escapable = false;
    for (const char c : needle) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) ascii = false;
        // A newline, a quote, a backslash or a slash can be written in JSON as a short escape,
        // which hazard_at does not look for. One such character anywhere in the phrase leaves the
        // key empty.
        if (b < 0x20 || b == 0x7f || c == '"' || c == '\\' || c == '/') escapable = true;
    }
    // A phrase beyond ASCII gets a key only when case counts, since key_at folds nothing but ASCII
    // letters.
    if (!escapable && (case_sensitive || ascii)) {
        // Any run will do: the one whose two rarest bytes are rarest gives the fewest false
        // candidates (the longer one on a tie).
        std::string_view best;
        std::pair<int, std::size_t> best_score{-1, 0};
        std::string_view rest = needle;
        while (!rest.empty()) {
            const auto space = rest.find(' ');
            const auto run = rest.substr(0, space);
            if (!run.empty()) {
                const auto [first, second] = rarest_two(run);
                const int score = rarity(static_cast<unsigned char>(run[first])) +
                                  (second == first ? 0 : rarity(static_cast<unsigned char>(run[second])));
                const std::pair<int, std::size_t> candidate{score, run.size()};
                // Pairs compare by score and then by length. In `the big`, `the` scores 17 + 4 =
                // 21 and `big` scores 28 + 25 = 53, so `big` becomes the key. The strict
                // comparison keeps the first run on a full tie.
                if (candidate > best_score) {
                    best_score = candidate;
                    best = run;
                }
            }
            rest.remove_prefix(space == std::string_view::npos ? rest.size() : space + 1);
        }
        // Copied before `needle` is moved from below, as `best` points into it. A phrase of
        // nothing but spaces leaves the key empty.
        plan.key = std::string(best);
    }
    // The two offsets index this key, so they must be worked out again whenever the key changes.
    std::tie(plan.first, plan.second) = rarest_two(plan.key);
    plan.needle = std::move(needle);
    plan.level = widest_level();
    return plan;
}

// The offset returned counts from `p`; npos means that neither the key nor a hazard stands in the
// `n` bytes. `plan.level` must be one the processor supports, as the level set by make_plan is.
std::size_t next_event(const char* p, std::size_t n, const Plan& plan) {
    switch (plan.level) {
#if defined(__x86_64__)
        case Level::Avx512: return next_event_avx512(p, n, plan);
        case Level::Avx2: return next_event_avx2(p, n, plan);
        case Level::Sse2: return next_event_sse2(p, n, plan);
#else
        // Without the vector functions these levels share the scalar loop.
        case Level::Avx512:
        case Level::Avx2:
        case Level::Sse2:
#endif
        case Level::Scalar: break;
    }
    return next_event_scalar(p, n, 0, plan);
}

}  // namespace orvane::history::prefilter
