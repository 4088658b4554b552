#include "Config/ProfileUserDatabase.h"

#include "Config/ConfigLog.h"

ProfileUserDatabase::ProfileUserDatabase() : m_database(nullptr)
{
}

ProfileUserDatabase::ProfileUserDatabase(const ProfileUserDatabase& other)
    : VProfile2<VUnicodeString, VProfileSz>(other), IProfileDataValidator(), IUserDatabaseContainer(),
      m_database(other.m_database)
{
    if (m_database != nullptr)
        m_database->AddRef();
}

ProfileUserDatabase::~ProfileUserDatabase()
{
    if (m_database != nullptr)
        m_database->Release();
}

void ProfileUserDatabase::AdoptOnNextLoad(IUserDatabase* database)
{
    m_adoptNext = database;
}

bool ProfileUserDatabase::Load(VProfileKey* key, bool readFile)
{
    if (m_adoptNext != nullptr)
    {
        SetUserDatabase(m_adoptNext);
        m_adoptNext.Release();
        return VProfile2<VUnicodeString, VProfileSz>::Load(key);
    }
    auto* database = new UserDatabaseFile;
    SetUserDatabase(database);
    database->Release();
    const bool found = VProfile2<VUnicodeString, VProfileSz>::Load(key);
    database->SetFilename(m_value);
    if (readFile)
    {
        VReportMessageParams message;
        if (!database->Read(message) && message.GetMessageId() != 0)
            LogConfigMessage(ConfigTopicError, message);
    }
    return found;
}

void ProfileUserDatabase::SetDefault(const WCHAR* path)
{
    m_value = path;
    SetModified(true);
}

void ProfileUserDatabase::SetFilename(const WCHAR* path)
{
    m_value = path;
    if (m_database != nullptr)
    {
        m_database->SetFilename(path);
        m_database->Reload();
    }
}

bool ProfileUserDatabase::IsChanged() const
{
    return VProfile2<VUnicodeString, VProfileSz>::IsChanged() ||
           (m_database != nullptr && m_database->IsModified());
}

bool ProfileUserDatabase::Validate(VReportMessageParams& report)
{
    if (m_database == nullptr)
        return true;
    const VUnicodeString path = m_database->GetFilename();
    if (path.IsEmpty() || IsExistingFile(path))
        return true;
    ReportInvalidPath(report, GetName(), path);
    return false;
}

void ProfileUserDatabase::SetUserDatabase(IUserDatabase* database)
{
    if (database != nullptr)
        database->AddRef();
    if (m_database != nullptr)
        m_database->Release();
    m_database = database;
}

IUserDatabase* ProfileUserDatabase::GetUserDatabase() const
{
    return m_database;
}

IUserDatabase* ProfileUserDatabase::GetUserDatabaseNoAddRef() const
{
    return m_database;
}
