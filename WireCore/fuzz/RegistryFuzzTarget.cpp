#include "FuzzTarget.h"

#include "SSH2/RemoteRegistryProtocol.h"

#include <cstdlib>
#include <cstring>

namespace SSH2Fuzz
{
void RunRegistryMessage(const std::uint8_t* data, std::size_t size)
{
    using namespace SSH2::RemoteRegistry;
    const SSH2::ByteView body(data, size);
    std::string why;
    Request request;
    if (DecodeRequest(body, request, why))
    {
        // What the server accepted, sent again as the client encodes it, decodes to the same request.
        SSH2::SSHBuffer once;
        EncodeRequest(request, once);
        Request again;
        if (!DecodeRequest(once.View().subspan(4), again, why))
            std::abort();
        SSH2::SSHBuffer twice;
        EncodeRequest(again, twice);
        if (twice.GetDataLength() != once.GetDataLength() ||
            std::memcmp(twice.GetDataPointer(), once.GetDataPointer(), once.GetDataLength()) != 0)
            std::abort();
    }
    Answer answer;
    DecodeAnswer(body, answer, why);
}
}
