// The pairing code's QR image: made here, read here and by an independent decoder.
#include <gtest/gtest.h>

#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTransform>

#include "Common/Needs.hpp"
#include "TovrinLink/PairCodeImage.hpp"
#include "TovrinLink/PairInvite.hpp"
#include "TovrinLink/RelayAddress.hpp"
#include "LinkTestSupport.hpp"

namespace tovrin {
namespace {

std::string realCode()
{
    const auto host = *crypto::X25519PrivateKey::generate();
    const auto invite = *PairInvite::make(*RelayAddress::validate("https://relay.example.com"), "Studio iMac", host,
                                          ReferenceClock::now());
    return *invite.code();
}

QByteArray encoded(const QImage& image, const char* format, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, quality));
    return bytes;
}

QImage side(const QImage& left, const QImage& right)
{
    QImage both(left.width() + right.width(), std::max(left.height(), right.height()), QImage::Format_RGB32);
    both.fill(Qt::white);
    QPainter painter(&both);
    painter.drawImage(0, 0, left);
    painter.drawImage(left.width(), 0, right);
    painter.end();
    return both;
}

class PairCodeImageTest : public ::testing::Test {
protected:
    void SetUp() override { linktest::ensureApplication(); }
};

TEST_F(PairCodeImageTest, MadeImageReadsBackHereAndWithZbar)
{
    const std::string code = realCode();
    const auto image = PairCodeImage::make(code);
    ASSERT_TRUE(image);

    // 5 pixels per module, 20 white pixels around: the width is 5 × modules + 40,
    // with modules = 17 + 4 × version.
    EXPECT_EQ(image->width(), image->height());
    const int modules = (image->width() - 40) / 5;
    EXPECT_EQ(image->width(), 5 * modules + 40);
    EXPECT_EQ((modules - 17) % 4, 0);
    EXPECT_EQ(image->pixelColor(19, 19), QColor(Qt::white));
    EXPECT_EQ(image->pixelColor(20, 20), QColor(Qt::black)) << "finder pattern corner";

    // Error correction M, as ZXing reads it.
    const QImage grey = image->convertToFormat(QImage::Format_Grayscale8);
    const auto result = ZXing::ReadBarcode(
        ZXing::ImageView(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                         static_cast<int>(grey.bytesPerLine())),
        ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
    ASSERT_TRUE(result.isValid());
    EXPECT_EQ(result.ecLevel(), "M");

    QTemporaryDir folder;
    const QString png = folder.filePath("pairing-code.png");
    ASSERT_TRUE(image->save(png, "PNG"));
    if (const char* keep = std::getenv("TOVRIN_KEEP_QR")) image->save(QString::fromUtf8(keep), "PNG");

    QFile file(png);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(PairCodeImage::read(file.readAll()), code);

    const QString zbarimg = QStandardPaths::findExecutable("zbarimg");
    TOVRIN_NEED(zbarimg.isEmpty() ? "zbarimg, which is not installed (scripts/setup installs zbar-tools)" : "");
    QProcess zbar;
    zbar.start(zbarimg, {"--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", png});
    ASSERT_TRUE(zbar.waitForFinished(60000));
    EXPECT_EQ(zbar.exitCode(), 0) << zbar.readAllStandardError().toStdString();
    EXPECT_EQ(zbar.readAllStandardOutput().toStdString(), code + "\n");
}

TEST_F(PairCodeImageTest, FindsThePairingCodeAmongOthers)
{
    const std::string code = realCode();
    const auto pairing = *PairCodeImage::make(code);
    const auto other = *PairCodeImage::make("https://example.com/not-a-pairing-code");
    EXPECT_EQ(PairCodeImage::read(encoded(side(other, pairing), "PNG")), code);
    EXPECT_EQ(PairCodeImage::read(encoded(side(pairing, other), "PNG")), code);

    EXPECT_EQ(PairCodeImage::read(encoded(other, "PNG")), tl::unexpected(LinkError::invitation));
    EXPECT_EQ(PairCodeImage::read(QByteArray("this is no image")), tl::unexpected(LinkError::invitation));
    EXPECT_EQ(PairCodeImage::read(QByteArray()), tl::unexpected(LinkError::invitation));
    QImage blank(200, 200, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_EQ(PairCodeImage::read(encoded(blank, "PNG")), tl::unexpected(LinkError::invitation));

    // Another version of the scheme is found here and refused by the parser.
    const std::string v2 = "tovrin://pair/v2#" + code.substr(17);
    const auto read = PairCodeImage::read(encoded(*PairCodeImage::make(v2), "PNG"));
    EXPECT_EQ(read, v2);
    EXPECT_EQ(PairInvite::parse(*read, ReferenceClock::now()), tl::unexpected(LinkError::invitation));
}

TEST_F(PairCodeImageTest, ReadsDegradedPictures)
{
    const std::string code = realCode();
    const auto image = *PairCodeImage::make(code);
    const QImage turned = image.transformed(QTransform().rotate(90));
    const QImage small = image.scaled(image.width() * 3 / 5, image.height() * 3 / 5, Qt::IgnoreAspectRatio,
                                      Qt::FastTransformation);
    EXPECT_EQ(PairCodeImage::read(encoded(image, "JPEG", 30)), code) << "JPEG at quality 30";
    EXPECT_EQ(PairCodeImage::read(encoded(turned, "PNG")), code) << "turned by 90°";
    EXPECT_EQ(PairCodeImage::read(encoded(small, "PNG")), code) << "3 pixels per module";
    EXPECT_EQ(PairCodeImage::read(encoded(image, "BMP")), code) << "BMP";
}

TEST_F(PairCodeImageTest, RefusesHugePicturesBeforeDecoding)
{
    // A PNG header announcing 9000 × 10 pixels; nothing is decoded.
    QImage wide(9000, 10, QImage::Format_Grayscale8);
    wide.fill(255);
    EXPECT_EQ(PairCodeImage::read(encoded(wide, "PNG")), tl::unexpected(LinkError::invitation));
}

TEST_F(PairCodeImageTest, TooLongTextMakesNoImage)
{
    EXPECT_FALSE(PairCodeImage::make(std::string(8000, 'x')));
}

}  // namespace
}  // namespace tovrin
