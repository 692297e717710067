// qvd-codesign: writes and checks the detached signatures of executables.
//   qvd-codesign sign --identifier ID --cert CERT --key KEY [--chain CHAIN] FILE
//   qvd-codesign verify [--requirement TEXT] [--anchors DIR] FILE
//   qvd-codesign --help | --version
// Exit status: 0 done / valid, 1 failed / invalid, 2 usage.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/BundleInfo.h"
#include "platform/linux/codesign/CodeSignature.h"
#include "platform/linux/sys/FileDescriptors.h"
#include "platform/linux/codesign/FileDigest.h"
#include "platform/linux/codesign/OpenSSLCodeSigning.h"
#include "platform/linux/codesign/TrustAnchors.h"

namespace {

// Turns one command line into one signing or checking run and maps the outcome to an exit status.
// main picks the command and has parse sort the remaining arguments into an Arguments value, which
// sign or verify then reads. sign digests the program, has a CMS signature made over the manifest
// and puts it beside the program through writeAtomically. verify compiles the requirement first,
// then reads the signing information, and checks validity against the requirement last. Nothing is
// shared between the steps but the Arguments and the local handles, and each failure ends the run
// with a message on stderr.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr const char* kUsageText =
    "usage: qvd-codesign sign --identifier ID --cert CERT --key KEY [--chain CHAIN] FILE\n"
    "       qvd-codesign verify [--requirement TEXT] [--anchors DIR] FILE\n"
    "       qvd-codesign --help | --version\n";

// Returns the status so that callers can write "return usage();". The text goes to stderr here,
// while printHelp sends it to stdout because there it was asked for.
int usage() {
    std::fputs(kUsageText, stderr);
    return kUsage;
}

void printHelp() {
    std::fputs(kUsageText, stdout);
    std::fputs(
        "\n"
        "Writes and checks the detached signature FILE.sig of a program: a CMS signature over\n"
        "the identifier and the program's SHA-256.\n"
        "\n"
        "sign options:\n"
        "  --identifier ID    the code identifier to sign (no spaces)\n"
        "  --cert CERT        the signing certificate (PEM); its subject OU names the team\n"
        "  --key KEY          the certificate's private key (PEM)\n"
        "  --chain CHAIN      intermediate certificates to include (PEM)\n"
        "verify options:\n"
        "  --requirement TEXT a code requirement to check (default: anchor apple generic)\n"
        "  --anchors DIR      the folder of trusted anchors (default: $QVD_TRUST_ANCHORS, else\n"
        "                     share/quelna-vd/anchors beside the program's bin/)\n"
        "\n"
        "verify prints the identifier and team of a valid signature.\n"
        "Exit status: 0 done or valid, 1 failed or invalid, 2 bad arguments.\n",
        stdout);
}

struct Arguments {
    // Keyed by the option with its dashes, such as "--cert", so lookups must spell it the same
    // way.
    std::map<std::string, std::string> options;
    std::string file;
};

// Options take one value each; exactly one operand, the file.
std::optional<Arguments> parse(int argc, char** argv, const std::vector<std::string>& known) {
    // For "sign --cert a.pem prog", i = 2 is "--cert" and takes argv[3] as its value; the loop
    // goes on at i = 4, where "prog" becomes the file.
    Arguments parsed;
    bool haveFile = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--")) {
            bool isKnown = false;
            for (const std::string& name : known)
                isKnown = isKnown || name == arg;
            // Refuses an option the command does not know, one that ends the line without a value,
            // and one given twice, so a later value never silently replaces an earlier one.
            if (!isKnown || i + 1 >= argc || parsed.options.count(arg))
                return std::nullopt;
            // The value is taken as it stands, even when it starts with "--"; the increment keeps
            // the loop from reading it again as an operand.
            parsed.options[arg] = argv[++i];
        } else {
            if (haveFile)
                return std::nullopt;
            parsed.file = arg;
            haveFile = true;
        }
    }
    if (!haveFile)
        return std::nullopt;
    return parsed;
}

