#pragma once
// The pairing code as a QR image, and back. Making: error correction M, one
// module drawn as 5 × 5 pixels, 20 white pixels around. Reading: any image
// Qt can decode, two passes (ZXing's default binariser, then its global
// histogram one on a grey copy), the first text beginning "tovrin://pair/".

#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QImage>
#include <tl/expected.hpp>

#include "TovrinLink/LinkError.hpp"

namespace tovrin::PairCodeImage {

inline constexpr int modulePixels = 5;
inline constexpr int marginPixels = 20;
// Larger pictures are refused before decoding.
inline constexpr int maxImageSide = 8192;

// None when the text does not fit in a QR code.
std::optional<QImage> make(std::string_view text);

// The first pairing-like text in the picture; LinkError::invitation when the
// bytes are no image, or it holds no such text. The text is not checked
// further: PairInvite::parse does that.
tl::expected<std::string, LinkError> read(const QByteArray& bytes);

}  // namespace tovrin::PairCodeImage
