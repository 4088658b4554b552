#include "Config/RunAsCommand.h"

#include "Config/ConfigLog.h"
#include "ConfigSettingsMessages.h"

#include "Core/VBlowfishString.h"

#include <memory>

namespace
{
constexpr WCHAR kBase[] = u"Entry";
}

RunAsCommand::RunAsCommand() : m_password(u"", Str::Sensitive), m_acl(g_useRights)
{
}

bool RunAsCommand::operator==(const RunAsCommand& other) const
{
    return m_alias == other.m_alias && m_commandPath == other.m_commandPath &&
           m_commandArguments == other.m_commandArguments && m_username == other.m_username &&
           m_password == other.m_password && m_acl == other.m_acl;
}

RunAsCommandArray::RunAsCommandArray(const RunAsCommandArray& other) : ISubkeyArray()
{
    for (const RunAsCommand* command : other.m_commands)
        m_commands.push_back(new RunAsCommand(*command));
}

RunAsCommandArray& RunAsCommandArray::operator=(const RunAsCommandArray& other)
{
    if (this != &other)
    {
        RemoveAll();
        for (const RunAsCommand* command : other.m_commands)
            m_commands.push_back(new RunAsCommand(*command));
    }
    return *this;
}

RunAsCommandArray::~RunAsCommandArray()
{
    RemoveAll();
}

size_t RunAsCommandArray::Add(RunAsCommand* command)
{
    m_commands.push_back(command);
    return m_commands.size() - 1;
}

RunAsCommand* RunAsCommandArray::GetAt(size_t index) const
{
    return m_commands.at(index);
}

void RunAsCommandArray::Remove(RunAsCommand* command)
{
    for (auto it = m_commands.begin(); it != m_commands.end(); ++it)
        if (*it == command)
        {
            delete command;
            m_commands.erase(it);
            return;
        }
}

void RunAsCommandArray::RemoveAll()
{
    for (RunAsCommand* command : m_commands)
        delete command;
    m_commands.clear();
}

bool RunAsCommandArray::operator!=(const RunAsCommandArray& other) const
{
    if (m_commands.size() != other.m_commands.size())
        return true;
    for (size_t i = 0; i < m_commands.size(); ++i)
        if (!(*m_commands[i] == *other.m_commands[i]))
            return true;
    return false;
}

std::uint32_t RunAsCommandArray::GetCount() const
{
    return static_cast<std::uint32_t>(m_commands.size());
}

VUnicodeString RunAsCommandArray::GetSubkeyName(std::uint32_t index) const
{
    return m_commands.at(index)->m_subkeyName;
}

ProfileRunAsCommandsData::ProfileRunAsCommandsData() : m_credentials(1), m_random(nullptr), m_nextIndex(0)
{
}

ProfileRunAsCommandsData::ProfileRunAsCommandsData(const ProfileRunAsCommandsData& other)
    : VProfileData(other), m_credentials(other.m_credentials), m_random(other.m_random),
      m_nextIndex(other.m_nextIndex)
{
    if (m_random != nullptr)
        m_random->AddRef();
}

ProfileRunAsCommandsData::~ProfileRunAsCommandsData()
{
    if (m_random != nullptr)
        m_random->Release();
}

void ProfileRunAsCommandsData::SetRandomSource(IRandomSource* random)
{
    if (random != nullptr)
        random->AddRef();
    if (m_random != nullptr)
        m_random->Release();
    m_random = random;
}

bool ProfileRunAsCommandsData::ReadKeyValue(VProfileKey* key, const WCHAR* name, RunAsCommandArray& commands)
{
    if (key == nullptr || !key->SubkeyExists(name))
        return false;
    commands.RemoveAll();
    m_nextIndex = 0;
    VProfileKey list(*key, name);
    for (const VUnicodeString& storedName : ListSubkeyArrayElements(list, kBase))
    {
        VUnicodeString subkeyName = storedName;
        const std::unique_ptr<VProfileKey> element(OpenSubkeyArrayElement(list, kBase, subkeyName, m_nextIndex));
        auto command = std::make_unique<RunAsCommand>();
        command->m_subkeyName = subkeyName;
        VSecurityDescriptor acl(g_useRights);
        VUnicodeString password;
        bool read = element->GetString(u"Alias", command->m_alias) &&
                    element->GetString(u"Command Path", command->m_commandPath) &&
                    element->GetString(u"Command Arguments", command->m_commandArguments) &&
                    element->GetSecurity(u"ACL", acl);
        if (read && m_credentials != 0)
            read = element->GetString(u"Username", command->m_username) && element->GetString(u"Password", password);
        if (!read)
        {
            LogConfigMessage(ConfigTopicWarning, MSG_CONFIG_BAD_RUNAS_COMMAND, storedName);
            continue;
        }
        command->m_password = VUnicodeString(VDecryptBlowfishString(password), Str::Sensitive);
        command->m_acl = acl;
        commands.Add(command.release());
    }
    return true;
}

bool ProfileRunAsCommandsData::WriteKeyValue(VProfileKey* key, const WCHAR* name, RunAsCommandArray& commands)
{
    if (key == nullptr)
        return false;
    const VSecurityDescriptor inherited;
    VProfileKey list(*key, name, &inherited);
    DeleteSurplusSubkeys(list, kBase, &commands, m_nextIndex);
    bool allWritten = true;
    for (std::uint32_t i = 0; i < commands.GetCount(); ++i)
    {
        RunAsCommand* command = commands.GetAt(i);
        const std::unique_ptr<VProfileKey> element(
            CreateSubkeyArrayElement(list, &inherited, command->m_subkeyName, kBase, m_nextIndex));
        bool written = element->SetString(u"Alias", command->m_alias) &&
                       element->SetString(u"Command Path", command->m_commandPath) &&
                       element->SetString(u"Command Arguments", command->m_commandArguments) &&
                       element->SetSecurity(u"ACL", command->m_acl);
        if (written && m_credentials != 0)
            written = element->SetString(u"Username", command->m_username) &&
                      SetProtectedString(*element, u"Password", command->m_password, m_random);
        if (!written)
            allWritten = false;
    }
    return allWritten;
}

bool ProfileRunAsCommands::Validate(VReportMessageParams& report)
{
    for (std::uint32_t i = 0; i < m_value.GetCount(); ++i)
        if (!CheckAccounts(m_value.GetAt(i)->m_acl, nullptr, report))
            return false;
    return true;
}
