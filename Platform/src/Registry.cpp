// The registry on SQLite: one database per hive, keys with their security descriptors, typed values, and the
// change log that notification follows across processes.

#include "Win32/Registry.h"
#include "Win32/RegistryTransaction.h"

#include "Accounts.h"
#include "KernelObject.h"
#include "LayerSettings.h"
#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include <sqlite3.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program; ExpandEnvironmentStringsW walks it for
// its case-insensitive lookup.
extern char** environ;

namespace Platform
{
namespace
{
// The id of a hive's root row. OpenHive writes and probes the root with the literal 1 in its SQL,
// so the two must stay equal.
constexpr sqlite3_int64 kRootKey = 1;
// Changes older than this many log entries are pruned; a watcher that falls behind that far only misses
// which change woke it, never that something changed.
constexpr sqlite3_int64 kChangeLogLength = 4096;

// Spells out what the generic rights mean for a key: a caller asking for GENERIC_READ is checked
// for KEY_READ, and so on.
GENERIC_MAPPING g_keyMapping = {KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS};

using Bytes = std::vector<BYTE>;

// Upper-cases a name and turns it into UTF-8, the form in which names are compared and paths are
// stored. Software and SOFTWARE both give SOFTWARE, which is how lookups ignore case while the
// name column keeps the spelling first given. Lookups and inserts have to use this one function,
// or a key could be stored under a form that no search asks for.
std::string Fold(std::u16string_view name)
{
    std::u16string upper(name);
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    return Utf16ToUtf8(upper);
}

// --- SQLite helpers -----------------------------------------------------------------------------------------------

// The statements a hive's connection runs again and again, each prepared once: a hive answers the same few
// questions over and over (reading one setting takes six), and preparing one costs more than running it. Used
// under the hive's lock, as the connection is.
class StatementCache
{
public:
    // One prepared statement and whether a Statement is using it at the moment. Statements keep a
    // pointer to their entry, which stays valid while others are added because unordered_map does
    // not move its elements.
    struct Kept
    {
        sqlite3_stmt* stmt = nullptr;
        bool taken = false;
    };

    explicit StatementCache(sqlite3* db) : m_db(db) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The kept statement for sql, taken until Give; null when it is taken already (the same statement still runs
    // further up the stack) or cannot be prepared, and the caller prepares one of its own.
    Kept* Take(const char* sql)
    {
        if (const auto it = m_kept.find(std::string_view(sql)); it != m_kept.end())
        {
            // A nested use gets null rather than the same statement, since binding or stepping it
            // again would disturb the rows its first user is still reading.
            if (it->second.taken)
                return nullptr;
            it->second.taken = true;
            return &it->second;
        }
        sqlite3_stmt* stmt = nullptr;
        // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept for long and
        // reused.
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK || stmt == nullptr)
        {
            sqlite3_finalize(stmt);
            return nullptr;
        }
        // The key is the statement's own copy of its text, which lives as long as the statement.
        Kept& kept = m_kept[std::string_view(sqlite3_sql(stmt))];
        kept = {stmt, true};
        return &kept;
    }

    // A statement back from its user: reset, so that it holds no transaction open, and without its bindings.
    static void Give(Kept& kept)
    {
        sqlite3_reset(kept.stmt);
        // SQLite keeps bindings across a reset, so without this a large blob would stay in memory
        // until the statement is bound again.
        sqlite3_clear_bindings(kept.stmt);
        kept.taken = false;
    }

    // Before the connection closes, which it does not while a statement of it is left.
    void Clear()
    {
        for (auto& [sql, kept] : m_kept)
            sqlite3_finalize(kept.stmt);
        m_kept.clear();
    }

private:
    sqlite3* m_db;
    // The keys are views into the statements' own text, so an entry must go together with its
    // statement; Clear finalizes them all and empties the map in one go.
    std::unordered_map<std::string_view, Kept> m_kept;
};

class Hive;

// A prepared statement for the length of one scope: bind, step, read the columns, and the
// destructor gives it back to the cache or finalizes it. A failed prepare leaves m_stmt null and
// Step then reports SQLITE_ERROR, so callers need only look at what Step returns. One made from a
// Hive holds the hive's lock until it is destroyed.
class Statement
{
public:
    // A statement of its own, for a connection that is not yet a hive's.
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK)
            m_stmt = nullptr;
    }
    // The hive's kept statement (one of its own when that one is in use), run under the hive's lock.
    inline Statement(Hive& hive, const char* sql);
    ~Statement()
    {
        // A destructor's body runs before the members are destroyed, so the statement is reset and
        // back in the cache while m_hold still has the hive's lock.
        if (m_kept != nullptr)
            StatementCache::Give(*m_kept);
        else
            sqlite3_finalize(m_stmt);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return m_stmt != nullptr; }
    Statement& Bind(int index, sqlite3_int64 value)
    {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    Statement& Bind(int index, const std::string& text)
    {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so callers may bind temporaries
        // such as the result of Utf16ToUtf8.
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int index, const void* data, size_t length)
    {
        // A null pointer would bind SQL NULL, which the NOT NULL blob columns refuse. With length
        // 0 another pointer is passed, so that an empty value is stored as a blob of zero bytes.
        sqlite3_bind_blob(m_stmt, index, length != 0 ? data : "", static_cast<int>(length), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step() { return m_stmt != nullptr ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    sqlite3_int64 Int(int column) { return sqlite3_column_int64(m_stmt, column); }
    std::string Text(int column)
    {
        // The text is fetched before its byte count: the first call may convert the column, and
        // the count then fits the converted form. SQL NULL comes back as an empty string.
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
        return text != nullptr ? std::string(text, sqlite3_column_bytes(m_stmt, column)) : std::string();
    }
    Bytes Blob(int column)
    {
        // SQLite returns a null pointer for a zero-length blob as well as for NULL, and both come
        // back as an empty vector.
        const auto* data = static_cast<const BYTE*>(sqlite3_column_blob(m_stmt, column));
        return data != nullptr ? Bytes(data, data + sqlite3_column_bytes(m_stmt, column)) : Bytes();
    }

private:
    // Declared first, so that it is initialized before m_kept: the constructor for a hive looks
    // into the cache only once the lock is held. Members are destroyed in reverse order, so it is
    // also the last to go. For a statement made from a bare connection it stays empty.
    std::unique_lock<std::recursive_mutex> m_hold;
    StatementCache::Kept* m_kept = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
};

// Turns an SQLite result into a registry error. The low byte is the primary code, so extended
// codes fall in with their family: the read error 266 becomes 10 (SQLITE_IOERR) and lands in the
// default branch, as does a SQLITE_BUSY that outlasts the busy timeout.
LSTATUS FromSqlite(int code)
{
    switch (code & 0xFF)
    {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
        return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
        return ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return ERROR_REGISTRY_CORRUPT;
    default:
        return ERROR_REGISTRY_IO_FAILED;
    }
}

// --- Hives --------------------------------------------------------------------------------------------------------

class Hive
{
public:
    // The hive owns the connection from here on and closes it in its destructor. OpenHive opens
    // connections without SQLite's own mutex, so m_lock is what keeps threads apart on it. It is
    // recursive because Write and Read hold it while the statements inside them take it again.
    Hive(std::string path, sqlite3* db) : m_path(std::move(path)), m_db(db), m_statements(db) {}
    ~Hive()
    {
        m_statements.Clear();
        sqlite3_close(m_db);
    }

    const std::string& Path() const { return m_path; }
    sqlite3* Db() const { return m_db; }
    std::recursive_mutex& Lock() { return m_lock; }
    StatementCache& Statements() { return m_statements; }

    // Runs work inside one write transaction; work returns the Windows result, and anything but success rolls
    // back. Inside the thread's own transaction (BeginTransaction) the work is a savepoint of it: a failed write
    // is undone alone and the caller decides about the whole.
    template <typename Work>
    LSTATUS Write(Work work)
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // Autocommit is off while a transaction is open, and with the lock held that can only be
        // one of this thread.
        if (!sqlite3_get_autocommit(m_db))
        {
            int rc = Run("SAVEPOINT one_write");
            if (rc != SQLITE_OK)
                return FromSqlite(rc);
            const LSTATUS result = work();
            // ROLLBACK TO undoes the work but leaves the savepoint in place, so RELEASE is needed
            // on both paths. Nothing is visible to others until the outer transaction commits,
            // hence no call of Committed here.
            if (result != ERROR_SUCCESS)
                Run("ROLLBACK TO one_write");
            Run("RELEASE one_write");
            return result;
        }
        // IMMEDIATE takes the write lock at the start. A plain BEGIN would start as a reader and
        // could fail halfway with SQLITE_BUSY if another process had written in between; this way
        // the waiting is done before work runs.
        int rc = Run("BEGIN IMMEDIATE");
        if (rc != SQLITE_OK)
            return FromSqlite(rc);
        const LSTATUS result = work();
        if (result != ERROR_SUCCESS)
        {
            Run("ROLLBACK");
            return result;
        }
        rc = Run("COMMIT");
        // A commit that fails can leave the transaction open. Without the rollback the next call
        // would find autocommit off, take this for an outer transaction and only set a savepoint
        // in it.
        if (rc != SQLITE_OK)
        {
            Run("ROLLBACK");
            return FromSqlite(rc);
        }
        Committed();
        return ERROR_SUCCESS;
    }

    // A consistent view across several reads.
    template <typename Work>
    LSTATUS Read(Work work)
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        // The thread's own transaction already is one (and sees its own writes).
        if (!sqlite3_get_autocommit(m_db))
            return work();
        // A deferred BEGIN takes no lock until the first read; from then on the reads in work see
        // one state of the hive.
        int rc = Run("BEGIN");
        if (rc != SQLITE_OK)
            return FromSqlite(rc);
        const LSTATUS result = work();
        // Ends the snapshot. The callers' work only reads, so there is nothing to lose and the
        // result is not looked at.
        Run("COMMIT");
        return result;
    }

    // The calling thread's transaction over several calls: the hive stays locked for the other threads of the
    // process (and, through SQLite's write lock, for other processes) until EndTransaction on the same thread.
    LSTATUS BeginTransaction()
    {
        // Locked by hand because the lock outlives the call: EndTransaction releases it. A
        // recursive_mutex must be unlocked by the thread that locked it, so both calls have to
        // come from one thread.
        m_lock.lock();
        const int rc = Run("BEGIN IMMEDIATE");
        if (rc != SQLITE_OK)
        {
            m_lock.unlock();
            return FromSqlite(rc);
        }
        return ERROR_SUCCESS;
    }

    LSTATUS EndTransaction(bool commit)
    {
        LSTATUS result = ERROR_SUCCESS;
        if (commit)
        {
            const int rc = Run("COMMIT");
            if (rc != SQLITE_OK)
                result = FromSqlite(rc);
            else
                Committed();
        }
        // A failed commit is rolled back too, so the connection is back in autocommit before the
        // lock goes and the next user does not end up inside this transaction.
        if (!commit || result != ERROR_SUCCESS)
            Run("ROLLBACK");
        m_lock.unlock();
        return result;
    }

    // Records a change for the watchers (inside a write transaction).
    LSTATUS LogChange(const std::string& foldedPath, DWORD filter)
    {
        Statement insert(*this, "INSERT INTO changes(path, filter) VALUES(?, ?)");
        insert.Bind(1, foldedPath).Bind(2, filter);
        int rc = insert.Step();
        if (rc != SQLITE_DONE)
            return FromSqlite(rc);
        Statement prune(*this, "DELETE FROM changes WHERE seq <= ?");
        // Keeps the newest 4096 entries: after seq 5000 is inserted, those up to 904 go and 905 to
        // 5000 remain. AUTOINCREMENT does not hand out a number twice, even when rows are gone, so
        // a watch can compare entries with the last number it knew.
        prune.Bind(1, sqlite3_last_insert_rowid(m_db) - kChangeLogLength);
        return FromSqlite(prune.Step());
    }

    // The newest entry's number, or 0 for an empty log. A watch registered with it reacts only to
    // what is logged later.
    sqlite3_int64 LastChange()
    {
        std::lock_guard<std::recursive_mutex> lock(m_lock);
        Statement query(*this, "SELECT COALESCE(MAX(seq), 0) FROM changes");
        return query.Step() == SQLITE_ROW ? query.Int(0) : 0;
    }

private:
    // One statement without results (a transaction's beginning or end): SQLITE_OK or the error.
    inline int Run(const char* sql);

    // Tells the watchers of other processes once the commit can be read: the write-ahead log is written before
    // the commit shows, and a look woken by that write alone may still find the earlier state.
    void Committed()
    {
        // Done under the process's own identity, as an impersonated account may not be allowed to
        // touch the file. Setting the times raises the IN_ATTRIB event that Watcher::Report asks
        // inotify for.
        ProcessFileIdentity self;
        utimensat(AT_FDCWD, m_path.c_str(), nullptr, 0);
    }

    std::string m_path;
    sqlite3* m_db;
    std::recursive_mutex m_lock;
    StatementCache m_statements;
};

// m_hold is built first, so Take runs with the lock held. When the kept statement is in use
// further up the stack, or could not be prepared, this object prepares one of its own and
// finalizes it at the end.
Statement::Statement(Hive& hive, const char* sql) : m_hold(hive.Lock()), m_kept(hive.Statements().Take(sql))
{
    if (m_kept != nullptr)
        m_stmt = m_kept->stmt;
    else if (sqlite3_prepare_v2(hive.Db(), sql, -1, &m_stmt, nullptr) != SQLITE_OK)
        m_stmt = nullptr;
}

// A statement without rows ends with SQLITE_DONE, which is turned into SQLITE_OK so that callers
// test for one value.
int Hive::Run(const char* sql)
{
    Statement statement(*this, sql);
    const int rc = statement.Step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Key ids come from AUTOINCREMENT, so the id of a deleted key is not given to a new one: a handle
// still open on the deleted key finds no row and gets ERROR_KEY_DELETED. The folded columns serve
// comparison, name keeps the spelling for enumeration, and path is the full folded path.
// UNIQUE(key, folded) is the conflict that the upsert in RegSetValueExW relies on.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " path TEXT NOT NULL UNIQUE,"
    " security BLOB NOT NULL,"
    " written INTEGER NOT NULL,"
    " volatile INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS keys_by_parent ON keys(parent, folded);"
    "CREATE TABLE IF NOT EXISTS vals("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, folded));"
    "CREATE TABLE IF NOT EXISTS changes("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " path TEXT NOT NULL,"
    " filter INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta("
    " name TEXT PRIMARY KEY,"
    " value TEXT NOT NULL);";

// The machine's boot: volatile keys belong to the boot that made them.
std::string BootId()
{
    char buffer[64] = {};
    const int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    std::string id(buffer, got > 0 ? static_cast<size_t>(got) : 0);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

// The first opener after a restart of the machine removes the volatile keys of the earlier boot.
LSTATUS DropEarlierBoot(sqlite3* db)
{
    // Runs inside the write transaction of OpenHive, so of two processes starting together the
    // second sees the mark of the first and does not clear volatile keys made since.
    const std::string boot = BootId();
    Statement stored(db, "SELECT value FROM meta WHERE name = 'boot'");
    if (stored.Step() == SQLITE_ROW && stored.Text(0) == boot)
        return ERROR_SUCCESS;
    Statement values(db, "DELETE FROM vals WHERE key IN (SELECT id FROM keys WHERE volatile = 1)");
    Statement keys(db, "DELETE FROM keys WHERE volatile = 1");
    Statement mark(db, "INSERT OR REPLACE INTO meta(name, value) VALUES('boot', ?)");
    mark.Bind(1, boot);
    // The order of the steps matters: the values are found through the rows of their volatile
    // keys, which the second statement removes. The mark is written last, and if one step fails
    // the caller's transaction undoes them all.
    if (values.Step() != SQLITE_DONE || keys.Step() != SQLITE_DONE || mark.Step() != SQLITE_DONE)
        return ERROR_REGISTRY_IO_FAILED;
    return ERROR_SUCCESS;
}

// Counts in units of 100 nanoseconds, as a FILETIME does, so one second is 10,000,000. The
// constant moves the count from the clock's epoch to that of FILETIME, the start of 1601.
LONGLONG NowFileTime()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 + 116444736000000000LL;
}

// Packs a descriptor made of pointers into one block that can be stored in a BLOB column. The
// first call has no buffer and only reports the size needed; the second fills it. An empty result
// means that the conversion failed.
Bytes SelfRelative(PSECURITY_DESCRIPTOR absolute)
{
    DWORD length = 0;
    MakeSelfRelativeSD(absolute, nullptr, &length);
    Bytes bytes(length);
    if (!MakeSelfRelativeSD(absolute, bytes.data(), &length))
        return {};
    return bytes;
}

// The descriptor of a hive's root key: full control for SYSTEM, Administrators (and the owner of a user hive),
// read for everybody else, all inherited by the keys below.
Bytes RootSecurity(const SidBytes* userOwner)
{
    const SidBytes system = Accounts::LocalSystemSid();
    const SidBytes admins = Accounts::AdministratorsSid();
    const SidBytes users = Accounts::UsersSid();
    BYTE aclBuffer[512];
    auto* acl = reinterpret_cast<PACL>(aclBuffer);
    InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION);
    // CONTAINER_INHERIT_ACE is what makes BuildKeySecurity copy these entries to the keys made
    // below; without it a new key would start with an empty list.
    AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, SidPtr(system));
    AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, SidPtr(admins));
    // A user hive has its owner's entry where the other hives have the read entry for Users, so
    // its root grants nothing to other plain accounts.
    if (userOwner != nullptr)
        AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, SidPtr(*userOwner));
    else
        AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_READ, SidPtr(users));
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&sd, SidPtr(userOwner != nullptr ? *userOwner : admins), FALSE);
    SetSecurityDescriptorGroup(&sd, SidPtr(system), FALSE);
    SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    // The descriptor only points at aclBuffer and the SIDs above, so it has to be packed before
    // they go out of scope.
    return SelfRelative(&sd);
}

