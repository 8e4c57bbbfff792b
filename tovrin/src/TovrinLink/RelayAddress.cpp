#include "TovrinLink/RelayAddress.hpp"

#include <QString>

namespace tovrin::RelayAddress {

tl::expected<QUrl, LinkError> validate(std::string_view text)
{
    const auto refuse = tl::unexpected(LinkError::address);
    const QString trimmed = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed();

    QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid()) return refuse;
    if (url.host().isEmpty()) return refuse;
    // QUrl keeps an empty query or fragment apart from none ("https://h?"); an
    // empty user name ("https://@h") it keeps only in the authority text.
    if (!url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(u'@') || url.hasQuery()
        || url.hasFragment()) {
        return refuse;
    }
    if (!url.path().isEmpty() && url.path() != QStringLiteral("/")) return refuse;
    if (url.scheme().toLower() != QStringLiteral("https")) return refuse;

    url.setPath(QString());
    if (!url.isValid()) return refuse;
    return url;
}

}  // namespace tovrin::RelayAddress
