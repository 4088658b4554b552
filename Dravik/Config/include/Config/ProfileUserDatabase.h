#pragma once
// "User Database File": the path of the internal user database, and the database object read from it, which
// everyone who holds the settings record reaches through this setting.

#include "Config/ProfileValidatedSettings.h"
#include "Config/UserDatabaseFile.h"
#include "Core/VInterfacePtr.h"

class IUserDatabaseContainer
{
public:
    virtual ~IUserDatabaseContainer() = default;
    // Holds the database with a reference of its own and releases the one held before.
    virtual void SetUserDatabase(IUserDatabase* database) = 0;
    // The held database without a reference; null before the first load.
    virtual IUserDatabase* GetUserDatabase() const = 0;
    virtual IUserDatabase* GetUserDatabaseNoAddRef() const = 0;
};

class ProfileUserDatabase : public VProfile2<VUnicodeString, VProfileSz>,
                            public IProfileDataValidator,
                            public IUserDatabaseContainer
{
public:
    ProfileUserDatabase();
    // Shares the database object with a reference.
    ProfileUserDatabase(const ProfileUserDatabase& other);
    ~ProfileUserDatabase() override;

    // Starts from a new, empty database, reads the path and, when readFile, the file; a failed read that carries a
    // message is logged as an error, and the load goes on.
    bool Load(VProfileKey* key, bool readFile);
    // The next load holds this database (with a reference of its own) in place of a new one read from the file,
    // and loads only the path: an import resolves the accounts its settings name through the database that the
    // import leaves in force, which may not be on disk yet.
    void AdoptOnNextLoad(IUserDatabase* database);
    // The path as a value that the next save writes.
    void SetDefault(const WCHAR* path);
    // The path becomes the value, and the held database reads the file of that name again.
    void SetFilename(const WCHAR* path);
    // The path changed, or the database has changes that are not written.
    bool IsChanged() const override;
    // The database's own file name: empty, or an existing file.
    bool Validate(VReportMessageParams& report) override;

    void SetUserDatabase(IUserDatabase* database) override;
    IUserDatabase* GetUserDatabase() const override;
    IUserDatabase* GetUserDatabaseNoAddRef() const override;

private:
    IUserDatabase* m_database;
    VInterfacePtr<IUserDatabase> m_adoptNext;
};