enum class HiveId
{
    Machine,
    CurrentUser,
    // The part of HKEY_LOCAL_MACHINE every account reads (and only root writes): it holds no secret.
    Public,
};

// Keys of HKEY_LOCAL_MACHINE (folded paths) that live in the public hive with everything below them: the class
// registrations behind HKEY_CLASSES_ROOT, the management namespaces, the account domain every process names
// accounts in, the directory domain the machine is a member of, and the running servers' control-pipe lists ("SOFTWARE\Felmora\<product>\ControlPipeServers").
bool IsPublicPath(const std::string& path)
{
    // True for the prefix itself and for what lies below it. The separator is checked so that
    // \SOFTWARE\CLASSES\.TXT counts and \SOFTWARE\CLASSESX does not.
    auto under = [&](std::string_view prefix) {
        return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
               (path.size() == prefix.size() || path[prefix.size()] == '\\');
    };
    if (under("\\SOFTWARE\\CLASSES") || under("\\SYSTEM\\DRAVIK\\ACCOUNTS") || under("\\SYSTEM\\DRAVIK\\WBEM") ||
        under("\\SYSTEM\\DRAVIK\\DOMAIN"))
        return true;
    // Here one name in the middle of the path is free, so a prefix test is not enough. What
    // follows the free name must be CONTROLPIPESERVERS or lie below it; the free-named key itself
    // and its other subkeys stay in the machine hive.
    constexpr std::string_view product = "\\SOFTWARE\\FELMORA\\";
    if (!under(product.substr(0, product.size() - 1)) || path.size() <= product.size())
        return false;
    const size_t slash = path.find('\\', product.size());
    if (slash == std::string::npos)
        return false;
    const std::string_view rest = std::string_view(path).substr(slash + 1);
    return rest == "CONTROLPIPESERVERS" || rest.starts_with("CONTROLPIPESERVERS\\");
}

std::string HivePath(HiveId id)
{
    switch (id)
    {
    case HiveId::Machine:
        return SystemRoot() + "/registry/machine.db";
    case HiveId::Public:
        return SystemRoot() + "/registry/public.db";
    case HiveId::CurrentUser:
        break;
    }
    // The effective user id is part of the name, so one process can have several user hives open,
    // one for each id it has run as.
    return AccountStateFolder("registry") + "/user-" + std::to_string(geteuid()) + ".db";
}

// Connections stay open for the life of the process: the watcher thread may use them until the very end.
std::mutex g_hivesLock;
auto* const g_hives = new std::map<std::string, std::shared_ptr<Hive>>;

