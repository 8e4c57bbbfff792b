// FNV-1a 64-bit, the rollout fingerprint. Byte by byte the hash is one xor and one multiply per
// byte, each waiting for the one before: about four cycles a byte, whatever the processor. The
// wide form below computes exactly the same value several times faster on processors with
// AVX-512, by splitting the hash into the part that really is sequential (its low byte) and a
// sum that is not.
//
// With l the low byte of the state h before byte b, h ^ b = h + e where e = (l ^ b) - l, so
//     h' = (h ^ b) * P = P * h + P * e,   and over n bytes   h_n = P^n h_0 + sum_i P^(n-i) e_i.
// The sum is evaluated eight lanes at a time. The low bytes form their own chain,
//     l' = ((l ^ b) * P) mod 256 = ((l ^ b) * 0xb3) mod 256,
// and since 0xb3 is odd, bit j of l' is bit j of (l ^ b) xor a function of its lower bits only.
// So once bits 0..j-1 of every l in a block are known, bit j of all of them is a prefix xor
// (a carry-less multiply by all ones), and eight such steps give the whole chain for 256 bytes.

#include "codex/fnv1a.hpp"

#include <cstddef>

#include <array>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORVANE_WIDE_FNV 1
#endif

namespace orvane::codex {

namespace {

std::uint64_t fnv1a_bytes(std::uint64_t state, const unsigned char* p, std::size_t n) {
    for (const unsigned char* end = p + n; p != end; ++p) state = (state ^ *p) * FNV_PRIME;
    return state;
}

#ifdef ORVANE_WIDE_FNV

constexpr std::uint64_t power_of_prime(std::uint64_t k) {
    std::uint64_t result = 1;
    std::uint64_t base = FNV_PRIME;
    for (; k != 0; k >>= 1) {
        if (k & 1) result *= base;
        base *= base;
    }
    return result;
}

// P^(32 - k) for k = 0..31: the weight of lane k of the four interleaved sums at the end.
constexpr std::array<std::uint64_t, 32> LANE_WEIGHTS = [] {
    std::array<std::uint64_t, 32> weights{};
    for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = power_of_prime(32 - k);
    return weights;
}();

// Bytes per step: four 64-byte vectors, which keeps enough independent work in flight.
constexpr std::size_t WIDE_BLOCK = 256;

__attribute__((target("avx512f,avx512bw,avx512dq,pclmul"))) std::uint64_t fnv1a_wide(std::uint64_t state,
                                                                                      const unsigned char* p,
                                                                                      std::size_t n) {
    constexpr int VECTORS = WIDE_BLOCK / 64;
    const std::size_t blocks = n / WIDE_BLOCK;
    unsigned low = static_cast<unsigned>(state & 0xff);
    const __m512i prime32 = _mm512_set1_epi64(static_cast<long long>(power_of_prime(32)));
    const __m128i all_ones = _mm_set1_epi64x(-1);
    // sums[a] lane j: the e of positions 8 * (4t + a) + j, weighted by P^(32 (T - 1 - t)).
    __m512i sums[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                       _mm512_setzero_si512()};
    for (std::size_t block = 0; block < blocks; ++block) {
        __m512i bytes[VECTORS], products[VECTORS], low_and_byte[VECTORS];
        for (int v = 0; v < VECTORS; ++v) {
            bytes[v] = _mm512_loadu_si512(p + block * WIDE_BLOCK + 64 * v);
            products[v] = _mm512_setzero_si512();  // (low bits of l ^ b found so far) * 0xb3
            low_and_byte[v] = _mm512_setzero_si512();
        }
#pragma GCC unroll 8
        for (int bit = 0; bit < 8; ++bit) {
            const __m512i mask = _mm512_set1_epi8(static_cast<char>(1u << bit));
            const __m512i step = _mm512_set1_epi8(static_cast<char>((0xb3u << bit) & 0xff));
            // The state's bit before the first byte of each 64-byte part, as all zeros or all ones.
            std::uint64_t carried = 0 - static_cast<std::uint64_t>((low >> bit) & 1);
#pragma GCC unroll 4
            for (int v = 0; v < VECTORS; ++v) {
                const std::uint64_t b = _mm512_test_epi8_mask(bytes[v], mask);
                // How each byte flips this bit of the state: its own bit and the carries below.
                const std::uint64_t flips = b ^ _mm512_test_epi8_mask(products[v], mask);
                const auto running = static_cast<std::uint64_t>(_mm_cvtsi128_si64(
                    _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(flips)), all_ones, 0)));
                const std::uint64_t l = (running << 1) ^ carried;  // this bit of l before each byte
                carried ^= 0 - (running >> 63);
                products[v] = _mm512_mask_add_epi8(products[v], l ^ b, products[v], step);
                low_and_byte[v] = _mm512_mask_add_epi8(low_and_byte[v], l & b, low_and_byte[v], mask);
            }
            low = (low & ~(1u << bit)) | (static_cast<unsigned>(carried & 1) << bit);
        }
#pragma GCC unroll 4
        for (int v = 0; v < VECTORS; ++v) {
            // e = (l ^ b) - l = b - 2 (l & b), widened to 16 bits, then to 64 bits row by row.
            const __m512i b_first = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xf, bytes[v], 0));
            const __m512i b_second = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xf, bytes[v], 1));
            const __m512i c_first = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xf, low_and_byte[v], 0));
            const __m512i c_second = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xf, low_and_byte[v], 1));
            const __m512i e_first = _mm512_sub_epi16(b_first, _mm512_add_epi16(c_first, c_first));
            const __m512i e_second = _mm512_sub_epi16(b_second, _mm512_add_epi16(c_second, c_second));
