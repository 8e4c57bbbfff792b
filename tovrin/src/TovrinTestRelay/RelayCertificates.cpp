#include "TovrinTestRelay/TestRelay.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDir>
#include <QFile>
#include <QSslKey>

#include <memory>

namespace tovrin {

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

Owned<EVP_PKEY> newKey()
{
    return Owned<EVP_PKEY>(EVP_EC_gen("P-256"));
}

// The context names both certificates because "hash" and "keyid:always" are worked out from their
// keys. X509_add_ext stores a copy, which is why the extension is freed whether or not it was
// added.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return false;
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A null `issuer` makes the certificate its own issuer, and `issuerKey` must then be the same key
// as `key`. The key is set before the extensions that depend on it, and the signature comes last
// because it covers all the rest. Null on failure.
Owned<X509> newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                           bool authority)
{
    Owned<X509> certificate(X509_new());
    if (!certificate) return nullptr;
    // The field counts from zero: 2 means version 3, the one that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Valid from an hour ago, so that a slightly slow clock still accepts it, for five years of
    // 365 days.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * 365 * 5);
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : certificate.get();
    bool ok = true;
    if (authority) {
        ok = ok && addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && addExtension(certificate.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && addExtension(certificate.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && addExtension(certificate.get(), signer, NID_key_usage, "critical,digitalSignature");
        ok = ok && addExtension(certificate.get(), signer, NID_ext_key_usage, "serverAuth");
        // A client that connects by address looks for it here, as an IP entry.
        ok = ok && addExtension(certificate.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
        // Copies the authority's subject key identifier, so the authority must have been given
        // one.
        ok = ok && addExtension(certificate.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    if (!ok || X509_sign(certificate.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
    return certificate;
}

QByteArray pem(X509* certificate)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    // `data` points into the BIO's own memory; the QByteArray copies it before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray pem(EVP_PKEY* key)
{
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    // No cipher is given, so the key can be read back without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

bool write(const QString& path, const QByteArray& data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.write(data) == data.size();
}

QByteArray read(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool make(const QDir& folder)
{
    const auto authorityKey = newKey();
    const auto serverKey = newKey();
    if (!authorityKey || !serverKey) return false;
    const auto authority = newCertificate(authorityKey.get(), "Tovrin test relay CA", nullptr, authorityKey.get(), 1, true);
    if (!authority) return false;
    const auto server = newCertificate(serverKey.get(), "127.0.0.1", authority.get(), authorityKey.get(), 2, false);
    if (!server) return false;
    return write(folder.filePath("ca.pem"), pem(authority.get())) && write(folder.filePath("cert.pem"), pem(server.get()))
           && write(folder.filePath("key.pem"), pem(serverKey.get()));
}

}  // namespace

std::optional<RelayCertificates> relayCertificates(const QString& path)
{
    QDir folder(path);
    if (!folder.exists() && !QDir().mkpath(path)) return std::nullopt;
    // The three only fit together, so one missing file renews them all, and clients then need the
    // new ca.pem.
    if (!QFile::exists(folder.filePath("ca.pem")) || !QFile::exists(folder.filePath("cert.pem"))
        || !QFile::exists(folder.filePath("key.pem"))) {
        if (!make(folder)) return std::nullopt;
    }
    const auto authorities = QSslCertificate::fromData(read(folder.filePath("ca.pem")), QSsl::Pem);
    const auto chain = QSslCertificate::fromData(read(folder.filePath("cert.pem")), QSsl::Pem);
    const QSslKey key(read(folder.filePath("key.pem")), QSsl::Ec, QSsl::Pem);
    // Files that exist but do not parse are not renewed; removing one of them has a new set made.
    if (authorities.isEmpty() || chain.isEmpty() || key.isNull()) return std::nullopt;

    QSslConfiguration server = QSslConfiguration::defaultConfiguration();
    server.setLocalCertificate(chain.front());
    server.setPrivateKey(key);
    server.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients carry no certificate
    return RelayCertificates{server, authorities.front()};
}

}  // namespace tovrin