std::shared_ptr<Hive> OpenHive(HiveId id, LSTATUS& error)
{
    // The folder can be passed by everybody, for the public hive; the other hives hold protected secrets and
    // are for their owner only.
    const std::string path = HivePath(id);
    {
        // The quick way for a hive that is already open, before any work on folders or SIDs.
        std::lock_guard<std::mutex> lock(g_hivesLock);
        if (auto it = g_hives->find(path); it != g_hives->end())
            return it->second;
    }
    const std::string folder = path.substr(0, path.rfind('/'));
    MakeParentFolders(folder);
    // The mode given to mkdir is cut down by the process's creation mask, hence the chmod. A
    // folder that was already there is only corrected by root, since another account may not own
    // it. 0711 lets others pass through the folder but not list it.
    if (mkdir(folder.c_str(), 0711) == 0 || geteuid() == 0)
        chmod(folder.c_str(), 0711);
    // A user hive's owner SID needs the public hive, so it is worked out before this hive's lock is taken.
    const SidBytes owner = id == HiveId::CurrentUser ? Accounts::UserSid(geteuid()) : SidBytes();
    std::lock_guard<std::mutex> lock(g_hivesLock);
    // Looked up again, as another thread may have opened the hive while the lock was free. Two
    // connections to one file would also mean two hive locks, and a thread's transaction would no
    // longer keep out the other threads of the process.
    if (auto it = g_hives->find(path); it != g_hives->end())
        return it->second;
    // The files are the process's own, even while the thread impersonates.
    ProcessFileIdentity self;
    // Set only around the opens, where SQLite creates the file: 022 leaves the public hive
    // readable for group and others, 077 keeps the other hives to their owner.
    std::optional<TemporaryCreationMask> mask(std::in_place, id == HiveId::Public ? 022 : 077);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // An account that may not write the file can still get a read-only connection. SQLite usually
    // hands out a connection object even when opening fails, so the first one has to be closed
    // before the variable is used again.
    if (rc != SQLITE_OK)
    {
        sqlite3_close(db);
        db = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    mask.reset();
    if (rc != SQLITE_OK)
    {
        // Read before the close, since it is kept in the connection. The system's error tells a
        // missing file from a forbidden one, which SQLite's own result need not do.
        const int err = db != nullptr ? sqlite3_system_errno(db) : 0;
        sqlite3_close(db);
        error = err == EACCES || err == EPERM ? ERROR_ACCESS_DENIED
                : err == ENOENT               ? ERROR_FILE_NOT_FOUND
                                              : FromSqlite(rc);
        return nullptr;
    }
    // Waits up to 30 seconds for another process's lock before a statement returns SQLITE_BUSY.
    sqlite3_busy_timeout(db, 30000);
    // Readers of the public hive cannot write its folder, so it keeps a rollback journal: a reader of a WAL
    // database needs its shared-memory file.
    sqlite3_exec(db,
                 id == HiveId::Public ? "PRAGMA journal_mode=DELETE;"
                                      : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
                 nullptr, nullptr, nullptr);
    auto hive = std::make_shared<Hive>(path, db);
    // SQLite can also fall back to read-only by itself when the file is write-protected, so the
    // connection is asked and not which of the two opens succeeded.
    if (!sqlite3_db_readonly(db, "main"))
    {
        const Bytes security = RootSecurity(id == HiveId::CurrentUser ? &owner : nullptr);
        // Schema, root row and boot mark are written in one transaction, so another process sees
        // either nothing of it or a complete hive. On a hive that is already set up the schema and
        // root statements change nothing.
        rc = hive->Write([&]() -> LSTATUS {
            int step = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
            if (step != SQLITE_OK)
                return FromSqlite(step);
            // IGNORE keeps an existing root with the descriptor it has; only a new hive gets the
            // default one. The statement is made from the connection and not from the hive, as it
            // runs just once and needs no place in the cache.
            Statement root(db, "INSERT OR IGNORE INTO keys(id, parent, name, folded, path, security, written) "
                               "VALUES(1, NULL, '', '', '', ?, ?)");
            root.Bind(1, security.data(), security.size()).Bind(2, NowFileTime());
            step = root.Step();
            if (step != SQLITE_DONE)
                return FromSqlite(step);
            return DropEarlierBoot(db);
        });
        if (rc != ERROR_SUCCESS)
        {
            error = rc;
            return nullptr;
        }
    }
    else
    {
        // Opening the WAL files now keeps later reads independent of the thread's identity.
        Statement probe(db, "SELECT id FROM keys WHERE id = 1");
        // A database without the schema fails here as well: the statement cannot be prepared, and
        // Step returns SQLITE_ERROR.
        if (probe.Step() != SQLITE_ROW)
        {
            error = ERROR_REGISTRY_IO_FAILED;
            return nullptr;
        }
    }
    (*g_hives)[path] = hive;
    return hive;
}

// --- Keys ---------------------------------------------------------------------------------------------------------

struct KeyRow
{
    sqlite3_int64 id = 0;
    std::string path;
    Bytes security;
    bool isVolatile = false;
};

// Returns false when the row is gone and then leaves row as it was. A key object holds an id and
// no row, so this is also how a key deleted since its opening is noticed.
bool LoadKey(Hive& hive, sqlite3_int64 id, KeyRow& row)
{
    Statement query(hive, "SELECT path, security, volatile FROM keys WHERE id = ?");
    query.Bind(1, id);
    if (query.Step() != SQLITE_ROW)
        return false;
    row.id = id;
    row.path = query.Text(0);
    row.security = query.Blob(1);
    row.isVolatile = query.Int(2) != 0;
    return true;
}

// Looks one level down, through the keys_by_parent index. The comparison is exact, so folded must
// already be in the form that Fold gives.
bool FindChild(Hive& hive, sqlite3_int64 parent, const std::string& folded, KeyRow& row)
{
    Statement query(hive, "SELECT id, path, security, volatile FROM keys WHERE parent = ? AND folded = ?");
    query.Bind(1, parent).Bind(2, folded);
    if (query.Step() != SQLITE_ROW)
        return false;
    row.id = query.Int(0);
    row.path = query.Text(1);
    row.security = query.Blob(2);
    row.isVolatile = query.Int(3) != 0;
    return true;
}

std::vector<std::u16string> SplitPath(LPCWSTR subKey)
{
    std::vector<std::u16string> parts;
    if (subKey == nullptr)
        return parts;
    std::u16string current;
    for (const WCHAR* p = subKey; *p != 0; ++p)
    {
        if (*p == u'\\')
        {
            if (!current.empty())
                parts.push_back(current);
            current.clear();
        }
        else
            current += *p;
    }
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

class RegistryKey;

// A registered change notification.
struct Watch
{
    std::shared_ptr<Hive> hive;
    std::string path;
    bool subtree;
    DWORD filter;
    // Owned by the watch, which sets and closes it when it fires or is cancelled.
    HANDLE event;
    // The log's last number at registration; only entries with a higher one count for this watch.
    sqlite3_int64 after;
    // The key whose end cancels the watch, or null for a watch tied to no key. It is compared and
    // not followed, and it holds no reference, so the key's destructor has to take the watch out:
    // a later key object could get the same address.
    const RegistryKey* key;
};

void CancelWatches(const RegistryKey* key);

class RegistryKey : public KernelObject
{
public:
    RegistryKey(std::shared_ptr<Hive> hive, sqlite3_int64 id, std::string path, ACCESS_MASK granted)
        : m_hive(std::move(hive)), m_id(id), m_path(std::move(path)), m_granted(granted)
    {
    }

    Hive& GetHive() const { return *m_hive; }
    const std::shared_ptr<Hive>& SharedHive() const { return m_hive; }
    sqlite3_int64 Id() const { return m_id; }
    const std::string& Path() const { return m_path; }
    ACCESS_MASK Granted() const { return m_granted; }

    void MarkWatched() { m_watched = true; }

protected:
    // Only a key that was watched looks at the watcher, so that closing a key never waits for its lock.
    ~RegistryKey() override
    {
        if (m_watched)
            CancelWatches(this);
    }

private:
    std::shared_ptr<Hive> m_hive;
    sqlite3_int64 m_id;
    std::string m_path;
    // What the access check granted when the key was opened. Prepare tests this and not the
    // descriptor, so a later change of the key's security leaves open keys as they are.
    ACCESS_MASK m_granted;
    std::atomic<bool> m_watched {false};
};

LSTATUS CheckKeyAccess(const Bytes& security, REGSAM desired, ACCESS_MASK& granted);

bool IsPredefined(HKEY key)
{
    // The predefined keys are fixed numbers and not handles to key objects, so they are told apart
    // by their range, 0x80000000 to 0x80000003.
    const auto value = reinterpret_cast<ULONG_PTR>(key);
    return value >= 0x80000000u && value <= 0x80000003u;
}

// The root of a hive (or, for HKEY_CLASSES_ROOT, the public hive's SOFTWARE\Classes), open with the most its
// descriptor grants the caller, as Windows opens a predefined key.
LSTATUS OpenHiveRoot(HiveId id, bool classes, RegistryKey*& key)
{
    LSTATUS error = ERROR_SUCCESS;
    auto hive = OpenHive(id, error);
    if (!hive)
        return error;
    KeyRow row;
    {
        // Held across all the lookups, so that no other thread of the process changes the hive
        // between them. Each Statement inside takes it again.
        std::lock_guard<std::recursive_mutex> lock(hive->Lock());
        if (!LoadKey(*hive, kRootKey, row))
            return ERROR_REGISTRY_CORRUPT;
        // For HKEY_CLASSES_ROOT the root's row is replaced by the one two levels down.
        // ERROR_FILE_NOT_FOUND tells OpenPredefined that the key has yet to be made.
        KeyRow software;
        if (classes && (!FindChild(*hive, kRootKey, "SOFTWARE", software) || !FindChild(*hive, software.id, "CLASSES", row)))
            return ERROR_FILE_NOT_FOUND;
    }
    ACCESS_MASK granted = 0;
    // A caller who is denied still gets the key object, with no rights at all. Opening a subkey
    // asks for no rights on the root, so the subkey's own descriptor can still let the caller in.
    if (CheckKeyAccess(row.security, MAXIMUM_ALLOWED, granted) != ERROR_SUCCESS)
        granted = 0;
    key = new RegistryKey(hive, row.id, row.path, granted);
    return ERROR_SUCCESS;
}

LSTATUS OpenOrCreate(HKEY parentKey, LPCWSTR subKey, REGSAM desired, DWORD options,
                     const SECURITY_ATTRIBUTES* attributes, bool create, PHKEY result, LPDWORD disposition);
std::string ChildPath(const std::string& parentPath, const std::string& folded);

// A key reached through a handle or a predefined key, with the caller's granted access.
class KeyRef
{
public:
    explicit KeyRef(HKEY key)
    {
        // Either way m_key is a reference that this object owns and the destructor releases:
        // OpenHiveRoot makes a new key object, and FromHandleAs hands one out for the handle. The
        // key therefore stays alive for the whole call, even if another thread closes the handle
        // meanwhile.
        if (IsPredefined(key))
            m_status = OpenPredefined(key);
        else
        {
            m_key = KernelObject::FromHandleAs<RegistryKey>(reinterpret_cast<HANDLE>(key));
            m_status = m_key != nullptr ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
        }
    }
    ~KeyRef()
    {
        if (m_key != nullptr)
            m_key->Release();
    }
    KeyRef(const KeyRef&) = delete;
    KeyRef& operator=(const KeyRef&) = delete;

    LSTATUS Status() const { return m_status; }
    RegistryKey* operator->() const { return m_key; }
    RegistryKey* Get() const { return m_key; }

    // A subkey path that leads from a machine-hive key into the public part of HKEY_LOCAL_MACHINE is followed
    // from the public hive's root instead: parts then name the whole path from there.
    LSTATUS FollowIntoPublic(std::vector<std::u16string>& parts)
    {
        // An account that may not open the machine hive still reaches its public keys from HKEY_LOCAL_MACHINE.
        if (m_status != ERROR_SUCCESS && !m_machineRootFailed)
            return m_status;
        // Only the machine hive has paths that live elsewhere; a key of the user's or the public
        // hive is left alone.
        if (m_key != nullptr && m_key->GetHive().Path() != HivePath(HiveId::Machine))
            return ERROR_SUCCESS;
        const std::string base = m_key != nullptr ? m_key->Path() : std::string();
        // Builds the folded path as if the parts lay in the machine hive, to ask IsPublicPath
        // where they belong. Without a key the base is the root's empty path.
        std::string path = base;
        for (const std::u16string& part : parts)
            path = ChildPath(path, Fold(part));
        // For a path that is not public the earlier status stands: success with an open key, or
        // the error that kept the machine hive closed.
        if (!IsPublicPath(path))
            return m_status;
        std::vector<std::u16string> whole;
        // Cuts the key's own path back into parts, starting after its leading separator. A key at
        // \SOFTWARE with the part Classes becomes SOFTWARE and Classes, to be walked from the
        // public hive's root; an empty base adds nothing.
        for (size_t start = 1; start < base.size();)
        {
            size_t end = base.find('\\', start);
            if (end == std::string::npos)
                end = base.size();
            whole.push_back(Utf8ToUtf16(base.substr(start, end - start)));
            start = end + 1;
        }
        whole.insert(whole.end(), parts.begin(), parts.end());
        RegistryKey* root = nullptr;
        // On failure the key and its status stay as they were, which is why callers test the
        // return value first and Status only afterwards.
        if (LSTATUS status = OpenHiveRoot(HiveId::Public, false, root); status != ERROR_SUCCESS)
            return status;
        if (m_key != nullptr)
            m_key->Release();
        m_key = root;
        m_status = ERROR_SUCCESS;
        parts = std::move(whole);
        return ERROR_SUCCESS;
    }

private:
    LSTATUS OpenPredefined(HKEY key)
    {
        const auto value = reinterpret_cast<ULONG_PTR>(key);
        // HKEY_USERS, for which there is no hive here.
        if (value == 0x80000003u)
            return ERROR_FILE_NOT_FOUND;
        if (value == 0x80000002u)
        {
            const LSTATUS status = OpenHiveRoot(HiveId::Machine, false, m_key);
            // Remembered so that FollowIntoPublic can tell a machine hive that would not open,
            // which does not matter for a public path, from a handle that was invalid in the first
            // place.
            m_machineRootFailed = status != ERROR_SUCCESS;
            return status;
        }
        // What is left here is 0x80000001, HKEY_CURRENT_USER; 0x80000000, HKEY_CLASSES_ROOT, goes
        // on below.
        if (value != 0x80000000u)
            return OpenHiveRoot(HiveId::CurrentUser, false, m_key);
        LSTATUS status = OpenHiveRoot(HiveId::Public, true, m_key);
        if (status == ERROR_FILE_NOT_FOUND)
        {
            // The classes key is made on first use by whoever may write the public hive.
            HKEY made = nullptr;
            // The path starts at HKEY_LOCAL_MACHINE, from where FollowIntoPublic leads it to the
            // public hive, so this does not come back to the branch it is called from. The handle
            // serves only to create the key; the second try then opens it as a root.
            if (OpenOrCreate(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes", KEY_READ, 0, nullptr, true, &made, nullptr) !=
                ERROR_SUCCESS)
                return ERROR_FILE_NOT_FOUND;
            RegCloseKey(made);
            status = OpenHiveRoot(HiveId::Public, true, m_key);
        }
        return status;
    }

    RegistryKey* m_key = nullptr;
    LSTATUS m_status;
    bool m_machineRootFailed = false;
};

// The access check of a key's descriptor against the caller's token.
LSTATUS CheckKeyAccess(const Bytes& security, REGSAM desired, ACCESS_MASK& granted)
{
    Token* token = CallerToken();
    DWORD error = ERROR_SUCCESS;
    Bytes copy = security;
    // The two WOW64 flags choose a view of the registry and are no access rights. Left in, they
    // would be asked of the descriptor as if they were.
    DWORD wanted = desired & ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
    MapGenericMask(&wanted, &g_keyMapping);
    const bool allowed = CheckAccess(copy.data(), *token, wanted, g_keyMapping, granted, error);
    token->Release();
    return allowed ? ERROR_SUCCESS : error;
}

// The descriptor of a new key: the one given, completed with owner and group from the token and, when it has
// no DACL, the parent's inheritable entries; with none given, the inherited entries alone.
Bytes BuildKeySecurity(const Bytes& parentSecurity, const SECURITY_ATTRIBUTES* attributes, const SidBytes& owner,
                       const SidBytes& group)
{
    Bytes parent = parentSecurity;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL parentDacl = nullptr;
    GetSecurityDescriptorDacl(parent.data(), &present, &parentDacl, &defaulted);
    // Room for a header and for as much as the whole parent list takes, so the entries that are
    // passed on fit however many they are.
    Bytes inherited(sizeof(ACL) + (parentDacl != nullptr ? parentDacl->AclSize : 0));
    auto* acl = reinterpret_cast<PACL>(inherited.data());
    InitializeAcl(acl, static_cast<DWORD>(inherited.size()), ACL_REVISION);
    for (DWORD i = 0; parentDacl != nullptr && i < parentDacl->AceCount; ++i)
    {
        void* entry = nullptr;
        GetAce(parentDacl, i, &entry);
        auto* header = static_cast<ACE_HEADER*>(entry);
        // An entry without CONTAINER_INHERIT_ACE applies to the parent alone.
        if ((header->AceFlags & CONTAINER_INHERIT_ACE) == 0)
            continue;
        Bytes ace(static_cast<BYTE*>(entry), static_cast<BYTE*>(entry) + header->AceSize);
        // INHERIT_ONLY goes, because the entry now applies to the new key itself. Flags of 0x0A
        // (container inherit, inherit only) become 0x02 and are stored as 0x12 with INHERITED_ACE.
        // Flags of 0x06 (container inherit, no propagate) become 0 and are stored as 0x10, so the
        // entry reaches this key and goes no further down.
        BYTE flags = header->AceFlags & static_cast<BYTE>(~INHERIT_ONLY_ACE);
        if ((flags & NO_PROPAGATE_INHERIT_ACE) != 0)
            flags = 0;
        // The second byte of an ACE's header holds its flags; it follows the type.
        ace[1] = static_cast<BYTE>(flags | INHERITED_ACE);
        // MAXDWORD appends, so the entries keep the parent's order, which has a meaning in an
        // access list.
        AddAce(acl, ACL_REVISION, MAXDWORD, ace.data(), static_cast<DWORD>(ace.size()));
    }

    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    PSID givenOwner = nullptr;
    PSID givenGroup = nullptr;
    PACL givenDacl = nullptr;
    BOOL givenPresent = FALSE;
    PSECURITY_DESCRIPTOR given = attributes != nullptr ? attributes->lpSecurityDescriptor : nullptr;
    // A descriptor that is not valid is treated like none at all, and the new key gets the
    // defaults.
    if (given != nullptr && IsValidSecurityDescriptor(given))
    {
        GetSecurityDescriptorOwner(given, &givenOwner, &defaulted);
        GetSecurityDescriptorGroup(given, &givenGroup, &defaulted);
        GetSecurityDescriptorDacl(given, &givenPresent, &givenDacl, &defaulted);
        SECURITY_DESCRIPTOR_CONTROL control;
        DWORD revision;
        GetSecurityDescriptorControl(given, &control, &revision);
        // Carries over only the one control flag by which the caller closes the DACL to inherited
        // entries.
        SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, control & SE_DACL_PROTECTED);
    }
    SetSecurityDescriptorOwner(&sd, givenOwner != nullptr ? givenOwner : SidPtr(owner), FALSE);
    SetSecurityDescriptorGroup(&sd, givenGroup != nullptr ? givenGroup : SidPtr(group), FALSE);
    if (givenPresent)
        SetSecurityDescriptorDacl(&sd, TRUE, givenDacl, FALSE);
    else
        SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    // sd only points at the given descriptor, the inherited list and the SIDs; packing it copies
    // them while they are all still there.
    return SelfRelative(&sd);
}

Bytes NewKeySecurity(const Bytes& parentSecurity, const SECURITY_ATTRIBUTES* attributes)
{
    // A key made by an administrator belongs to the Administrators group and not to the single
    // account. The SIDs are copied out before the token is released.
    Token* token = CallerToken();
    const SidBytes owner = token->IsAdministrator() ? Accounts::AdministratorsSid() : token->UserSid();
    const SidBytes group = token->PrimaryGroupSid();
    token->Release();
    return BuildKeySecurity(parentSecurity, attributes, owner, group);
}

// The root's path is empty, so its child SOFTWARE gets \SOFTWARE: every path but the root's starts
// with a separator. IsPublicPath and Matches count on that form.
std::string ChildPath(const std::string& parentPath, const std::string& folded)
{
    return parentPath + "\\" + folded;
}

// The shared body of opening and creating: find the starting key, switch to the public hive if the
// path leads there, walk down inside one transaction, then check the caller's rights on the key
// reached. An open walks under Read and a creation under Write, so no other process can make the
// same key between the search and the insert.
LSTATUS OpenOrCreate(HKEY parentKey, LPCWSTR subKey, REGSAM desired, DWORD options,
                     const SECURITY_ATTRIBUTES* attributes, bool create, PHKEY result, LPDWORD disposition)
{
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    KeyRef parent(parentKey);
    std::vector<std::u16string> parts = SplitPath(subKey);
    // When only the public hive failed to open, Status is still success, so that case is reported
    // as ERROR_FILE_NOT_FOUND.
    if (parent.FollowIntoPublic(parts) != ERROR_SUCCESS)
        return parent.Status() != ERROR_SUCCESS ? parent.Status() : ERROR_FILE_NOT_FOUND;
    Hive& hive = parent->GetHive();
    // The limit of 255 characters holds for each part and not for the path as a whole.
    for (const std::u16string& part : parts)
        if (part.size() > 255)
            return ERROR_INVALID_PARAMETER;
    // The token and its SIDs are made before the transaction: building them may read the machine hive.
    Token* token = CallerToken();
    token->Release();

    const bool publicHive = hive.Path() == HivePath(HiveId::Public);
    KeyRow row;
    DWORD created = REG_OPENED_EXISTING_KEY;
    auto walk = [&]() -> LSTATUS {
        // row starts at the key behind the handle and moves down with each part that is found. No
        // rights are asked of the keys passed on the way.
        if (!LoadKey(hive, parent->Id(), row))
            return ERROR_KEY_DELETED;
        size_t i = 0;
        for (; i < parts.size(); ++i)
        {
            KeyRow child;
            if (!FindChild(hive, row.id, Fold(parts[i]), child))
                break;
            row = child;
        }
        // An empty path ends here too: it opens the parent key a second time, perhaps with other
        // rights.
        if (i == parts.size())
            return ERROR_SUCCESS;
        if (!create)
            return ERROR_FILE_NOT_FOUND;
        ACCESS_MASK granted = 0;
        // Creating below a key needs KEY_CREATE_SUB_KEY on the deepest existing key (or on the handle itself).
        const LSTATUS allowed = row.id == parent->Id()
                                    ? ((parent->Granted() & KEY_CREATE_SUB_KEY) != 0 ? ERROR_SUCCESS : ERROR_ACCESS_DENIED)
                                    : CheckKeyAccess(row.security, KEY_CREATE_SUB_KEY, granted);
        if (allowed != ERROR_SUCCESS)
            return allowed;
        const bool makeVolatile = (options & REG_OPTION_VOLATILE) != 0;
        // Nothing lasting may hang below a volatile key, since the clean-up after the next boot
        // would remove the parent and leave the child behind.
        if (row.isVolatile && !makeVolatile)
            return ERROR_CHILD_MUST_BE_VOLATILE;
        const LONGLONG now = NowFileTime();
        // Creates what the search did not find. For A\B\C with only A present, i is 1 here: B goes
        // in below A and C below B, each inheriting from the key just above it, and the loop logs
        // a name change for A and then one for A\B. If one insert fails, the transaction takes
        // back the earlier ones.
        for (; i < parts.size(); ++i)
        {
            const std::string folded = Fold(parts[i]);
            KeyRow child;
            child.path = ChildPath(row.path, folded);
            child.security = NewKeySecurity(row.security, attributes);
            // The keys on the way to a public key are shared by every public area: they outlive any boot.
            child.isVolatile = makeVolatile && (!publicHive || IsPublicPath(child.path));
            Statement insert(hive, "INSERT INTO keys(parent, name, folded, path, security, written, volatile) "
                                        "VALUES(?, ?, ?, ?, ?, ?, ?)");
            insert.Bind(1, row.id).Bind(2, Utf16ToUtf8(parts[i])).Bind(3, folded).Bind(4, child.path);
            insert.Bind(5, child.security.data(), child.security.size()).Bind(6, now).Bind(7, child.isVolatile ? 1 : 0);
            const int rc = insert.Step();
            if (rc != SQLITE_DONE)
                return FromSqlite(rc);
            // Must be read before LogChange, whose own insert would replace the number.
            child.id = sqlite3_last_insert_rowid(hive.Db());
            LSTATUS logged = hive.LogChange(row.path, REG_NOTIFY_CHANGE_NAME);
            if (logged != ERROR_SUCCESS)
                return logged;
            row = child;
        }
        created = REG_CREATED_NEW_KEY;
        return ERROR_SUCCESS;
    };
    const LSTATUS status = create ? hive.Write(walk) : hive.Read(walk);
    if (status != ERROR_SUCCESS)
        return status;
    ACCESS_MASK granted = 0;
    // Opened and newly made keys take the same check, against the descriptor that the walk left in
    // row. The rights it grants are kept in the new key object and are what later calls on the
    // handle go by.
    const LSTATUS allowed = CheckKeyAccess(row.security, desired, granted);
    if (allowed != ERROR_SUCCESS)
        return allowed;
    *result = reinterpret_cast<HKEY>(
        KernelObject::MakeHandle(new RegistryKey(parent->SharedHive(), row.id, row.path, granted)));
    if (disposition != nullptr)
        *disposition = created;
    return ERROR_SUCCESS;
}

// Checks the handle, its right and that its key still exists; the key's row is loaded for the caller.
LSTATUS Prepare(const KeyRef& key, ACCESS_MASK right)
{
    if (key.Status() != ERROR_SUCCESS)
        return key.Status();
    // All the bits asked for must have been granted. Whether the key still exists is left to the
    // caller, which finds out inside the transaction that uses it.
    if ((key->Granted() & right) != right)
        return ERROR_ACCESS_DENIED;
    return ERROR_SUCCESS;
}

// Asked at the start of a transaction, so that a key deleted through another handle gives
// ERROR_KEY_DELETED and does not look like a key without values or subkeys.
bool KeyExists(Hive& hive, sqlite3_int64 id)
{
    Statement query(hive, "SELECT 1 FROM keys WHERE id = ?");
    query.Bind(1, id);
    return query.Step() == SQLITE_ROW;
}

// A null name and an empty one both lead to the key's default value, which is stored under the
// empty name.
std::string ValueName(LPCWSTR name)
{
    return name != nullptr ? Fold(name) : std::string();
}

// Follows the registry's convention for sizes: without a buffer only the size is reported, with
// success; a buffer that is too short gets ERROR_MORE_DATA and the size needed. For 10 bytes of
// data and a buffer of 4, *length becomes 10 and nothing is copied.
LSTATUS CopyData(const Bytes& data, LPBYTE buffer, LPDWORD length)
{
    if (buffer == nullptr)
    {
        if (length != nullptr)
            *length = static_cast<DWORD>(data.size());
        return ERROR_SUCCESS;
    }
    if (length == nullptr)
        return ERROR_INVALID_PARAMETER;
    const DWORD have = *length;
    *length = static_cast<DWORD>(data.size());
    if (have < data.size())
        return ERROR_MORE_DATA;
    if (!data.empty())
        std::memcpy(buffer, data.data(), data.size());
    return ERROR_SUCCESS;
}

// Copies a name into a caller buffer of *length characters (terminator included); ERROR_MORE_DATA when short.
LSTATUS CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD length)
{
    if (buffer == nullptr || length == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The terminator has to fit as well: a name of 5 characters needs *length to be at least 6 and
    // gets 5 back. When the buffer is too short, *length stays as it was.
    if (*length <= name.size())
        return ERROR_MORE_DATA;
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Splits the 64-bit count into its two halves. A null time means that the caller does not want it.
void ToFileTime(LONGLONG value, PFILETIME time)
{
    if (time != nullptr)
    {
        time->dwLowDateTime = static_cast<DWORD>(value);
        time->dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(value) >> 32);
    }
}

// --- Change notification ------------------------------------------------------------------------------------------

class Watcher
{
public:
    // The watcher signals the events of registered watches. A write, here or in another process,
    // only wakes its thread; what changed is read from the changes table, so both kinds of write
    // are handled alike. It is made at first use and never destroyed, because its detached thread
    // runs until the process ends.
    static Watcher& Instance()
    {
        static Watcher* const watcher = new Watcher;
        return *watcher;
    }

    void Add(Watch watch)
    {
        // Report and Check take a hive's lock while they hold this one, so the order of the two
        // locks is watcher first, then hive.
        std::lock_guard<std::mutex> lock(m_lock);
        // Worked out once for each hive file and then remembered, also for watches added later.
        if (!m_reported.contains(watch.hive->Path()))
            m_reported[watch.hive->Path()] = Report(*watch.hive);
        m_watches.push_back(std::move(watch));
        // Makes the thread look at once, so a change logged between the caller's LastChange and
        // this point is found now and not only at the next write.
        Wake();
    }

    void Cancel(const RegistryKey* key)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_watches.begin(); it != m_watches.end();)
            if (it->key == key)
            {
                // The end of a watched key signals its event, as on Windows, so that a waiter is
                // not left hanging. The handle is the watch's own, so it is closed here.
                SetEvent(it->event);
                CloseHandle(it->event);
                it = m_watches.erase(it);
            }
            else
                ++it;
    }

    // A write of this process: looked at without waiting for the file system's report.
    void Wake()
    {
        if (m_wake >= 0)
        {
            // An eventfd adds up what is written to it, so several writes before the thread gets
            // to run make a single look. No lock is taken, and writers do not wait for the
            // watcher.
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = write(m_wake, &one, sizeof one);
        }
    }

private:
    Watcher()
    {
        m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        // Started last, when both descriptors are set, because the thread uses them without a
        // lock. A descriptor that could not be made is -1, which poll skips.
        std::thread([this] { Run(); }).detach();
    }

    // Whether inotify reports every write of the hive, so that its watches need no period: the folder is watched,
    // or, where this process may not watch the folder, the file itself when every commit writes it (a rollback
    // journal); and the file system is not shared with other machines, whose writes this kernel never sees.
    bool Report(Hive& hive)
    {
        const std::string& path = hive.Path();
        struct statfs volume;
        if (m_inotify < 0 || statfs(path.c_str(), &volume) != 0)
            return false;
        switch (static_cast<unsigned long>(volume.f_type))
        {
        case NFS_SUPER_MAGIC:
        case SMB_SUPER_MAGIC:
        case CIFS_SUPER_MAGIC:
        case SMB2_SUPER_MAGIC:
            return false;
        default:
            break;
        }
        // IN_ATTRIB is among the events because Committed changes the file's times once a commit
        // can be read. A watch on the folder covers the journal and log files beside the database
        // as well.
        constexpr uint32_t kWrites = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO;
        if (inotify_add_watch(m_inotify, path.substr(0, path.rfind('/')).c_str(), kWrites) >= 0)
            return true;
        std::lock_guard<std::recursive_mutex> hiveLock(hive.Lock());
        Statement mode(hive, "PRAGMA journal_mode");
        return mode.Step() == SQLITE_ROW && mode.Text(0) != "wal" &&
               inotify_add_watch(m_inotify, path.c_str(), kWrites) >= 0;
    }

    void Run()
    {
        for (;;)
        {
            pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
            bool periodic = false;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                // One hive whose writes inotify does not report is enough to make the thread look
                // once a second.
                for (const Watch& watch : m_watches)
                    periodic = periodic || !m_reported[watch.hive->Path()];
            }
            // Without a watch, or with watches inotify reports, the thread sleeps until something happens.
            poll(fds, 2, periodic ? 1000 : -1);
            char buffer[4096];
            // What the events say does not matter, only that there were some. Both descriptors are
            // emptied before Check and not after it: a write that comes during the look makes them
            // readable again, and the next poll returns at once.
            while (m_inotify >= 0 && read(m_inotify, buffer, sizeof buffer) > 0)
            {
            }
            uint64_t count;
            while (m_wake >= 0 && read(m_wake, &count, sizeof count) > 0)
            {
            }
            Check();
        }
    }

    // A change matches when it is of a kind the watch asked for and happened at its key or, with
    // subtree, below it. The separator test keeps a watch on \A\B from taking a change at \A\BC
    // for its own.
    static bool Matches(const Watch& watch, const std::string& path, DWORD filter)
    {
        if ((watch.filter & filter) == 0)
            return false;
        if (path == watch.path)
            return true;
        return watch.subtree && path.size() > watch.path.size() && path.compare(0, watch.path.size(), watch.path) == 0 &&
               path[watch.path.size()] == '\\';
    }

    void Check()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::map<Hive*, std::vector<std::tuple<sqlite3_int64, std::string, DWORD>>> changes;
        // Collects one list of changes per hive for all its watches. The query starts from the
        // smallest number any of them holds, so the list reaches back far enough for each one.
        // With watches registered at 10 and 15 it brings entries from 11 on, and the loop below
        // keeps 11 to 15 from the second watch.
        for (const Watch& watch : m_watches)
        {
            auto& list = changes[watch.hive.get()];
            if (!list.empty())
                continue;
            std::lock_guard<std::recursive_mutex> hiveLock(watch.hive->Lock());
            Statement query(*watch.hive, "SELECT seq, path, filter FROM changes WHERE seq > ? ORDER BY seq");
            sqlite3_int64 oldest = watch.after;
            for (const Watch& other : m_watches)
                if (other.hive == watch.hive && other.after < oldest)
                    oldest = other.after;
            query.Bind(1, oldest);
            while (query.Step() == SQLITE_ROW)
                list.emplace_back(query.Int(0), query.Text(1), static_cast<DWORD>(query.Int(2)));
        }
        for (auto it = m_watches.begin(); it != m_watches.end();)
        {
            bool fired = false;
            for (const auto& [seq, path, filter] : changes[it->hive.get()])
                if (seq > it->after && Matches(*it, path, filter))
                {
                    fired = true;
                    break;
                }
            if (fired)
            {
                // A watch fires once and is then gone; whoever wants to hear of further changes
                // registers again.
                SetEvent(it->event);
                CloseHandle(it->event);
                it = m_watches.erase(it);
            }
            else
                ++it;
        }
    }

    std::mutex m_lock;
    std::list<Watch> m_watches;
    // Per hive file: whether inotify reports its writes.
    std::map<std::string, bool> m_reported;
    int m_inotify = -1;
    int m_wake = -1;
};

