#pragma once

// Owning handles for the OpenSSL objects the signing code obtains, so every path frees them.

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace platform {

template <auto Free>
struct OpenSSLDeleter {
    template <typename T>
    void operator()(T* object) const {
        Free(object);
    }
};

// The stack helpers are macros, so they get functions of their own.
inline void freeX509Stack(STACK_OF(X509) * stack) {
    sk_X509_pop_free(stack, X509_free);
}
inline void freeX509StackOnly(STACK_OF(X509) * stack) {
    sk_X509_free(stack);
}

using BioPtr = std::unique_ptr<BIO, OpenSSLDeleter<BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSSLDeleter<CMS_ContentInfo_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSSLDeleter<EVP_MD_CTX_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSSLDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSSLDeleter<X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSSLDeleter<X509_STORE_free>>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSSLDeleter<freeX509Stack>>;
// The signer list of CMS_get0_signers: the stack is ours, the certificates are not.
using X509BorrowedStackPtr = std::unique_ptr<STACK_OF(X509), OpenSSLDeleter<freeX509StackOnly>>;

}  // namespace platform
