/*
 * Loads, saves, checks and compares the addresses a server listens on. ProfileListenAddressData
 * handles a whole list, one subkey per entry, and calls Load or Save of the element type for each;
 * FtpsListenAddress adds an encryption level to the base record. Reading stores each entry's
 * subkey name in its record and advances m_nextIndex, and a later write uses both to match records
 * to subkeys. The credentials flag decides whether the password values are touched at all.
 */
#include "Config/ListenAddress.h"

#include "Config/ConfigLog.h"
#include "ConfigSettingsMessages.h"

#include "Core/VBlowfishString.h"
#include "Core/VPath.h"
#include "IO/IInternetAddress.h"

#include <memory>

namespace
{
constexpr WCHAR kBase[] = u"Listen Address";

} // namespace

ListenAddress::ListenAddress() : m_passwordProtected(false), m_certificatePassword(u"", Str::Sensitive)
{
}

ListenAddress::ListenAddress(const ListenAddress& other) = default;
ListenAddress& ListenAddress::operator=(const ListenAddress& other) = default;
ListenAddress::~ListenAddress() = default;

bool ListenAddress::Load(VProfileKey& key, bool credentials)
{
    // Both values are required, and the record is rejected without them. The credential values
    // below are optional: a missing one leaves the member as it was.
    if (!key.GetString(u"Address", m_address) || !key.GetString(u"Certificate Path", m_certificatePath))
        return false;
    if (credentials)
    {
        DWORD protectedFlag = 0;
        if (key.GetDword(u"Certificate is Password Protected", protectedFlag))
            m_passwordProtected = protectedFlag != 0;
        VUnicodeString stored;
        if (key.GetString(u"Certificate Password", stored))
            m_certificatePassword = VUnicodeString(VDecryptBlowfishString(stored), Str::Sensitive);
    }
    return true;
}

bool ListenAddress::Save(VProfileKey& key, bool credentials, IRandomSource* random) const
{
    if (!key.SetString(u"Address", m_address) || !key.SetString(u"Certificate Path", m_certificatePath))
        return false;
    if (!credentials)
        return true;
    return key.SetDword(u"Certificate is Password Protected", m_passwordProtected ? 1 : 0) &&
           SetProtectedString(key, u"Certificate Password", m_certificatePassword, random);
}

bool ListenAddress::Validate(const WCHAR* valueName, VReportMessageParams& report) const
{
    if (!m_certificatePath.IsEmpty() && !IsExistingFile(m_certificatePath))
    {
        ReportInvalidPath(report, valueName, m_certificatePath);
        return false;
    }
    IInternetAddress* address = CreateInternetAddressFromText(static_cast<const WCHAR*>(m_address));
    const bool valid = address != nullptr && address->IsValid();
    // Released before the result is used, so the valid and the invalid case share one release.
    if (address != nullptr)
        address->Release();
    if (!valid)
    {
        report.Reset(MSG_CONFIG_BAD_LISTEN_ADDRESS);
        report.AddString(valueName);
        report.AddString(m_address);
    }
    return valid;
}

bool ListenAddress::Differs(const ListenAddress& other) const
{
    return !IsSameInternetAddress(m_address, other.m_address) || !(m_certificatePath == other.m_certificatePath) ||
           m_passwordProtected != other.m_passwordProtected ||
           !(m_certificatePassword == other.m_certificatePassword);
}

FtpsListenAddress::FtpsListenAddress() : m_requiredEncryptionLevel(2)
{
}

bool FtpsListenAddress::Load(VProfileKey& key, bool credentials)
{
    if (!ListenAddress::Load(key, credentials))
        return false;
    DWORD level = 0;
    // The level wins when both values exist. Without it the older yes/no value is converted, 1 to
    // 2 and 0 to 0, and with neither the constructor's 2 stays.
    if (key.GetDword(u"Required Encryption Level", level))
        m_requiredEncryptionLevel = level;
    else if (key.GetDword(u"Require Encrypted Connections", level))
        m_requiredEncryptionLevel = level != 0 ? 2 : 0;
    return true;
}

bool FtpsListenAddress::Save(VProfileKey& key, bool credentials, IRandomSource* random) const
{
    return ListenAddress::Save(key, credentials, random) &&
           key.SetDword(u"Required Encryption Level", m_requiredEncryptionLevel);
}

bool FtpsListenAddress::Differs(const FtpsListenAddress& other) const
{
    return ListenAddress::Differs(other) || m_requiredEncryptionLevel != other.m_requiredEncryptionLevel;
}

template <class Array>
bool ProfileListenAddressData<Array>::ReadKeyValue(VProfileKey* key, const WCHAR* name, Array& value)
{
    // Returns before the list is cleared, so an absent key leaves the current value in place.
    if (key == nullptr || !key->SubkeyExists(name))
        return false;
    value.RemoveAll();
    m_nextIndex = 0;
    VProfileKey list(*key, name);
    for (const VUnicodeString& storedName : ListSubkeyArrayElements(list, kBase))
    {
        VUnicodeString subkeyName = storedName;
        const std::unique_ptr<VProfileKey> element(OpenSubkeyArrayElement(list, kBase, subkeyName, m_nextIndex));
        typename std::remove_reference_t<decltype(value.GetAt(0))> record;
        record.m_subkeyName = subkeyName;
        // A bad entry is logged and skipped, and the others still load.
        if (record.Load(*element, m_credentials != 0))
            value.Add(record);
        else
            LogConfigMessage(ConfigTopicWarning, MSG_CONFIG_BAD_LISTEN_ADDRESS_ENTRY, storedName);
    }
    return true;
}

template <class Array>
bool ProfileListenAddressData<Array>::WriteKeyValue(VProfileKey* key, const WCHAR* name, Array& value)
{
    // Without the service program beside this module nothing is stored, and that counts as success
    // even for a null key.
    if (!IsExistingFile(VJoinPath(VGetModuleDirectory(), m_serviceProgram)))
        return true;
    if (key == nullptr)
        return false;
    const VSecurityDescriptor inherited;
    VProfileKey list(*key, name, &inherited);
    // Subkeys that no longer belong to a record go first; otherwise removed addresses would come
    // back at the next read.
    DeleteSurplusSubkeys(list, kBase, &value, m_nextIndex);
    bool written = true;
    for (std::uint32_t i = 0; i < value.GetCount(); ++i)
    {
        auto& record = value.GetAt(i);
        const std::unique_ptr<VProfileKey> element(
            CreateSubkeyArrayElement(list, &inherited, record.m_subkeyName, kBase, m_nextIndex));
        // One failed record does not stop the loop: the rest are still written, and the result is
        // false.
        if (!record.Save(*element, m_credentials != 0, m_random))
        {
            LogConfigMessage(ConfigTopicError, MSG_CONFIG_LISTEN_ADDRESS_WRITE_FAILED, record.m_address, name);
            written = false;
        }
    }
    return written;
}

// The template bodies are in this source file, so an array type used elsewhere needs an
// instantiation here to link.
template class ProfileListenAddressData<HttpListenAddressArray>;
template class ProfileListenAddressData<FtpsListenAddressArray>;
