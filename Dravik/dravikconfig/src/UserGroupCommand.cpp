// The "user" and "group" commands: the internal user database that the settings record holds, changed in memory
// until "save" writes its file.

#include "ConfigTool.h"
#include "ConfigToolMessages.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseFile.h"
#include "IO/VReportMessageRouter.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace
{
enum OptionKey
{
    kPassword,
    kFullName,
    kDescription,
    kMember,
};

// One listing line and the name it sorts by.
struct NamedMessage
{
    std::u16string name;
    VReportMessageParams message;
};

// Sorted by UTF-16 code unit, case counting, a name before the longer names it begins.
void PrintSortedMessages(std::vector<NamedMessage>& lines)
{
    std::stable_sort(lines.begin(), lines.end(),
                     [](const NamedMessage& a, const NamedMessage& b) { return a.name < b.name; });
    for (auto& line : lines)
        RouteReportMessage(kTopicInfo, &line.message);
}

const WCHAR* OrNone(const VUnicodeString& text)
{
    return text.IsEmpty() ? u"<none>" : static_cast<const WCHAR*>(text);
}

bool Fail(VReportMessageParams& error, DWORD id, const WCHAR* insert = nullptr)
{
    error.Reset(id);
    if (insert != nullptr)
        error.AddString(insert);
    return false;
}

class UserGroupCommand
{
public:
    using Handler = bool (UserGroupCommand::*)(VReportMessageParams& error, IUserDatabase& database);

    UserGroupCommand(Handler handler, const VUnicodeString& name) : m_handler(handler), m_name(name)
    {
    }

    void SetValue(int key, const VUnicodeString& value)
    {
        m_values[key] = value;
    }
    bool HasValue(int key) const
    {
        return m_values.count(key) != 0;
    }
    VUnicodeString Value(int key) const
    {
        const auto found = m_values.find(key);
        return found == m_values.end() ? VUnicodeString() : found->second;
    }

    bool Run(VReportMessageParams& error, CorvaneConfig& config)
    {
        IUserDatabase* database = config.m_userDatabaseFile.GetUserDatabaseNoAddRef();
        return (this->*m_handler)(error, *database);
    }

    bool ListUsers(VReportMessageParams&, IUserDatabase& database)
    {
        std::vector<NamedMessage> lines;
        UserDatabaseIterator iterator;
        database.BeginEnumeration(iterator);
        UserDatabaseUser* user = nullptr;
        while (database.GetNextUser(iterator, &user))
        {
            NamedMessage line {std::u16string(user->GetName()), VReportMessageParams(MSG_TOOL_USER_LINE)};
            line.message.AddString(user->GetName());
            line.message.AddString(OrNone(user->GetDescription()));
            line.message.AddString(OrNone(user->FormatGroupList(database.GetAllUsersGroup())));
            lines.push_back(std::move(line));
        }
        PrintSortedMessages(lines);
        return true;
    }

    bool AddUser(VReportMessageParams& error, IUserDatabase& database)
    {
        auto user = std::make_unique<UserDatabaseUser>();
        if (!user->SetName(m_name, &error) || !user->SetPassword(Value(kPassword), &error) ||
            !user->SetFullName(Value(kFullName), &error))
            return false;
        if (!database.AddUser(user.get()))
            return Fail(error, MSG_TOOL_NAME_TAKEN, m_name);
        user.release();
        return true;
    }

    bool RemoveUser(VReportMessageParams& error, IUserDatabase& database)
    {
        return database.RemoveUser(m_name) || Fail(error, MSG_TOOL_NO_SUCH_USER);
    }

    bool EditUser(VReportMessageParams& error, IUserDatabase& database)
    {
        UserDatabaseUser user;
        if (!database.GetUser(m_name, user))
            return Fail(error, MSG_TOOL_NO_SUCH_USER);
        if (HasValue(kPassword) && !user.SetPassword(Value(kPassword), &error))
            return false;
        if (HasValue(kFullName) && !user.SetFullName(Value(kFullName), &error))
            return false;
        return database.UpdateUser(m_name, user, error);
    }

    bool ListGroups(VReportMessageParams& error, IUserDatabase& database)
    {
        std::vector<NamedMessage> lines;
        if (m_name.IsEmpty())
        {
            UserDatabaseIterator iterator;
            database.BeginEnumeration(iterator);
            UserDatabaseGroup* group = nullptr;
            while (database.GetNextGroup(iterator, &group, true))
            {
                NamedMessage line {std::u16string(group->GetName()), VReportMessageParams(MSG_TOOL_GROUP_LINE)};
                line.message.AddString(group->GetName());
                line.message.AddString(OrNone(group->GetDescription()));
                lines.push_back(std::move(line));
            }
        }
        else
        {
            UserDatabaseGroup group;
            if (!database.GetGroup(m_name, group))
                return Fail(error, MSG_TOOL_NO_SUCH_GROUP);
            for (size_t i = 0; i < group.GetUserCount(); ++i)
            {
                const VUnicodeString member = group.GetUserAt(i)->GetName();
                NamedMessage line {std::u16string(member), VReportMessageParams(MSG_TOOL_MEMBER_LINE)};
                line.message.AddString(member);
                lines.push_back(std::move(line));
            }
        }
        PrintSortedMessages(lines);
        return true;
    }

    bool AddGroup(VReportMessageParams& error, IUserDatabase& database)
    {
        auto group = std::make_unique<UserDatabaseGroup>();
        if (!group->SetName(m_name, &error) || !group->SetDescription(Value(kDescription), &error))
            return false;
        if (!database.AddGroup(group.get()))
            return Fail(error, MSG_TOOL_NAME_TAKEN, m_name);
        group.release();
        return true;
    }

    bool RemoveGroup(VReportMessageParams& error, IUserDatabase& database)
    {
        if (database.RemoveGroup(m_name))
            return true;
        if (database.IsAllUsersGroupName(m_name))
            return Fail(error, MSG_TOOL_GROUP_NOT_REMOVABLE, m_name);
        return Fail(error, MSG_TOOL_NO_SUCH_GROUP);
    }

    bool AddGroupMember(VReportMessageParams& error, IUserDatabase& database)
    {
        if (!CheckMembership(error, database))
            return false;
        database.AddGroupMember(m_name, Value(kMember));
        return true;
    }

    bool RemoveGroupMember(VReportMessageParams& error, IUserDatabase& database)
    {
        if (!CheckMembership(error, database))
            return false;
        database.RemoveGroupMember(m_name, Value(kMember));
        return true;
    }

private:
    bool CheckMembership(VReportMessageParams& error, IUserDatabase& database)
    {
        if (!database.GroupExists(m_name))
            return Fail(error, MSG_TOOL_NO_SUCH_GROUP);
        if (!database.UserExists(Value(kMember)))
            return Fail(error, MSG_TOOL_NO_SUCH_USER);
        return true;
    }

    Handler m_handler;
    VUnicodeString m_name;
    std::map<int, VUnicodeString> m_values;
};

using Command = std::unique_ptr<UserGroupCommand>;

// The subcommand's word counts: between least and most words (counted from the family word), else its usage.
struct Subcommand
{
    const WCHAR* word;
    size_t least;
    size_t most;
    DWORD usage;
    UserGroupCommand::Handler handler;
    int thirdKey;
    int fourthKey;
};

constexpr size_t kAny = static_cast<size_t>(-1);
constexpr int kNone = -1;

const Subcommand kUserSubcommands[] = {
    {u"list", 2, kAny, 0, &UserGroupCommand::ListUsers, kNone, kNone},
    {u"add", 4, 5, MSG_TOOL_USER_ADD_USAGE, &UserGroupCommand::AddUser, kPassword, kFullName},
    {u"remove", 3, 3, MSG_TOOL_USER_REMOVE_USAGE, &UserGroupCommand::RemoveUser, kNone, kNone},
    {u"edit", 5, 7, MSG_TOOL_USER_EDIT_USAGE, &UserGroupCommand::EditUser, kNone, kNone},
};

const Subcommand kGroupSubcommands[] = {
    {u"list", 2, 3, MSG_TOOL_GROUP_LIST_USAGE, &UserGroupCommand::ListGroups, kNone, kNone},
    {u"add", 3, 4, MSG_TOOL_GROUP_ADD_USAGE, &UserGroupCommand::AddGroup, kDescription, kNone},
    {u"remove", 3, 3, MSG_TOOL_GROUP_REMOVE_USAGE, &UserGroupCommand::RemoveGroup, kNone, kNone},
    {u"useradd", 4, 4, MSG_TOOL_GROUP_USERADD_USAGE, &UserGroupCommand::AddGroupMember, kMember, kNone},
    {u"userdel", 4, 4, MSG_TOOL_GROUP_USERDEL_USAGE, &UserGroupCommand::RemoveGroupMember, kMember, kNone},
};

// "user edit": one or two option words, each "password" or "fullname" exactly, not the same one twice.
bool ReadEditOptions(const VArray<VUnicodeString>& words, UserGroupCommand& command)
{
    if (words.GetCount() != 5 && words.GetCount() != 7)
        return false;
    for (size_t i = 3; i + 1 < words.GetCount(); i += 2)
    {
        const VUnicodeString& option = words[i];
        const int key = option == u"password" ? kPassword : option == u"fullname" ? kFullName : kNone;
        if (key == kNone || command.HasValue(key))
            return false;
        command.SetValue(key, words[i + 1]);
    }
    return true;
}

Command BuildCommand(const VArray<VUnicodeString>& words, const Subcommand& subcommand, VReportMessageParams& error)
{
    const size_t count = words.GetCount();
    if (count < subcommand.least || (subcommand.most != kAny && count > subcommand.most))
    {
        error.Reset(subcommand.usage);
        return nullptr;
    }
    const bool named = count >= 3 && subcommand.handler != &UserGroupCommand::ListUsers;
    auto command = std::make_unique<UserGroupCommand>(subcommand.handler, named ? words[2] : VUnicodeString());
    if (subcommand.handler == &UserGroupCommand::EditUser)
    {
        if (!ReadEditOptions(words, *command))
        {
            error.Reset(subcommand.usage);
            return nullptr;
        }
        return command;
    }
    if (subcommand.thirdKey != kNone && count >= 4)
        command->SetValue(subcommand.thirdKey, words[3]);
    if (subcommand.fourthKey != kNone && count >= 5)
        command->SetValue(subcommand.fourthKey, words[4]);
    return command;
}

template <size_t N>
Command BuildFamilyCommand(const VArray<VUnicodeString>& words, const Subcommand (&table)[N], VReportMessageParams& error)
{
    for (const auto& subcommand : table)
        if (words[1] == subcommand.word)
            return BuildCommand(words, subcommand, error);
    VUnicodeString text = words[0];
    text += u' ';
    text += words[1];
    Fail(error, MSG_TOOL_UNKNOWN_COMMAND, text);
    return nullptr;
}
}

bool RunUserGroupCommand(const VArray<VUnicodeString>& words)
{
    const bool user = words[0].CompareNoCase(u"user") == 0;
    if (!CheckSubcommand(words, user ? u"user" : u"group",
                         user ? u"list, add, remove, edit" : u"list, add, remove, useradd, userdel"))
        return false;
    VReportMessageParams error;
    Command command = user ? BuildFamilyCommand(words, kUserSubcommands, error)
                           : BuildFamilyCommand(words, kGroupSubcommands, error);
    if (command != nullptr && command->Run(error, *GetToolConfig()))
        return true;
    return ReportAndSetLastError(error);
}
