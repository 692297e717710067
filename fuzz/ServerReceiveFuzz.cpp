// The server's per-message path on arbitrary bytes: the trailer, sender, frame and JSON
// checks, the handler call, and the reply that would be sent. The first input byte picks
// the options; the rest is the receive buffer, message and trailer alike.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ipc/DisplayHelperIPC.h"
#include "ipc/DisplayHelperMachWire.h"
#include "ipc/DisplayHelperPortServer.h"
#include "platform/CodeSigning.h"

namespace {

// Deterministic answers: an odd pid is a validly signed host of the team, an even one
// is signed by another team.
class ParityCodeSigning final : public platform::CodeSigning {
    struct Object : platform::SecRequirement, platform::SecCode, platform::SecStaticCode {
        bool host = false;
    };

  public:
    platform::OSStatus requirementCreateWithString(std::string_view, uint32_t,
                                                   platform::SecRequirementRef& r) override {
        r = std::make_shared<Object>();
        return 0;
    }
    platform::OSStatus codeCopyGuestWithAttributes(const platform::AuditToken& token, uint32_t,
                                                   platform::SecCodeRef& guest) override {
        auto o = std::make_shared<Object>();
        o->host = (platform::auditTokenPid(token) & 1) != 0;
        guest = o;
        return 0;
    }
    platform::OSStatus codeCheckValidity(const platform::SecCodeRef&, uint32_t,
                                         const platform::SecRequirementRef&) override {
        return 0;
    }
    platform::OSStatus codeCopyStaticCode(const platform::SecCodeRef& code, uint32_t,
                                          platform::SecStaticCodeRef& out) override {
        auto o = std::make_shared<Object>();
        o->host = dynamic_cast<const Object*>(code.get())->host;
        out = o;
        return 0;
    }
    platform::OSStatus staticCodeCreateWithPath(const std::string&, uint32_t,
                                                platform::SecStaticCodeRef&) override {
        return platform::errSecCSStaticCodeNotFound;
    }
    platform::OSStatus staticCodeCheckValidity(const platform::SecStaticCodeRef&, uint32_t,
                                               const platform::SecRequirementRef&) override {
        return platform::errSecCSUnsigned;
    }
    platform::OSStatus codeCopySigningInformation(
        const platform::SecStaticCodeRef& code, uint32_t,
        std::optional<platform::SigningInformation>& info) override {
        bool host = dynamic_cast<const Object*>(code.get())->host;
        info = platform::SigningInformation{host ? "R5M8Q2V7KJ" : "OTHERTEAM0", "x"};
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ParityCodeSigning signing;
    if (size == 0)
        return 0;
    const bool requireSameTeam = (data[0] & 1) != 0;
    auto buffer = std::make_unique<DisplayHelperMachWire::ReceiveBuffer>();
    buffer->clear();
    std::memcpy(buffer->bytes, data + 1,
                std::min<size_t>(size - 1, DisplayHelperMachWire::receiveBufferSize));

    bool handled = false;
    DisplayHelperIPC::Response response = DisplayHelperPortServer::responseForMessage(
        buffer->bytes, requireSameTeam, &signing, [&](DisplayHelperIPC::Request request) {
            handled = true;
            if (request.clientPid <= 0)
                std::abort();  // the real pid replaces the client's
            DisplayHelperIPC::Response r;
            r.ok = true;
            r.leaseId = request.leaseId;
            r.error = request.name;  // long names make responses that do not fit
            r.logicalWidth = request.logicalWidth;
            return r;
        });
    if (!handled && response.ok)
        std::abort();

    const std::string text = DisplayHelperPortServer::replyPayload(response);
    if (text.size() > DisplayHelperMachWire::maxPayloadSize)
        std::abort();
    // What the server writes, a client must be able to read.
    if (!DisplayHelperIPC::Response::fromJSON(text))
        std::abort();
    auto message = DisplayHelperMachWire::encodeMessage(text, 0x1103, 0, 18, 0,
                                                        DisplayHelperMachWire::replyMessageID);
    if (!message || message->size % 4 != 0 || message->size < text.size() + 32)
        std::abort();
    return 0;
}
