/*
 * Draws a pairing text as a black and white QR picture and finds such a text in picture bytes.
 * Reading bounds the picture size, decodes it with Qt, then hands the pixels to ZXing, first in
 * colour and then in grey. Both passes share firstPairingText, which skips codes that do not start
 * like a pairing text.
 */
#include "TovrinLink/PairCodeImage.hpp"

// Has to come before the ZXing headers, as it makes their text functions use UTF-8 std::string.
#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include <exception>

#include "TovrinLink/PairInvite.hpp"

namespace tovrin::PairCodeImage {

namespace {

// MultiFormatWriter takes error correction on a 0–8 scale; 4 is level M.
constexpr int eccLevelM = 4;

std::optional<std::string> firstPairingText(const QImage& image, ZXing::ImageFormat format, ZXing::Binarizer binarizer)
{
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setBinarizer(binarizer);
    hints.setTryHarder(true);
    hints.setTryRotate(true);
    // The view only points into the image, which must outlive it. The row stride is passed because
    // QImage pads rows to four bytes: a grey row 145 pixels wide takes 148.
    const ZXing::ImageView view(image.constBits(), image.width(), image.height(), format,
                                static_cast<int>(image.bytesPerLine()));
    for (const auto& result : ZXing::ReadBarcodes(view, hints)) {
        if (!result.isValid()) continue;
        const std::string text = result.text();
        if (text.starts_with(PairInvite::schemePrefix)) return text;
    }
    return std::nullopt;
}

}  // namespace

std::optional<QImage> make(std::string_view text)
{
    ZXing::BitMatrix matrix;
    try {
        // Size 0 by 0 gives one matrix cell per module. ZXing adds no margin because the white
        // border is painted below.
        matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                     .setMargin(0)
                     .setEccLevel(eccLevelM)
                     .encode(std::string(text), 0, 0);
    } catch (const std::exception&) {
        return std::nullopt;  // too long for any QR version
    }
    if (matrix.width() <= 0 || matrix.height() <= 0) return std::nullopt;

    // A 21-module code becomes 21 * 5 + 2 * 20 = 145 pixels wide.
    QImage image(matrix.width() * modulePixels + 2 * marginPixels, matrix.height() * modulePixels + 2 * marginPixels,
                 QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < matrix.height(); ++y) {
        for (int x = 0; x < matrix.width(); ++x) {
            if (matrix.get(x, y)) {
                painter.fillRect(marginPixels + x * modulePixels, marginPixels + y * modulePixels, modulePixels,
                                 modulePixels, Qt::black);
            }
        }
    }
    painter.end();
    return image;
}

tl::expected<std::string, LinkError> read(const QByteArray& bytes)
{
    const auto refuse = tl::unexpected(LinkError::invitation);
    QByteArray data(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Some formats do not tell their size before decoding, and the invalid size of -1 passes this
    // test, so the decoded image is measured again.
    const QSize announced = reader.size();
    if (announced.width() > maxImageSide || announced.height() > maxImageSide) return refuse;
    QImage image;
    if (!reader.read(&image) || image.isNull()) return refuse;
    if (image.width() > maxImageSide || image.height() > maxImageSide) return refuse;

    const QImage colour = image.convertToFormat(QImage::Format_RGBX8888);
    if (auto text = firstPairingText(colour, ZXing::ImageFormat::RGBX, ZXing::Binarizer::LocalAverage)) return *text;
    // Reached only when the colour pass found no pairing text; another threshold method may still
    // read the code.
    const QImage grey = image.convertToFormat(QImage::Format_Grayscale8);
    if (auto text = firstPairingText(grey, ZXing::ImageFormat::Lum, ZXing::Binarizer::GlobalHistogram)) return *text;
    return refuse;
}

}  // namespace tovrin::PairCodeImage
