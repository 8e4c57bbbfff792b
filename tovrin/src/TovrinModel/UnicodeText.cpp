/*
 * Checks, repairs, normalizes, cuts and orders UTF-8 text by way of ICU, whose own strings are
 * UTF-16. nfc underlies canonicallyEqual, canonicallyContains and the tie-break of StandardOrder,
 * and prefixOfCharacters is prefixFitting without a byte limit. Malformed input is repaired by the
 * cutting functions and handed back unchanged by the normalizing ones. When ICU cannot supply a
 * normalizer, break iterator or collator, simpler rules take over instead of an error.
 */
#include "TovrinModel/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace tovrin::text {

namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU owns the returned instance, so it must not be deleted; null makes normalized hand its text
// back.
const icu::Normalizer2* nfcNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

const icu::Normalizer2* nfdNormalizer() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

std::string normalized(std::string_view utf8, const icu::Normalizer2* normalizer) {
    // ASCII is its own normal form. Malformed text has to stop here, since fromUTF8 would put
    // U+FFFD in place of its bad bytes.
    if (isAscii(utf8) || !isValidUtf8(utf8) || normalizer == nullptr) return std::string(utf8);
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString result = normalizer->normalize(source, status);
    if (U_FAILURE(status)) return std::string(utf8);
    std::string out;
    result.toUTF8String(out);
    return out;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // Moves i past one sequence and makes c negative when it is ill-formed; a NUL decodes to 0
        // and passes.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string repairedUtf8(std::string_view bytes) {
    if (isAscii(bytes)) return std::string(bytes);
    // fromUTF8 replaces each maximal ill-formed subpart by U+FFFD.
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size()))).toUTF8String(out);
    return out;
}

std::string withVisibleNul(std::string_view bytes) {
    const std::string text = repairedUtf8(bytes);
    if (text.find('\0') == std::string::npos) return text;
    std::string shown;
    // Each NUL grows from one byte to three, so the 8 spare bytes cover four of them without
    // another allocation.
    shown.reserve(text.size() + 8);
    for (const char c : text) {
        if (c == '\0') {
            shown += "\u2400";
        } else {
            shown.push_back(c);
        }
    }
    return shown;
}

namespace {

// `end` counts UTF-16 units, not bytes. tempSubString only borrows from the text, which is fine
// for the length of this expression.
std::string utf8Of(const icu::UnicodeString& text, int32_t end)
{
    std::string out;
    text.tempSubString(0, end).toUTF8String(out);
    return out;
}

std::size_t utf8Bytes(UChar32 c)
{
    return static_cast<std::size_t>(U8_LENGTH(c));
}

// Takes UTF-16 indexes on code point boundaries and returns UTF-8 bytes: "é" in one code point and
// an emoji beyond U+FFFF span 1 + 2 units and give 2 + 4 = 6 bytes.
std::size_t utf8Length(const icu::UnicodeString& text, int32_t from, int32_t to)
{
    std::size_t bytes = 0;
    for (int32_t i = from; i < to;) {
        const UChar32 c = text.char32At(i);
        bytes += utf8Bytes(c);
        i += U16_LENGTH(c);
    }
    return bytes;
}

}  // namespace

std::string prefixOfCharacters(std::string_view utf8, std::size_t count) {
    // The largest size_t switches the byte limit off, as no text is that long.
    return prefixFitting(utf8, count, std::numeric_limits<std::size_t>::max());
}

