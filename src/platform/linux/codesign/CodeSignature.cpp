/*
 * Makes and checks signatures that carry a manifest's text inside a DER-encoded CMS signed
 * message. sign encodes the manifest, loads the certificate, key and optional chain from PEM
 * files, and signs. verify works in the other direction, decoding the manifest only after the
 * signature, the chain and the signer's certificate have passed. Neither opens the executable, so
 * the manifest's size and digest are not compared with a file here.
 */
#include "platform/linux/codesign/CodeSignature.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

#include "platform/linux/codesign/OpenSSLHandles.h"

namespace platform {
namespace {

// Adds the newest queued OpenSSL error to the text, then empties the queue so that a later message
// does not pick up an old cause.
std::string openSSLError(const char* what) {
    std::string message = what;
    if (const unsigned long code = ERR_peek_last_error()) {
        char detail[256];
        ERR_error_string_n(code, detail, sizeof detail);
        message += ": ";
        message += detail;
    }
    ERR_clear_error();
    return message;
}

std::optional<std::string> singleOrganizationalUnit(X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    // The second search starts after the first hit. A subject with two units gives nothing, as
    // does one with none, so there is no question of which one counts.
    if (index < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, index) >= 0)
        return std::nullopt;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return std::nullopt;
    std::string value(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    // An embedded NUL would let one OU pass for another.
    if (value.find('\0') != std::string::npos)
        return std::nullopt;
    return value;
}

bool isCodeSigningLeaf(X509* cert) {
    const uint32_t flags = X509_get_extension_flags(cert);
    // The flag has to be tested first: without the extension, X509_get_extended_key_usage returns
    // all bits set, which would look like permission to sign code.
    if (!(flags & EXFLAG_XKUSAGE) || !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
        return false;
    // Key usage may be absent, but when present it has to allow digital signatures.
    if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE))
        return false;
    return true;
}

}  // namespace

std::optional<std::vector<unsigned char>> CodeSignature::sign(const CodeManifest& manifest,
                                                              const std::string& certPath,
                                                              const std::string& keyPath,
                                                              const std::string& chainPath,
                                                              std::string& error) {
    const std::optional<std::string> content = manifest.encode();
    if (!content) {
        error = "invalid identifier";
        return std::nullopt;
    }
    BioPtr certBio(BIO_new_file(certPath.c_str(), "r"));
    X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        error = openSSLError("cannot read certificate");
        return std::nullopt;
    }
    BioPtr keyBio(BIO_new_file(keyPath.c_str(), "r"));
    EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                          : nullptr);
    if (!key) {
        error = openSSLError("cannot read private key");
        return std::nullopt;
    }
    X509StackPtr chain(sk_X509_new_null());
    if (!chain) {
        error = openSSLError("out of memory");
        return std::nullopt;
    }
    if (!chainPath.empty()) {
        BioPtr chainBio(BIO_new_file(chainPath.c_str(), "r"));
        if (!chainBio) {
            error = openSSLError("cannot read chain");
            return std::nullopt;
        }
        while (X509Ptr extra{PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)}) {
            if (!sk_X509_push(chain.get(), extra.get())) {
                error = openSSLError("out of memory");
                return std::nullopt;
            }
            // sk_X509_push stores the pointer without taking a reference, so ownership passes to
            // the stack here, once the push has succeeded. On failure extra still frees the
            // certificate.
            extra.release();
        }
        // Reading past the last certificate queues an error, which would otherwise turn up in a
        // later failure's message.
        ERR_clear_error();
        if (sk_X509_num(chain.get()) == 0) {
            error = "no certificate in chain file";
            return std::nullopt;
        }
    }
    // The BIO reads the string in place, so content has to outlive it.
    BioPtr data(BIO_new_mem_buf(content->data(), static_cast<int>(content->size())));
    // CMS_BINARY keeps line endings as they are. Without CMS_DETACHED the content is embedded,
    // which verify insists on.
    CmsPtr cms(data ? CMS_sign(cert.get(), key.get(), chain.get(), data.get(), CMS_BINARY)
                    : nullptr);
    if (!cms) {
        error = openSSLError("signing failed");
        return std::nullopt;
    }
    const int length = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (length <= 0) {
        error = openSSLError("encoding failed");
        return std::nullopt;
    }
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    // i2d_CMS_ContentInfo moves the pointer it is given past the bytes written, hence a separate
    // variable.
    unsigned char* out = der.data();
    if (i2d_CMS_ContentInfo(cms.get(), &out) != length) {
        error = openSSLError("encoding failed");
        return std::nullopt;
    }
    return der;
}

std::optional<CodeSignature::Verified> CodeSignature::verify(const std::vector<unsigned char>& der,
                                                             X509_STORE* anchors) {
    // Its destructor empties the OpenSSL error queue on each way out, early returns included.
    struct ClearErrors {
        ~ClearErrors() { ERR_clear_error(); }
    } clearErrors;
    if (!anchors || der.empty() || der.size() > kMaxSize)
        return std::nullopt;
    const unsigned char* in = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())));
    // The parser leaves in just after the structure it read, so bytes appended to a valid
    // signature are refused.
    if (!cms || in != der.data() + der.size())
        return std::nullopt;
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        OBJ_obj2nid(CMS_get0_eContentType(cms.get())) != NID_pkcs7_data ||
        CMS_is_detached(cms.get()) != 0)
        return std::nullopt;
    // With exactly one signer there is no doubt whose certificate the checks and the unit below
    // refer to.
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
        return std::nullopt;

    BioPtr content(BIO_new(BIO_s_mem()));
    if (!content ||
        CMS_verify(cms.get(), nullptr, anchors, nullptr, content.get(), CMS_BINARY) != 1)
        return std::nullopt;

    // The signers are known only after CMS_verify has succeeded. The certificates still belong to
    // cms, so they must not be freed with the stack.
    X509BorrowedStackPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1)
        return std::nullopt;
    X509* leaf = sk_X509_value(signers.get(), 0);
    if (!isCodeSigningLeaf(leaf))
        return std::nullopt;

    // The bytes belong to the content BIO; decode copies the identifier, so the manifest does not
    // depend on them afterwards.
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(content.get(), &bytes);
    if (size <= 0 || !bytes)
        return std::nullopt;
    std::optional<CodeManifest> manifest =
        CodeManifest::decode(std::string_view(bytes, static_cast<std::size_t>(size)));
    if (!manifest)
        return std::nullopt;
    // A missing or ambiguous unit does not fail verification; it is passed on as an empty
    // optional.
    return Verified{std::move(*manifest), singleOrganizationalUnit(leaf)};
}

}  // namespace platform
