#include "WireCoreMessage.h"

#include "IO/VReportMessageParams.h"
#include "SSH2/WireCore.h"
#include "WireCoreMessages.h"

namespace SSH2
{
void SetWireCoreMessage(IReportMessageParams* out, DWORD messageId, std::initializer_list<std::string> inserts)
{
    if (out == nullptr)
        return;
    VReportMessageParams message(messageId, GetCoreDll());
    for (const std::string& insert : inserts)
        message.AddStringA(insert.c_str());
    out->Assign(&message);
}
}