std::string prefixFitting(std::string_view utf8, std::size_t count, std::size_t maxBytes) {
    // The limits apply to the repaired text: a stray byte becomes U+FFFD and costs three bytes.
    const std::string valid = isValidUtf8(utf8) ? std::string(utf8) : repairedUtf8(utf8);
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) breaks.reset();
    // The iterator keeps a reference to the text, which outlives it here.
    if (breaks) breaks->setText(text);
    // `end` is the UTF-16 index up to which text is accepted, and `bytes` is the UTF-8 size of
    // that part; the two must move together.
    int32_t end = 0;
    std::size_t bytes = 0;
    if (breaks) {
        int32_t at = breaks->first();
        for (std::size_t taken = 0; taken < count; ++taken) {
            const int32_t next = breaks->next();
            if (next == icu::BreakIterator::DONE) break;
            const std::size_t more = utf8Length(text, at, next);
            // Stops at the first character that does not fit, even if a later one would. With
            // maxBytes 4, "aéé" (1 + 2 + 2 bytes) is cut to "aé", 3 bytes.
            if (bytes + more > maxBytes) break;
            bytes += more;
            end = at = next;
        }
    } else {
        // Without character breaks, code points stand in for characters.
        for (std::size_t taken = 0; taken < count && end < text.length(); ++taken) {
            const UChar32 c = text.char32At(end);
            if (bytes + utf8Bytes(c) > maxBytes) break;
            bytes += utf8Bytes(c);
            end += U16_LENGTH(c);
        }
    }
    // A count of zero asks for nothing and must skip this. An "e" under three two-byte accents
    // takes 7 bytes; with maxBytes 4 the "e" and one accent stay, 3 bytes.
    if (end == 0 && count > 0) {
        // Not even the first character fits: as many of its code points as do.
        while (end < text.length()) {
            const UChar32 c = text.char32At(end);
            if (bytes + utf8Bytes(c) > maxBytes) break;
            bytes += utf8Bytes(c);
            end += U16_LENGTH(c);
        }
    }
    return utf8Of(text, end);
}

std::string nfc(std::string_view utf8) { return normalized(utf8, nfcNormalizer()); }

std::string nfd(std::string_view utf8) { return normalized(utf8, nfdNormalizer()); }

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Two ASCII texts that differ in bytes also differ in NFC, so normalizing is spared.
    if (isAscii(a) && isAscii(b)) return false;
    if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
    return nfc(a) == nfc(b);
}

bool canonicallyContains(const std::set<std::string>& set, std::string_view value) {
    if (set.find(std::string(value)) != set.end()) return true;
    if (isAscii(value)) {
        // An ASCII text is its own NFC form; only a non-ASCII element could
        // still be equivalent, and no non-ASCII NFC form is ASCII.
        return false;
    }
    const std::string wanted = nfc(value);
    if (!isValidUtf8(value)) return false;
    // The set is sorted by bytes, so an equivalent spelling may stand far from `value`; finding it
    // takes a scan that normalizes the elements.
    return std::any_of(set.begin(), set.end(), [&](const std::string& element) {
        return !isAscii(element) && isValidUtf8(element) && nfc(element) == wanted;
    });
}

StandardOrder::StandardOrder(const char* locale) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale where = locale != nullptr ? icu::Locale(locale) : icu::Locale::getDefault();
    // The C/POSIX locale's tailoring is plain code-point order; names then
    // follow the root order, as under any real language.
    if (std::string_view(where.getVariant()) == "POSIX" || std::string_view(where.getLanguage()).empty()) {
        where = icu::Locale::getRoot();
    }
    collator_.reset(icu::Collator::createInstance(where, status));
    // A locale without a usable collator gives way to the root order. If that fails too, collator_
    // stays empty and compare uses NFC code points alone.
    if (U_FAILURE(status) || !collator_) {
        status = U_ZERO_ERROR;
        collator_.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    }
    if (collator_) {
        status = U_ZERO_ERROR;
        // Numeric collation puts "file2" before "file10". Tertiary strength lets accents and then
        // case decide once the letters agree, and normalization mode makes differently composed
        // spellings collate alike.
        collator_->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        collator_->setAttribute(UCOL_STRENGTH, UCOL_TERTIARY, status);
        collator_->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
    }
}

StandardOrder::~StandardOrder() = default;

int StandardOrder::compare(std::string_view a, std::string_view b) const {
    if (collator_) {
        UErrorCode status = U_ZERO_ERROR;
        const UCollationResult r = collator_->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                          icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
        // Equal does not return yet: "a1" and "a01" have the same numeric value, and the code
        // point comparison below then puts "a01" first.
        if (U_SUCCESS(status) && r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
    }
    // UTF-8 byte order is code point order.
    const std::string na = nfc(repairedUtf8(a));
    const std::string nb = nfc(repairedUtf8(b));
    if (na != nb) return na < nb ? -1 : 1;
    // Spellings with the same NFC form are told apart by their raw bytes, so 0 means identical
    // texts and a sorted container keeps both spellings.
    if (a != b) return a < b ? -1 : 1;
    return 0;
}

}  // namespace tovrin::text