// Readers of path see either the old content or the whole new one: the bytes go to a temporary
// file in the same folder, and so on the same file system, which rename needs to replace the
// target in one step.
bool writeAtomically(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return false;
    // mkstemp creates the file readable by its owner alone; the mode is widened so that other
    // users can read the signature.
    bool ok = ::fchmod(fd, 0644) == 0 &&
              platform::writeAll(
                  fd, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // The call stands before "&& ok" here and for close, so both run even after a failed write and
    // the descriptor is not leaked. Syncing before the rename keeps the new name from pointing at
    // data that has not reached the disk.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temporary.c_str(), path.c_str()) == 0;
    // After a failure at any step the temporary file is removed, and what was at path stays.
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
}

int sign(const Arguments& args) {
    // Only --chain is optional. This check must come first, because the at() calls below throw for
    // a missing key.
    for (const char* required : {"--identifier", "--cert", "--key"})
        if (!args.options.count(required))
            return usage();
    const std::string identifier = args.options.at("--identifier");
    if (!platform::CodeManifest::isValidIdentifier(identifier)) {
        std::fputs("qvd-codesign: the identifier must be non-empty without spaces\n", stderr);
        return kFailed;
    }
    const int fd = ::open(args.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "qvd-codesign: %s: %s\n", args.file.c_str(), std::strerror(errno));
        return kFailed;
    }
    // The manifest binds the identifier to the content read through this descriptor, which is not
    // needed once the digest is made.
    const auto manifest = platform::FileDigest::manifest(fd, identifier);
    ::close(fd);
    if (!manifest) {
        std::fprintf(stderr, "qvd-codesign: %s: cannot read\n", args.file.c_str());
        return kFailed;
    }
    const auto chain = args.options.find("--chain");
    std::string error;
    // An empty chain path stands for no --chain; error carries the reason shown when no signature
    // comes back.
    const auto der = platform::CodeSignature::sign(
        *manifest, args.options.at("--cert"), args.options.at("--key"),
        chain == args.options.end() ? std::string() : chain->second, error);
    if (!der) {
        std::fprintf(stderr, "qvd-codesign: %s\n", error.c_str());
        return kFailed;
    }
    const std::string signaturePath = args.file + platform::CodeSignature::kFileSuffix;
    if (!writeAtomically(signaturePath, *der)) {
        std::fprintf(stderr, "qvd-codesign: cannot write %s\n", signaturePath.c_str());
        return kFailed;
    }
    return kOk;
}

int verify(const Arguments& args) {
    const auto anchors = args.options.find("--anchors");
    platform::OpenSSLCodeSigning services(anchors == args.options.end()
                                              ? platform::TrustAnchors::defaultDirectory()
                                              : anchors->second);
    // Without a requirement, the signature must be valid and chain to an anchor.
    const auto text = args.options.find("--requirement");
    // Compiled before the file is looked at, so a malformed requirement is reported as such
    // whatever the file's state.
    platform::SecRequirementRef requirement;
    if (services.requirementCreateWithString(
            text == args.options.end() ? "anchor apple generic" : text->second, 0, requirement) !=
        platform::errSecSuccess) {
        std::fputs("qvd-codesign: the requirement does not compile\n", stderr);
        return kFailed;
    }
    platform::SecStaticCodeRef code;
    if (services.staticCodeCreateWithPath(args.file, 0, code) != platform::errSecSuccess) {
        std::fprintf(stderr, "qvd-codesign: %s: no such code\n", args.file.c_str());
        return kFailed;
    }
    std::optional<platform::SigningInformation> info;
    const platform::OSStatus signature =
        services.codeCopySigningInformation(code, platform::kSecCSSigningInformation, info);
    // Told apart from the other failures so that a program without a signature is not reported as
    // having a bad one.
    if (signature == platform::errSecCSUnsigned) {
        std::fprintf(stderr, "qvd-codesign: %s: not signed\n", args.file.c_str());
        return kFailed;
    }
    if (signature != platform::errSecSuccess || !info) {
        std::fprintf(stderr, "qvd-codesign: %s: invalid signature\n", args.file.c_str());
        return kFailed;
    }
    // Printed before the requirement is checked, so a run that ends with status 1 may still have
    // written these lines; callers must go by the exit status.
    std::printf("identifier %s\nteam %s\n", info->identifier.value_or("").c_str(),
                info->teamIdentifier.value_or("").c_str());
    if (services.staticCodeCheckValidity(code, platform::kSecCSCheckAllArchitectures,
                                         requirement) != platform::errSecSuccess) {
        std::fprintf(stderr, "qvd-codesign: %s: requirement not satisfied\n", args.file.c_str());
        return kFailed;
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    // The command is always argv[1], which is why parse starts at index 2.
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        printHelp();
        return kOk;
    }
    if (command == "--version") {
        std::printf("qvd-codesign %s\n", platform::bundleShortVersionString().value_or("").c_str());
        return kOk;
    }
    if (command == "sign") {
        // Each command passes its own list of options, so one that belongs to the other, such as
        // --anchors with sign, ends in the usage text and status 2.
        const auto args = parse(argc, argv, {"--identifier", "--cert", "--key", "--chain"});
        return args ? sign(*args) : usage();
    }
    if (command == "verify") {
        const auto args = parse(argc, argv, {"--requirement", "--anchors"});
        return args ? verify(*args) : usage();
    }
    return usage();
}
