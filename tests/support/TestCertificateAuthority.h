/*
 * Builds X.509 certificates with OpenSSL and writes them to disk with their private keys, so that
 * signing code can be given file paths. A test makes or loads an authority, may derive
 * intermediates from it, and issues leaves. The authority keeps its key and certificate in memory
 * for signing, while identity() names the files. Roots, intermediates and leaves go through the
 * same certificate builder; they differ in the options and in whose key signs.
 */
#pragma once

// Certificate authorities and code-signing identities made on the fly for signing tests.
// Each is written as <prefix>.crt and <prefix>.key (PEM); the common name is the prefix's
// last component. P-256 keys keep it fast.

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SigningIdentity {
    std::string certPath;
    std::string keyPath;
};

struct CertificateOptions {
    std::vector<std::string> organizationalUnits;  // subject OU entries, in order
    bool isAuthority = false;
    bool codeSigningUsage = true;  // extendedKeyUsage codeSigning (leaves only)
};

class TestCertificateAuthority {
  public:
    // A self-signed root.
    static TestCertificateAuthority create(const std::string& prefix) {
        TestCertificateAuthority authority;
        authority.key_ = makeKey();
        // No issuer and the authority's own key as the signing key make the certificate
        // self-signed.
        authority.cert_ =
            makeCertificate(commonName(prefix), {.organizationalUnits = {}, .isAuthority = true},
                            authority.key_.get(), nullptr, authority.key_.get());
        authority.identity_ = write(prefix, authority.cert_.get(), authority.key_.get());
        return authority;
    }

    // An existing authority, from its PEM files; nothing when they cannot be read.
    static std::optional<TestCertificateAuthority> load(const SigningIdentity& files) {
        TestCertificateAuthority authority;
        if (FILE* in = std::fopen(files.certPath.c_str(), "r")) {
            // Holds null when the PEM does not parse, so the test below covers an unreadable file
            // and unusable contents alike.
            authority.cert_.reset(PEM_read_X509(in, nullptr, nullptr, nullptr));
            std::fclose(in);
        }
        if (FILE* in = std::fopen(files.keyPath.c_str(), "r")) {
            authority.key_.reset(PEM_read_PrivateKey(in, nullptr, nullptr, nullptr));
            std::fclose(in);
        }
        if (!authority.cert_ || !authority.key_)
            return std::nullopt;
        // Keeps the caller's paths; nothing is written again.
        authority.identity_ = files;
        return authority;
    }

    const SigningIdentity& identity() const { return identity_; }

    // A leaf (or, with isAuthority, an intermediate) certified by this authority.
    SigningIdentity issue(const std::string& prefix, const CertificateOptions& options) const {
        // A fresh key for the new certificate; this authority's key is used just to sign it. The
        // private key lives on in the written file after this function returns.
        KeyPtr key = makeKey();
        CertPtr cert =
            makeCertificate(commonName(prefix), options, key.get(), cert_.get(), key_.get());
        return write(prefix, cert.get(), key.get());
    }

    // An intermediate authority issued by this one.
    TestCertificateAuthority intermediate(const std::string& prefix) const {
        TestCertificateAuthority authority;
        authority.key_ = makeKey();
        // Names this authority as issuer and signs with its key, while the result carries its own
        // key for what it issues in turn. A verifier needs this certificate to link such a leaf to
        // the root.
        authority.cert_ =
            makeCertificate(commonName(prefix), {.organizationalUnits = {}, .isAuthority = true},
                            authority.key_.get(), cert_.get(), key_.get());
        authority.identity_ = write(prefix, authority.cert_.get(), authority.key_.get());
        return authority;
    }

  private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct CertFree {
        void operator()(X509* cert) const { X509_free(cert); }
    };
    using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
    using CertPtr = std::unique_ptr<X509, CertFree>;

    TestCertificateAuthority() = default;

    static std::string commonName(const std::string& prefix) {
        // "/tmp/x/leaf" gives "leaf". Without a slash find_last_of returns npos, and adding 1
        // wraps to 0, so the whole prefix is kept.
        return prefix.substr(prefix.find_last_of('/') + 1);
    }

    static KeyPtr makeKey() { return KeyPtr(EVP_EC_gen("P-256")); }

    static void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // A self-signed certificate is its own issuer, so it stands in when none is given. The
        // subject key identifier is computed from the certificate set here.
        X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (extension) {
            // Adds a copy at the end of the list, which is why the original is freed right after.
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
    }

    static CertPtr makeCertificate(const std::string& name, const CertificateOptions& options,
                                   EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
        // Shared by the authorities in this process. It is incremented before use, so the first
        // certificate gets serial 2, the next 3, and two certificates from one issuer do not share
        // a number within a run.
        static long serial = 1;
        CertPtr cert(X509_new());
        // The field counts from zero: 2 means version 3, the version that allows extensions.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
        // Valid from one hour ago to one day ahead, in seconds, so a small clock difference does
        // not make a new certificate look not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
        // Points into the certificate, so the entries added below change its subject directly.
        X509_NAME* subject = X509_get_subject_name(cert.get());
        auto add = [&](const char* field, const std::string& value) {
            X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, 0);
        };
        add("O", "Signing Tests");
        for (const std::string& unit : options.organizationalUnits)
            add("OU", unit);
        add("CN", name);
        // Must follow the subject entries: for a root the issuer is a copy of the subject name as
        // it stands at this moment.
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : subject);
        X509_set_pubkey(cert.get(), key);
        // Verifiers accept a certificate as an issuer by these extensions: CA:TRUE together with
        // keyCertSign. A leaf gets CA:FALSE and may only sign data.
        if (options.isAuthority) {
            addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
            addExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
            addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
            // Turning the usage off still writes an extended key usage, but for mail. Leaving the
            // extension out would instead mean that no purpose is excluded.
            if (options.codeSigningUsage)
                addExtension(cert.get(), issuer, NID_ext_key_usage, "codeSigning");
            else
                addExtension(cert.get(), issuer, NID_ext_key_usage, "emailProtection");
        }
        // "hash" derives the identifier from the public key, so the key has to be set before this.
        addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
        // Comes last because the signature covers all the fields set above; a later change would
        // invalidate it.
        X509_sign(cert.get(), issuerKey, EVP_sha256());
        return cert;
    }

    static SigningIdentity write(const std::string& prefix, X509* cert, EVP_PKEY* key) {
        SigningIdentity identity{prefix + ".crt", prefix + ".key"};
        if (FILE* out = std::fopen(identity.certPath.c_str(), "w")) {
            PEM_write_X509(out, cert);
            std::fclose(out);
        }
        if (FILE* out = std::fopen(identity.keyPath.c_str(), "w")) {
            // No cipher and no passphrase: the key is stored unencrypted, so it can be read back
            // without a prompt.
            PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
            std::fclose(out);
        }
        return identity;
    }

    // Owning pointers make an authority movable but not copyable.
    KeyPtr key_;
    CertPtr cert_;
    SigningIdentity identity_;
};

}  // namespace testsupport