void CancelWatches(const RegistryKey* key)
{
    Watcher::Instance().Cancel(key);
}

// Counts successful write calls, whether or not they changed anything: RegCreateKeyExW on a key
// that already exists counts too.
std::atomic<uint64_t> g_writes {0};

// Ends a write: the watchers of this process look at once.
LSTATUS Written(LSTATUS status)
{
    // Inside a thread's own transaction nothing is committed yet at this point, so
    // EndRegistryTransaction comes through here once more after the commit.
    if (status == ERROR_SUCCESS)
    {
        ++g_writes;
        Watcher::Instance().Wake();
    }
    return status;
}
}

namespace
{
// Finds a string setting in one hive, or has make produce it and stores the result if asked to. It
// works on the rows directly, without key handles or a check of the caller's rights. If the hive
// cannot be opened or written, the caller still gets the made value, only it is not kept.
std::u16string GetLayerSettingIn(HiveId id, std::u16string_view keyPath, std::u16string_view valueName,
                                 const std::function<std::u16string()>& make, bool store)
{
    LSTATUS error = ERROR_SUCCESS;
    std::shared_ptr<Hive> hive = OpenHive(id, error);
    if (!hive)
        return make();
    const std::u16string path(keyPath);
    const std::vector<std::u16string> parts = SplitPath(path.c_str());
    const std::string folded = Fold(valueName);
    std::u16string value;
    // Used twice, first under Read and then under Write. It walks from the root to the key and
    // takes the value only if it is a REG_SZ; value is set only when it returns true.
    auto find = [&](sqlite3_int64& keyId) {
        KeyRow row;
        LoadKey(*hive, kRootKey, row);
        for (const std::u16string& part : parts)
        {
            KeyRow child;
            if (!FindChild(*hive, row.id, Fold(part), child))
                return false;
            row = child;
        }
        keyId = row.id;
        Statement query(*hive, "SELECT data FROM vals WHERE key = ? AND folded = ? AND type = ?");
        query.Bind(1, row.id).Bind(2, folded).Bind(3, REG_SZ);
        if (query.Step() != SQLITE_ROW)
            return false;
        const Bytes data = query.Blob(0);
        value.assign(reinterpret_cast<const WCHAR*>(data.data()), data.size() / sizeof(WCHAR));
        // The data is stored with its terminator, and going through c_str cuts the string at the
        // first one. The text abc is stored as 4 characters, 8 bytes, and comes back with a length
        // of 3.
        value = value.c_str();
        return true;
    };
    sqlite3_int64 keyId = 0;
    bool found = false;
    hive->Read([&] {
        found = find(keyId);
        return ERROR_SUCCESS;
    });
    if (found)
        return value;
    // Called outside any transaction of this function, since make can be slow or open another
    // hive, as it does for GetOrCreateLayerSetting.
    const std::u16string made = make();
    if (!store || sqlite3_db_readonly(hive->Db(), "main"))
        return made;
    // The layer's keys are readable by administrators and SYSTEM only.
    const SidBytes system = Accounts::LocalSystemSid();
    const SidBytes admins = MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    BYTE aclBuffer[128];
    auto* acl = reinterpret_cast<PACL>(aclBuffer);
    InitializeAcl(acl, sizeof aclBuffer, ACL_REVISION);
    AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, SidPtr(system));
    AddAccessAllowedAceEx(acl, ACL_REVISION, CONTAINER_INHERIT_ACE, KEY_ALL_ACCESS, SidPtr(admins));
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorOwner(&sd, SidPtr(admins), FALSE);
    SetSecurityDescriptorGroup(&sd, SidPtr(system), FALSE);
    SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE);
    // Marks the list as closed to inherited entries, so the read entry for Users further up is not
    // meant to reach this key.
    SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    const Bytes security = SelfRelative(&sd);
    const LSTATUS status = hive->Write([&]() -> LSTATUS {
        // Another thread or process may have stored the setting since the first look. The search
        // is repeated under the write lock, and a value found now wins over the one made here, so
        // that all of them end up with the same one.
        if (find(keyId))
            return ERROR_SUCCESS;
        KeyRow row;
        LoadKey(*hive, kRootKey, row);
        for (size_t i = 0; i < parts.size(); ++i)
        {
            const std::u16string& part = parts[i];
            KeyRow child;
            // Only missing keys are made. One that exists keeps the descriptor it has, the
            // setting's own key included.
            if (!FindChild(*hive, row.id, Fold(part), child))
            {
                child.path = ChildPath(row.path, Fold(part));
                // Keys on the way inherit as usual; the setting's own key is for administrators and SYSTEM only.
                child.security = i + 1 == parts.size() ? security : BuildKeySecurity(row.security, nullptr, admins, system);
                Statement insert(*hive, "INSERT INTO keys(parent, name, folded, path, security, written) "
                                             "VALUES(?, ?, ?, ?, ?, ?)");
                insert.Bind(1, row.id).Bind(2, Utf16ToUtf8(part)).Bind(3, Fold(part)).Bind(4, child.path);
                insert.Bind(5, child.security.data(), child.security.size()).Bind(6, NowFileTime());
                if (insert.Step() != SQLITE_DONE)
                    return ERROR_REGISTRY_IO_FAILED;
                child.id = sqlite3_last_insert_rowid(hive->Db());
            }
            row = child;
        }
        // REPLACE also displaces a value of the same name with another type, which the search
        // passed over.
        Statement insert(*hive, "INSERT OR REPLACE INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?)");
        insert.Bind(1, row.id).Bind(2, Utf16ToUtf8(valueName)).Bind(3, folded).Bind(4, REG_SZ);
        insert.Bind(5, made.c_str(), (made.size() + 1) * sizeof(WCHAR));
        if (insert.Step() != SQLITE_DONE)
            return ERROR_REGISTRY_IO_FAILED;
        value = made;
        return ERROR_SUCCESS;
    });
    return status == ERROR_SUCCESS ? value : made;
}
}