// (The zero-masked forms: GCC 12 warns about the undefined upper halves of the plain ones.)
#define ORVANE_FNV_ROW(row, half, part)                                    \
    sums[row] = _mm512_add_epi64(_mm512_mullo_epi64(sums[row], prime32), \
                                 _mm512_maskz_cvtepi16_epi64(0xff, _mm512_maskz_extracti32x4_epi32(0xf, half, part)));
            ORVANE_FNV_ROW(0, e_first, 0)
            ORVANE_FNV_ROW(1, e_first, 1)
            ORVANE_FNV_ROW(2, e_first, 2)
            ORVANE_FNV_ROW(3, e_first, 3)
            ORVANE_FNV_ROW(0, e_second, 0)
            ORVANE_FNV_ROW(1, e_second, 1)
            ORVANE_FNV_ROW(2, e_second, 2)
            ORVANE_FNV_ROW(3, e_second, 3)
#undef ORVANE_FNV_ROW
        }
    }
    alignas(64) std::uint64_t lanes[4][8];
    for (int a = 0; a < 4; ++a) _mm512_store_si512(lanes[a], sums[a]);
    const std::size_t done = blocks * WIDE_BLOCK;
    std::uint64_t result = state * power_of_prime(done);
    for (int a = 0; a < 4; ++a) {
        for (int j = 0; j < 8; ++j) result += lanes[a][j] * LANE_WEIGHTS[static_cast<std::size_t>(8 * a + j)];
    }
    return fnv1a_bytes(result, p + done, n - done);
}

bool wide_supported() {
    static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("pclmul");
    return supported;
}

#endif

}  // namespace

std::uint64_t fnv1a(std::uint64_t state, std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
#ifdef ORVANE_WIDE_FNV
    // Below a few blocks the fixed cost of the wide form outweighs what it saves.
    if (bytes.size() >= 4 * WIDE_BLOCK && wide_supported()) return fnv1a_wide(state, p, bytes.size());
#endif
    return fnv1a_bytes(state, p, bytes.size());
}

}  // namespace orvane::codex
