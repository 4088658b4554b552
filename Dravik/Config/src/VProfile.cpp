/*
 * Reports a rejected setting by its name, and does nothing without a receiver.
 */
#include "Config/VProfile.h"

#include "StoresMessages.h"

namespace ProfileDetail
{
void ReportInvalidValue(const VProfileData& setting, IReportMessageParams* error)
{
    if (error == nullptr)
        return;
    error->Reset(MSG_VALUE_NOT_VALID);
    error->AddString(setting.GetName());
}
}