std::u16string GetOrCreateLayerSetting(std::u16string_view keyPath, std::u16string_view valueName,
                                       const std::function<std::u16string()>& make)
{
    // The leading separator is added because stored paths begin with one and IsPublicPath compares
    // in that form.
    const bool isPublic = IsPublicPath("\\" + Fold(keyPath));
    if (isPublic)
    {
        // A machine set up before the public hive existed keeps the value its machine hive holds.
        const auto made = make;
        // The inner call only reads the machine hive, as its store is false, and falls back to the
        // caller's make. The outer call then stores whichever value came out in the public hive,
        // so the machine hive is asked only until that has worked.
        return GetLayerSettingIn(HiveId::Public, keyPath, valueName, [&] {
            return GetLayerSettingIn(HiveId::Machine, keyPath, valueName, made, false);
        }, true);
    }
    return GetLayerSettingIn(HiveId::Machine, keyPath, valueName, make, true);
}

std::u16string ReadLayerSetting(std::u16string_view keyPath, std::u16string_view valueName)
{
    const HiveId id = IsPublicPath("\\" + Fold(keyPath)) ? HiveId::Public : HiveId::Machine;
    // With a make that gives nothing and no storing, a missing setting and a hive that cannot be
    // opened both come back as an empty string.
    return GetLayerSettingIn(id, keyPath, valueName, [] { return std::u16string(); }, false);
}

