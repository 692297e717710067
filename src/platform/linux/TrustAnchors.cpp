/*
 * Finds the directory of trust anchors and turns its PEM certificates into an OpenSSL store. The
 * directory comes from the environment or from the place of the running program. Nothing is kept
 * between calls: load reads the directory anew each time, and anyFound builds a whole store just
 * to see whether one results.
 */
#include "platform/linux/TrustAnchors.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>

namespace platform {

std::string TrustAnchors::defaultDirectory() {
    if (const char* configured = std::getenv(kEnvironmentVariable); configured && *configured)
        return configured;
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    const std::filesystem::path bin = program.parent_path();
    // A program at /opt/x/bin/tool gives /opt/x/share/quelna-vd/anchors; one outside a bin
    // directory gives an empty string, which load answers with null.
    if (bin.filename() != "bin")
        return {};
    return (bin.parent_path() / "share" / "quelna-vd" / "anchors").string();
}

X509StorePtr TrustAnchors::load(const std::string& directory) {
    if (directory.empty())
        return nullptr;
    X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY) != 1)
        return nullptr;
    std::size_t added = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::filesystem::path& path = it->path();
        if (path.filename().string().starts_with('.') || !it->is_regular_file(error))
            continue;
        BioPtr bio(BIO_new_file(path.c_str(), "r"));
        if (!bio)
            continue;
        while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
            // The store takes its own reference, so cert still releases the one it holds at the
            // end of each pass.
            if (X509_STORE_add_cert(store.get(), cert.get()) == 1)
                ++added;
        }
    }
    // A file that ends in something other than a certificate leaves an error queued.
    ERR_clear_error();
    if (added == 0)
        return nullptr;
    return store;
}

bool TrustAnchors::anyFound(const std::string& directory) {
    return !directory.empty() && static_cast<bool>(load(directory));
}

}  // namespace platform