// Sets event at the next change to the key or to anything below it, once. The key need not exist
// yet, since watches compare paths. The watch is tied to no key object, so it stays until it
// fires. False means that the hive could not be opened or the handle not duplicated.
bool WatchLayerKey(std::u16string_view keyPath, HANDLE event)
{
    const std::string path = "\\" + Fold(keyPath);
    LSTATUS error = ERROR_SUCCESS;
    const std::shared_ptr<Hive> hive = OpenHive(IsPublicPath(path) ? HiveId::Public : HiveId::Machine, error);
    HANDLE own = nullptr;
    // The watch closes its handle after firing, so it gets a duplicate and the caller's event
    // stays open.
    if (!hive || !DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    Watcher::Instance().Add(
        {hive, path, true, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, own, hive->LastChange(), nullptr});
    return true;
}

// Covers the writes of this process only; those of other processes are seen through a watch.
uint64_t RegistryWriteCount()
{
    return g_writes;
}
}

using namespace Platform;

namespace Platform
{
namespace
{
// The hive of the calling thread's open transaction.
thread_local std::shared_ptr<Hive> t_transaction;
}

// Opens a transaction on the hive the key belongs to, and on that one alone: for
// HKEY_LOCAL_MACHINE it is the machine hive, so writes that lead to public paths still commit on
// their own. The thread holds the hive's lock until it calls EndRegistryTransaction, and it can
// have one such transaction at a time.
LSTATUS BeginRegistryTransaction(HKEY key)
{
    if (t_transaction)
        return ERROR_BUSY;
    KeyRef ref(key);
    if (ref.Status() != ERROR_SUCCESS)
        return ref.Status();
    std::shared_ptr<Hive> hive = ref->SharedHive();
    if (const LSTATUS status = hive->BeginTransaction(); status != ERROR_SUCCESS)
        return status;
    t_transaction = std::move(hive);
    return ERROR_SUCCESS;
}

LSTATUS EndRegistryTransaction(bool commit)
{
    if (!t_transaction)
        return ERROR_INVALID_FUNCTION;
    // Taken out of the thread's slot before the end is tried, so a new transaction can begin
    // whatever the commit returns.
    const std::shared_ptr<Hive> hive = std::move(t_transaction);
    t_transaction.reset();
    return Written(hive->EndTransaction(commit));
}
}

// The reserved argument and the class name are ignored. Opening a key that exists also goes
// through a write transaction here, because only the walk shows whether something has to be made.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES* attributes, PHKEY result, LPDWORD disposition)
{
    return Written(OpenOrCreate(key, subKey, desired, options, attributes, true, result, disposition));
}

// Walks under a read transaction, so opening a key does not wait for the write lock. The options
// and the reserved argument have no effect.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result)
{
    return OpenOrCreate(key, subKey, desired, 0, nullptr, false, result, nullptr);
}

// Has no argument for rights, so the key is opened with the most its descriptor allows the caller.
LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result)
{
    return OpenOrCreate(key, subKey, MAXIMUM_ALLOWED, 0, nullptr, false, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key)
{
    // A predefined key is a number without a handle behind it, so there is nothing to close and
    // the call succeeds.
    if (IsPredefined(key))
        return ERROR_SUCCESS;
    return CloseHandle(reinterpret_cast<HANDLE>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD length)
{
    KeyRef ref(key);
    if (LSTATUS status = Prepare(ref, KEY_QUERY_VALUE); status != ERROR_SUCCESS)
        return status;
    if (data != nullptr && length == nullptr)
        return ERROR_INVALID_PARAMETER;
    Hive& hive = ref->GetHive();
    // The test for the key and the lookup of the value share one transaction, so a key deleted by
    // another process in between cannot pass for a missing value.
    return hive.Read([&]() -> LSTATUS {
        if (!KeyExists(hive, ref->Id()))
            return ERROR_KEY_DELETED;
        Statement query(hive, "SELECT type, data FROM vals WHERE key = ? AND folded = ?");
        query.Bind(1, ref->Id()).Bind(2, ValueName(valueName));
        if (query.Step() != SQLITE_ROW)
            return ERROR_FILE_NOT_FOUND;
        if (type != nullptr)
            *type = static_cast<DWORD>(query.Int(0));
        // The type has been set by now even if the data does not fit. With neither a buffer nor a
        // length the call only tells whether the value exists.
        return CopyData(query.Blob(1), data, length);
    });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD length)
{
    KeyRef ref(key);
    if (LSTATUS status = Prepare(ref, KEY_SET_VALUE); status != ERROR_SUCCESS)
        return status;
    if (data == nullptr && length != 0)
        return ERROR_NOACCESS;
    // Counted in UTF-16 units without the terminator, so a name of 16383 still passes.
    if (valueName != nullptr && lstrlenW(valueName) > 16383)
        return ERROR_INVALID_PARAMETER;
    Hive& hive = ref->GetHive();
    const std::u16string name = valueName != nullptr ? valueName : u"";
    return Written(hive.Write([&]() -> LSTATUS {
        if (!KeyExists(hive, ref->Id()))
            return ERROR_KEY_DELETED;
        // Updating in place keeps the row's id and the name as first spelled: setting PATH where
        // Path exists leaves Path, at the same index in RegEnumValueW.
        Statement upsert(hive, "INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?) "
                                    "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
        upsert.Bind(1, ref->Id()).Bind(2, Utf16ToUtf8(name)).Bind(3, Fold(name)).Bind(4, type);
        upsert.Bind(5, data, length);
        if (int rc = upsert.Step(); rc != SQLITE_DONE)
            return FromSqlite(rc);
        // Moves the key's last write time, which RegEnumKeyExW and RegQueryInfoKeyW report.
        Statement touch(hive, "UPDATE keys SET written = ? WHERE id = ?");
        touch.Bind(1, NowFileTime()).Bind(2, ref->Id());
        touch.Step();
        return hive.LogChange(ref->Path(), REG_NOTIFY_CHANGE_LAST_SET);
    }));
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    KeyRef ref(key);
    if (LSTATUS status = Prepare(ref, KEY_SET_VALUE); status != ERROR_SUCCESS)
        return status;
    Hive& hive = ref->GetHive();
    return Written(hive.Write([&]() -> LSTATUS {
        if (!KeyExists(hive, ref->Id()))
            return ERROR_KEY_DELETED;
        Statement remove(hive, "DELETE FROM vals WHERE key = ? AND folded = ?");
        remove.Bind(1, ref->Id()).Bind(2, ValueName(valueName));
        if (int rc = remove.Step(); rc != SQLITE_DONE)
            return FromSqlite(rc);
        // A DELETE that matches nothing is no error to SQLite, so the count has to tell. It must
        // be read before LogChange, whose statements set it anew. The error returned here also
        // rolls the transaction back.
        if (sqlite3_changes(hive.Db()) == 0)
            return ERROR_FILE_NOT_FOUND;
        return hive.LogChange(ref->Path(), REG_NOTIFY_CHANGE_LAST_SET);
    }));
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey)
{
    if (subKey == nullptr || *subKey == 0)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref(key);
    std::vector<std::u16string> parts = SplitPath(subKey);
    if (ref.FollowIntoPublic(parts) != ERROR_SUCCESS)
        return ref.Status() != ERROR_SUCCESS ? ref.Status() : ERROR_FILE_NOT_FOUND;
    // As in OpenOrCreate, the token is built once before the write transaction, because building
    // it may read the machine hive.
    Token* token = CallerToken();
    token->Release();
    Hive& hive = ref->GetHive();
    return Written(hive.Write([&]() -> LSTATUS {
        KeyRow row;
        if (!LoadKey(hive, ref->Id(), row))
            return ERROR_KEY_DELETED;
        std::string parentPath = row.path;
        for (const std::u16string& part : parts)
        {
            // Trails one step behind row, so that it ends as the path of the deleted key's parent,
            // where the name change is logged.
            parentPath = row.path;
            KeyRow child;
            if (!FindChild(hive, row.id, Fold(part), child))
                return ERROR_FILE_NOT_FOUND;
            row = child;
        }
        ACCESS_MASK granted = 0;
        // DELETE is asked of the key's own descriptor. The rights of the handle passed in play no
        // part, as it may stand for a key further up.
        if (LSTATUS allowed = CheckKeyAccess(row.security, DELETE, granted); allowed != ERROR_SUCCESS)
            return allowed;
        // A key that still has subkeys is refused, so no row is left pointing to a parent that is
        // gone.
        Statement children(hive, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
        children.Bind(1, row.id);
        if (children.Step() == SQLITE_ROW)
            return ERROR_ACCESS_DENIED;
        // The schema declares no foreign keys, so the values do not go with their key and are
        // deleted here. Both statements are in one transaction: if the second fails, the values
        // are back.
        Statement values(hive, "DELETE FROM vals WHERE key = ?");
        values.Bind(1, row.id);
        Statement remove(hive, "DELETE FROM keys WHERE id = ?");
        remove.Bind(1, row.id);
        if (values.Step() != SQLITE_DONE || remove.Step() != SQLITE_DONE)
            return ERROR_REGISTRY_IO_FAILED;
        LSTATUS logged = hive.LogChange(parentPath, REG_NOTIFY_CHANGE_NAME);
        // A second entry under the deleted key's own path wakes the watches on that key, whether
        // they asked for names or for values.
        if (logged == ERROR_SUCCESS)
            logged = hive.LogChange(row.path, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET);
        return logged;
    }));
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD, LPDWORD type,
                      LPBYTE data, LPDWORD dataLength)
{
    KeyRef ref(key);
    if (LSTATUS status = Prepare(ref, KEY_QUERY_VALUE); status != ERROR_SUCCESS)
        return status;
    Hive& hive = ref->GetHive();
    return hive.Read([&]() -> LSTATUS {
        if (!KeyExists(hive, ref->Id()))
            return ERROR_KEY_DELETED;
        // Ordered by id, which is the order in which the values were first set. The index is a
        // position and not a lasting number: once index 0 is deleted, the former index 1 answers
        // to 0, so a caller that deletes as it goes has to stay at 0 or count down from the end.
        Statement query(hive, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?");
        query.Bind(1, ref->Id()).Bind(2, index);
        if (query.Step() != SQLITE_ROW)
            return ERROR_NO_MORE_ITEMS;
        // The name is copied first; if it does not fit, type and data are left untouched and the
        // caller can repeat the same index with a larger buffer.
        if (LSTATUS named = CopyName(Utf8ToUtf16(query.Text(0)), valueName, valueNameLength); named != ERROR_SUCCESS)
            return named;
        if (type != nullptr)
            *type = static_cast<DWORD>(query.Int(1));
        return data != nullptr || dataLength != nullptr ? CopyData(query.Blob(2), data, dataLength) : ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPWSTR className,
                      LPDWORD classLength, PFILETIME lastWriteTime)
{
    KeyRef ref(key);
    if (LSTATUS status = Prepare(ref, KEY_ENUMERATE_SUB_KEYS); status != ERROR_SUCCESS)
        return status;
    Hive& hive = ref->GetHive();
    return hive.Read([&]() -> LSTATUS {
        if (!KeyExists(hive, ref->Id()))
            return ERROR_KEY_DELETED;
        // Sorted by folded name, so the order ignores case and does not depend on when the keys
        // were made. A key made or deleted during an enumeration shifts the positions of those
        // that sort after it.
        Statement query(hive, "SELECT name, written FROM keys WHERE parent = ? ORDER BY folded LIMIT 1 OFFSET ?");
        query.Bind(1, ref->Id()).Bind(2, index);
        if (query.Step() != SQLITE_ROW)
            return ERROR_NO_MORE_ITEMS;
        if (LSTATUS named = CopyName(Utf8ToUtf16(query.Text(0)), name, nameLength); named != ERROR_SUCCESS)
            return named;
        // Class names are not stored, so an empty one is reported to a caller that asks.
        if (className != nullptr && classLength != nullptr && *classLength > 0)
        {
            *className = 0;
            *classLength = 0;
        }
        ToFileTime(query.Int(1), lastWriteTime);
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength, LPDWORD, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                         LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptorLength,
                         PFILETIME lastWriteTime)
{
    KeyRef ref(key);
    if (LSTATUS status = Prepare(ref, KEY_QUERY_VALUE); status != ERROR_SUCCESS)
        return status;
    Hive& hive = ref->GetHive();
    return hive.Read([&]() -> LSTATUS {
        KeyRow row;
        if (!LoadKey(hive, ref->Id(), row))
            return ERROR_KEY_DELETED;
        Statement keys(hive, "SELECT name FROM keys WHERE parent = ?");
        keys.Bind(1, row.id);
        DWORD keyCount = 0;
        DWORD keyMax = 0;
        while (keys.Step() == SQLITE_ROW)
        {
            ++keyCount;
            // Lengths are counted in UTF-16 units without the terminator, so the stored UTF-8 is
            // converted first: a letter such as é takes 2 bytes there but is 1 unit. A caller adds
            // 1 for its buffer, as CopyName demands.
            keyMax = std::max<DWORD>(keyMax, static_cast<DWORD>(Utf8ToUtf16(keys.Text(0)).size()));
        }
        // For a blob, length gives the size in bytes, so the data itself need not be copied out to
        // find the largest.
        Statement vals(hive, "SELECT name, length(data) FROM vals WHERE key = ?");
        vals.Bind(1, row.id);
        DWORD valueCount = 0;
        DWORD nameMax = 0;
        DWORD dataMax = 0;
        while (vals.Step() == SQLITE_ROW)
        {
            ++valueCount;
            nameMax = std::max<DWORD>(nameMax, static_cast<DWORD>(Utf8ToUtf16(vals.Text(0)).size()));
            dataMax = std::max<DWORD>(dataMax, static_cast<DWORD>(vals.Int(1)));
        }
        // KeyRow carries no write time, so it is fetched separately, still in the transaction that
        // counted the subkeys and values.
        Statement written(hive, "SELECT written FROM keys WHERE id = ?");
        written.Bind(1, row.id);
        ToFileTime(written.Step() == SQLITE_ROW ? written.Int(0) : 0, lastWriteTime);
        if (className != nullptr && classLength != nullptr && *classLength > 0)
            *className = 0;
        if (classLength != nullptr)
            *classLength = 0;
        if (subKeys != nullptr)
            *subKeys = keyCount;
        if (maxSubKeyLength != nullptr)
            *maxSubKeyLength = keyMax;
        if (maxClassLength != nullptr)
            *maxClassLength = 0;
        if (values != nullptr)
            *values = valueCount;
        if (maxValueNameLength != nullptr)
            *maxValueNameLength = nameMax;
        if (maxValueLength != nullptr)
            *maxValueLength = dataMax;
        if (securityDescriptorLength != nullptr)
            *securityDescriptorLength = static_cast<DWORD>(row.security.size());
        return ERROR_SUCCESS;
    });
}

LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                          LPDWORD length)
{
    if (length == nullptr)
        return ERROR_INVALID_PARAMETER;
    KeyRef ref(key);
    const ACCESS_MASK right = (information & SACL_SECURITY_INFORMATION) != 0 ? ACCESS_SYSTEM_SECURITY : READ_CONTROL;
    if (LSTATUS status = Prepare(ref, right); status != ERROR_SUCCESS)
        return status;
    Hive& hive = ref->GetHive();
    KeyRow row;
    LSTATUS status = hive.Read([&]() -> LSTATUS { return LoadKey(hive, ref->Id(), row) ? ERROR_SUCCESS : ERROR_KEY_DELETED; });
    if (status != ERROR_SUCCESS)
        return status;
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    PACL sacl = nullptr;
    BOOL present = FALSE;
    BOOL saclPresent = FALSE;
    BOOL defaulted = FALSE;
    // The pointers lead into row.security, so row must stay unchanged until SelfRelative has
    // copied what they point to.
    GetSecurityDescriptorOwner(row.security.data(), &owner, &defaulted);
    GetSecurityDescriptorGroup(row.security.data(), &group, &defaulted);
    GetSecurityDescriptorDacl(row.security.data(), &present, &dacl, &defaulted);
    GetSecurityDescriptorSacl(row.security.data(), &saclPresent, &sacl, &defaulted);
    SECURITY_DESCRIPTOR sd;
    InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    // Only the parts asked for go into the answer; the others stay unset and do not show the
    // stored value.
    if ((information & OWNER_SECURITY_INFORMATION) != 0)
        SetSecurityDescriptorOwner(&sd, owner, FALSE);
    if ((information & GROUP_SECURITY_INFORMATION) != 0)
        SetSecurityDescriptorGroup(&sd, group, FALSE);
    if ((information & DACL_SECURITY_INFORMATION) != 0)
    {
        SetSecurityDescriptorDacl(&sd, present, dacl, FALSE);
        SECURITY_DESCRIPTOR_CONTROL control;
        DWORD revision;
        GetSecurityDescriptorControl(row.security.data(), &control, &revision);
        // The protected flag belongs to the DACL, so it is reported along with it and not
        // otherwise.
        SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, control & SE_DACL_PROTECTED);
    }
    if ((information & SACL_SECURITY_INFORMATION) != 0)
        SetSecurityDescriptorSacl(&sd, saclPresent, sacl, FALSE);
    const Bytes out = SelfRelative(&sd);
    // This is also how a caller learns the size: a call without a descriptor sets *length, and a
    // second call with a buffer of that size gets the data.
    if (descriptor == nullptr || *length < out.size())
    {
        *length = static_cast<DWORD>(out.size());
        return ERROR_INSUFFICIENT_BUFFER;
    }
    std::memcpy(descriptor, out.data(), out.size());
    *length = static_cast<DWORD>(out.size());
    return ERROR_SUCCESS;
}

LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor)
{
    if (descriptor == nullptr || !IsValidSecurityDescriptor(descriptor))
        return ERROR_INVALID_PARAMETER;
    // Collects a right for each kind of part to be replaced; Prepare then demands all of them
    // together.
    ACCESS_MASK right = 0;
    if ((information & DACL_SECURITY_INFORMATION) != 0)
        right |= WRITE_DAC;
    if ((information & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) != 0)
        right |= WRITE_OWNER;
    if ((information & SACL_SECURITY_INFORMATION) != 0)
        right |= ACCESS_SYSTEM_SECURITY;
    KeyRef ref(key);
    if (LSTATUS status = Prepare(ref, right); status != ERROR_SUCCESS)
        return status;
    Hive& hive = ref->GetHive();
    return Written(hive.Write([&]() -> LSTATUS {
        KeyRow row;
        if (!LoadKey(hive, ref->Id(), row))
            return ERROR_KEY_DELETED;
        PSID owner = nullptr;
        PSID group = nullptr;
        PACL dacl = nullptr;
        PACL sacl = nullptr;
        BOOL present = FALSE;
        BOOL saclPresent = FALSE;
        BOOL defaulted = FALSE;
        PSECURITY_DESCRIPTOR stored = row.security.data();
        PSECURITY_DESCRIPTOR source;
        // Each part comes from the caller's descriptor if information names it and from the stored
        // one if not. The result is therefore complete and can replace the stored descriptor as a
        // whole.
        source = (information & OWNER_SECURITY_INFORMATION) != 0 ? descriptor : stored;
        GetSecurityDescriptorOwner(source, &owner, &defaulted);
        source = (information & GROUP_SECURITY_INFORMATION) != 0 ? descriptor : stored;
        GetSecurityDescriptorGroup(source, &group, &defaulted);
        source = (information & DACL_SECURITY_INFORMATION) != 0 ? descriptor : stored;
        GetSecurityDescriptorDacl(source, &present, &dacl, &defaulted);
        SECURITY_DESCRIPTOR_CONTROL control;
        DWORD revision;
        // Read while source is still the descriptor the DACL came from, so that the protected flag
        // stays with its list. The next line may already turn source to the other one.
        GetSecurityDescriptorControl(source, &control, &revision);
        source = (information & SACL_SECURITY_INFORMATION) != 0 ? descriptor : stored;
        GetSecurityDescriptorSacl(source, &saclPresent, &sacl, &defaulted);
        if (owner == nullptr || group == nullptr)
            return ERROR_INVALID_SECURITY_DESCR;
        SECURITY_DESCRIPTOR sd;
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorOwner(&sd, owner, FALSE);
        SetSecurityDescriptorGroup(&sd, group, FALSE);
        SetSecurityDescriptorDacl(&sd, present, dacl, FALSE);
        SetSecurityDescriptorSacl(&sd, saclPresent, sacl, FALSE);
        SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, control & SE_DACL_PROTECTED);
        const Bytes updated = SelfRelative(&sd);
        // Only this row changes: the keys below keep the descriptors they were made with, and
        // handles already open keep the rights they were granted.
        Statement update(hive, "UPDATE keys SET security = ? WHERE id = ?");
        update.Bind(1, updated.data(), updated.size()).Bind(2, row.id);
        if (int rc = update.Step(); rc != SQLITE_DONE)
            return FromSqlite(rc);
        return hive.LogChange(row.path, REG_NOTIFY_CHANGE_SECURITY);
    }));
}

LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous)
{
    KeyRef ref(key);
    if (LSTATUS status = Prepare(ref, KEY_NOTIFY); status != ERROR_SUCCESS)
        return status;
    if (asynchronous && event == nullptr)
        return ERROR_INVALID_PARAMETER;
    // The low four bits stand for the kinds of change: names, attributes, values and security. A
    // filter with none of them would match no logged change and the watch would not fire.
    if ((notifyFilter & 0xF) == 0)
        return ERROR_INVALID_PARAMETER;
    // The watch holds its own handle of the event, so the caller may close its handle at any time.
    HANDLE own = nullptr;
    HANDLE waitFor = nullptr;
    if (asynchronous)
    {
        if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return ERROR_INVALID_HANDLE;
    }
    else
    {
        own = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // The watch closes own when it fires, perhaps before this thread runs again, so the wait
        // below uses a second handle to the same event.
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &waitFor, 0, FALSE, DUPLICATE_SAME_ACCESS);
    }
    // A predefined key is never closed: its watch is not tied to the lookup object of this call.
    Watch watch {ref->SharedHive(), ref->Path(), watchSubtree != FALSE, notifyFilter, own, ref->GetHive().LastChange(),
                 IsPredefined(key) ? nullptr : ref.Get()};
    // Marked before the watch is added, so that there is no moment at which the list holds a watch
    // that the key's destructor would not cancel.
    if (watch.key != nullptr)
        ref->MarkWatched();
    Watcher::Instance().Add(std::move(watch));
    if (!asynchronous)
    {
        WaitForSingleObject(waitFor, INFINITE);
        CloseHandle(waitFor);
    }
    return ERROR_SUCCESS;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size)
{
    if (source == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto lookup = [](const std::u16string& name, std::u16string& value) {
        const std::string utf8 = Utf16ToUtf8(name);
        // getenv answers the usual case, a name in its exact spelling. Otherwise the entries are
        // compared one by one, and if several differ only in case, the first wins.
        if (const char* exact = std::getenv(utf8.c_str()); exact != nullptr)
        {
            value = Utf8ToUtf16(exact);
            return true;
        }
        // Windows variable names are case-insensitive.
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        {
            const char* equals = std::strchr(*entry, '=');
            // Passes over an entry that has no equals sign or nothing before it.
            if (equals == nullptr || equals == *entry)
                continue;
            if (Utf16CompareNoCase(Utf8ToUtf16(std::string_view(*entry, equals - *entry)), name) == 0)
            {
                value = Utf8ToUtf16(equals + 1);
                return true;
            }
        }
        return false;
    };
    const std::u16string text(source);
    std::u16string out;
    size_t i = 0;
    while (i < text.size())
    {
        if (text[i] == u'%')
        {
            const size_t close = text.find(u'%', i + 1);
            // A reference needs a name. In %% the second sign follows at once, so the first is
            // copied as text and the second is tried as the start of another reference.
            if (close != std::u16string::npos && close > i + 1)
            {
                std::u16string value;
                if (lookup(text.substr(i + 1, close - i - 1), value))
                {
                    // The value goes in as it stands. The scan runs over the source text, so
                    // percent signs inside a value are not expanded again.
                    out += value;
                    i = close + 1;
                    continue;
                }
                // An undefined name stays; its closing percent sign may open the next reference.
                out.append(text, i, close - i);
                // For %A%B% with A undefined, %A is copied and the scan goes on at the second
                // percent sign, so %B% is still replaced.
                i = close;
                continue;
            }
        }
        out += text[i++];
    }
    // Counts the terminator, so the result abc needs 4. If the buffer is missing or too small
    // nothing is written, and the caller learns the size from the return value.
    const DWORD needed = static_cast<DWORD>(out.size() + 1);
    if (destination != nullptr && size >= needed)
        std::memcpy(destination, out.c_str(), needed * sizeof(WCHAR));
    return needed;
}
