/*
 * Checks the Win32 registry calls against hive files kept under DRAVIK_SYSTEM_ROOT, and at the end
 * the expansion of environment names in text. Small helpers wrap the calls so that a test reads as
 * a list of expected statuses, names and numbers. Where a second process is needed, the test
 * binary is started again with a filter for one RegistryPeer test. Those tests carry the DISABLED_
 * prefix, so a normal run passes over them, and they take their input from DRAVIK_PEER_ variables.
 * The starting test then checks that the peer's exit status is 0. The tests write to the same
 * hives, so they rely on key paths that do not clash.
 */
#include "Accounts.h"
#include "KernelObject.h"
#include "PeerProcess.h"
#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Text.h"
#include "Win32/Registry.h"
#include "Win32/RegistryTransaction.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <string>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using Platform::MakeSid;
using Platform::SidBytes;
using Platform::SidPtr;

namespace
{
// An open key closed at scope exit.
class Key
{
public:
    Key() = default;
    ~Key()
    {
        // A failed open leaves the handle null, and then there is nothing to close.
        if (m_key != nullptr)
            RegCloseKey(m_key);
    }
    // Two copies would close the same handle twice.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Gives out the address of the raw handle, so that &key fits the HKEY* result parameter of the
    // calls. A handle already held is not closed first, so use a Key for one successful open.
    HKEY* operator&() { return &m_key; }
    // Lends the handle to a call; the Key still owns and closes it.
    operator HKEY() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

// Opens the key if it exists and otherwise makes it, with the missing keys on its path. The option
// 0 asks for a lasting key, so tests that want a volatile one call RegCreateKeyExW themselves.
LSTATUS Create(HKEY parent, const char16_t* path, HKEY* key, DWORD* disposition = nullptr,
               SECURITY_ATTRIBUTES* attributes = nullptr)
{
    return RegCreateKeyExW(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, attributes, key, disposition);
}

LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Answers 0xDEADBEEF when the value is missing, has another type or cannot be read, for instance
// because its key was deleted. That number therefore cannot serve as test data.
DWORD GetDword(HKEY key, const char16_t* name)
{
    DWORD value = 0xDEADBEEF;
    DWORD length = sizeof value;
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &length) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return 0xDEADBEEF;
    return value;
}

// Counts the index up until the call gives anything but success. An error such as a deleted key
// thus ends the list like its normal end does, and an empty result may mean either.
std::vector<std::u16string> SubkeyNames(HKEY key)
{
    std::vector<std::u16string> names;
    WCHAR name[256];
    for (DWORD i = 0;; ++i)
    {
        // Set afresh in each round: the call replaces the room available with the length of the
        // name it found.
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return names;
        names.emplace_back(name, length);
    }
}

// Names come in the order the registry enumerates them, which is what the ordering checks compare.
std::vector<std::u16string> ValueNames(HKEY key)
{
    std::vector<std::u16string> names;
    WCHAR name[256];
    for (DWORD i = 0;; ++i)
    {
        DWORD length = 256;
        if (RegEnumValueW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return names;
        names.emplace_back(name, length);
    }
}

// A descriptor with one DACL over entries the test lists.
struct Descriptor
{
    // The descriptor holds pointers to the list and the two SIDs in this same object. A copied or
    // moved Descriptor would point into the old one, and the object must live as long as its sd is
    // in use.
    SECURITY_DESCRIPTOR sd {};
    BYTE acl[256] {};
    SidBytes owner = Platform::Accounts::AdministratorsSid();
    SidBytes group = Platform::Accounts::LocalSystemSid();

    Descriptor()
    {
        // Must come first, as it resets the descriptor that the calls below fill in.
        InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
        InitializeAcl(Acl(), sizeof acl, ACL_REVISION);
        SetSecurityDescriptorOwner(&sd, SidPtr(owner), FALSE);
        SetSecurityDescriptorGroup(&sd, SidPtr(group), FALSE);
        // Marked as present while the list is still empty, which grants nobody anything until
        // Allow adds entries.
        SetSecurityDescriptorDacl(&sd, TRUE, Acl(), FALSE);
    }
    PACL Acl() { return reinterpret_cast<PACL>(acl); }
    // By default an entry is also handed down to keys created below, which the security test
    // relies on.
    void Allow(const SidBytes& sid, DWORD mask, DWORD flags = CONTAINER_INHERIT_ACE)
    {
        AddAccessAllowedAceEx(Acl(), ACL_REVISION, flags, mask, SidPtr(sid));
    }
};

// Runs the work while the thread impersonates the nobody account.
template <typename Work>
void AsNobody(Work work)
{
    // Impersonation changes the account of this thread only. A failed ASSERT inside the work
    // returns from the work alone, so the thread is still turned back to its own account
    // afterwards.
    HANDLE token = Platform::KernelObject::MakeHandle(new Platform::Token(65534, 65534, {65534}));
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    work();
    RevertToSelf();
    CloseHandle(token);
}
}

TEST(Registry, KeysAreCreatedOnceAndFoundWithoutRegardToCase)
{
    Key first;
    DWORD disposition = 0;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Tests\\Mixed Case", &first, &disposition), ERROR_SUCCESS);
    // Holds only if the hive did not have this key yet, so the test needs a system root that an
    // earlier run has not filled.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    Key again;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"software\\FELMORA\\tests\\mixed case", &again, &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    Key parent;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Felmora\\TESTS", 0, KEY_READ, &parent), ERROR_SUCCESS);
    // The spelling of the first creation stays, although the key was opened with others since.
    EXPECT_EQ(SubkeyNames(parent), std::vector<std::u16string> {u"Mixed Case"});

    Key missing;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Absent", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    // A failed open must leave the handle null, or the Key would close something it never opened.
    EXPECT_EQ(static_cast<HKEY>(missing), nullptr);

    // Subkeys enumerate by their upper-cased names, values in the order they were first set.
    Key order;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Tests\\Order", &order), ERROR_SUCCESS);
    for (const char16_t* name : {u"beta", u"Alpha", u"_under", u"Gamma"})
    {
        Key sub;
        ASSERT_EQ(Create(order, name, &sub), ERROR_SUCCESS);
    }
    // Upper-cased, the names compare as ALPHA, BETA, GAMMA and _UNDER. The underscore is 0x5F,
    // after Z at 0x5A but before a at 0x61, so comparing in lower case would put it first.
    EXPECT_EQ(SubkeyNames(order), (std::vector<std::u16string> {u"Alpha", u"beta", u"Gamma", u"_under"}));
    for (const char16_t* name : {u"Zulu", u"alpha", u"Mike"})
        ASSERT_EQ(SetDword(order, name, 1), ERROR_SUCCESS);
    // Setting a value again under another spelling replaces its data and keeps both its place and
    // its first spelling.
    ASSERT_EQ(SetDword(order, u"ZULU", 2), ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(order), (std::vector<std::u16string> {u"Zulu", u"alpha", u"Mike"}));
    EXPECT_EQ(GetDword(order, u"zulu"), 2u);
}

TEST(Registry, ValuesKeepTheirTypeAndBytes)
{
    Key key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Software\\Tests\\Values", &key), ERROR_SUCCESS);
    const BYTE binary[] = {0, 1, 2, 0xFF};
    // With the literal's own terminator the list has 12 units, 24 bytes, and an empty string in
    // its middle. It must be stored by its length and not cut at the double null.
    const char16_t multi[] = u"one\0\0three\0";
    struct Case
    {
        const char16_t* name;
        DWORD type;
        std::vector<BYTE> data;
    };
    const std::u16string text = u"%PATH% stays";
    // Text carries its terminator, 13 units or 26 bytes, and Expand leaves it out, 24 bytes. Both
    // must come back just as given: no null added, no name expanded. The value without a name is
    // the key's default value.
    const Case cases[] = {
        {u"Number", REG_DWORD, {1, 0, 0, 0}},
        {u"Text", REG_SZ, std::vector<BYTE>(reinterpret_cast<const BYTE*>(text.c_str()),
                                            reinterpret_cast<const BYTE*>(text.c_str() + text.size() + 1))},
        {u"Expand", REG_EXPAND_SZ, std::vector<BYTE>(reinterpret_cast<const BYTE*>(text.c_str()),
                                                     reinterpret_cast<const BYTE*>(text.c_str() + text.size()))},
        {u"Bytes", REG_BINARY, std::vector<BYTE>(binary, binary + sizeof binary)},
        {u"Empty", REG_BINARY, {}},
        {u"List", REG_MULTI_SZ, std::vector<BYTE>(reinterpret_cast<const BYTE*>(multi),
                                                  reinterpret_cast<const BYTE*>(multi) + sizeof multi)},
        {u"", REG_SZ, {u'd', 0, 0, 0}},
    };
    for (const Case& c : cases)
        ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
                  ERROR_SUCCESS);
    for (const Case& c : cases)
    {
        DWORD type = 0;
        DWORD length = 0;
        // With no buffer the call reports just the type and the size.
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &length), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(length, c.data.size());
        // Three spare bytes filled with 0xCC show that the length handed back is that of the data
        // and not of the buffer. They also give the empty value a real buffer.
        std::vector<BYTE> data(length + 3, 0xCC);
        length = static_cast<DWORD>(data.size());
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, data.data(), &length), ERROR_SUCCESS);
        data.resize(length);
        EXPECT_EQ(data, c.data);
    }
    // A short buffer reports the size and leaves the buffer.
    BYTE small[2] = {7, 7};
    DWORD length = sizeof small;
    EXPECT_EQ(RegQueryValueExW(key, u"bytes", nullptr, nullptr, small, &length), ERROR_MORE_DATA);
    EXPECT_EQ(length, sizeof binary);
    EXPECT_EQ(small[0], 7);
    EXPECT_EQ(RegQueryValueExW(key, u"Absent", nullptr, nullptr, nullptr, &length), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, u"NUMBER"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"Number"), ERROR_FILE_NOT_FOUND);

    // Starts at 9 so that the expected 0 must have been written by the call.
    DWORD subKeys = 9;
    DWORD values = 0;
    DWORD maxName = 0;
    DWORD maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, &maxName, &maxData,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 0u);
    // Seven values were set and Number has been deleted. The longest name left is Expand with 6
    // characters, and the largest data is Text: 12 characters of 2 bytes and a terminator make 26.
    EXPECT_EQ(values, 6u);
    EXPECT_EQ(maxName, 6u);
    EXPECT_EQ(maxData, text.size() * 2 + 2);

    // A name longer than the caller's buffer asks for more room.
    WCHAR name[3];
    // Index 0 is Text now that Number is gone; its 4 characters and the null do not fit into 3.
    // Index 6 lies past the six values at 0 to 5, and there the end is reported whatever the
    // buffer's size.
    DWORD nameLength = 3;
    EXPECT_EQ(RegEnumValueW(key, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    EXPECT_EQ(RegEnumValueW(key, 6, name, &nameLength, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

TEST(Registry, DeletionIsLeafFirstAndOpenHandlesSeeIt)
{
    Key tree;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Tree\\Leaf", &tree), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(tree, u"Value", 1), ERROR_SUCCESS);
    // A key that still has a subkey cannot be deleted, and the refusal is ERROR_ACCESS_DENIED even
    // for a caller with full rights.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Tree"), ERROR_ACCESS_DENIED);
    // Works although tree still holds this key open. From here on that handle reports
    // ERROR_KEY_DELETED, and it does not pass over to the key made again below.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Tree\\leaf"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Tree\\leaf"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetDword(tree, u"Value", 2), ERROR_KEY_DELETED);
    DWORD length = 0;
    EXPECT_EQ(RegQueryValueExW(tree, u"Value", nullptr, nullptr, nullptr, &length), ERROR_KEY_DELETED);
    // A key made again under the same name is a new, empty key.
    Key again;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Tree\\Leaf", &again), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExW(again, u"Value", nullptr, nullptr, nullptr, &length), ERROR_FILE_NOT_FOUND);
    // Clears up in the order that the rule requires: the leaf, then its parent.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Tree\\Leaf"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests\\Tree"), ERROR_SUCCESS);
}

TEST(Registry, KeySecurityIsCheckedAgainstTheCallersToken)
{
    const SidBytes everyone = Platform::Accounts::EveryoneSid();
    Descriptor d;
    d.Allow(everyone, KEY_READ);
    d.Allow(Platform::Accounts::AdministratorsSid(), KEY_ALL_ACCESS);
    d.Allow(Platform::Accounts::LocalSystemSid(), KEY_ALL_ACCESS);
    // Points to the descriptor in d, so d has to stay alive until the key is created.
    SECURITY_ATTRIBUTES attributes {sizeof attributes, &d.sd, FALSE};
    Key product;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Secured", &product, nullptr, &attributes), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(product, u"Setting", 5), ERROR_SUCCESS);
    Key below;
    ASSERT_EQ(Create(product, u"Below", &below), ERROR_SUCCESS);

    // The stored descriptor is the one given; the key below inherited its entries.
    BYTE buffer[512];
    DWORD length = sizeof buffer;
    ASSERT_EQ(RegGetKeySecurity(product, DACL_SECURITY_INFORMATION, buffer, &length), ERROR_SUCCESS);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted));
    ASSERT_TRUE(present);
    // The list's size is the whole 256 bytes given to InitializeAcl, so the zeroed room after the
    // entries is compared too.
    EXPECT_EQ(std::memcmp(dacl, d.Acl(), d.Acl()->AclSize), 0);
    // The call before stored the size it used in length, so the room must be stated again.
    length = sizeof buffer;
    ASSERT_EQ(RegGetKeySecurity(below, DACL_SECURITY_INFORMATION, buffer, &length), ERROR_SUCCESS);
    ASSERT_TRUE(GetSecurityDescriptorDacl(buffer, &present, &dacl, &defaulted));
    ASSERT_EQ(dacl->AceCount, 3);
    void* ace = nullptr;
    GetAce(dacl, 0, &ace);
    // The entry keeps the inherit flag, so it goes on to deeper keys, and gains the mark of an
    // entry that came from the parent.
    EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceFlags, CONTAINER_INHERIT_ACE | INHERITED_ACE);

    // The nobody account matches just the entry for everyone, which grants KEY_READ. Asking for
    // reading and writing together is refused as a whole and not cut down to reading.
    AsNobody([&] {
        Key writable;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Secured", 0, KEY_READ | KEY_WRITE, &writable),
                  ERROR_ACCESS_DENIED);
        Key readable;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Secured", 0, KEY_READ, &readable),
                  ERROR_SUCCESS);
        EXPECT_EQ(GetDword(readable, u"Setting"), 5u);
        // The rights fixed at the open decide, so a handle opened for reading cannot write.
        EXPECT_EQ(SetDword(readable, u"Setting", 6), ERROR_ACCESS_DENIED);
        Key created;
        EXPECT_EQ(Create(readable, u"New", &created), ERROR_ACCESS_DENIED);
        // Refused by the inherited entries: the key Below was made without a descriptor of its
        // own. Asking for KEY_READ on the new key does not help, because creating needs a right on
        // the parent.
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Secured\\Below\\New", 0, nullptr, 0,
                                  KEY_READ, nullptr, &created, nullptr),
                  ERROR_ACCESS_DENIED);
        EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Secured\\Below"), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"NewTop", &created), ERROR_ACCESS_DENIED);
        EXPECT_EQ(SetDword(HKEY_LOCAL_MACHINE, u"AtTheRoot", 1), ERROR_ACCESS_DENIED);
        Key best;
        // RegOpenKeyW takes no access mask. The open succeeds with what the account may have, and
        // the write fails later.
        ASSERT_EQ(RegOpenKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Secured", &best), ERROR_SUCCESS);
        EXPECT_EQ(SetDword(best, u"Setting", 6), ERROR_ACCESS_DENIED);
    });
    // Read again under the starting account, to show that the refused writes changed nothing.
    EXPECT_EQ(GetDword(product, u"Setting"), 5u);

    // Everyone's entry taken away: nobody may not even read.
    Descriptor closed;
    closed.Allow(Platform::Accounts::AdministratorsSid(), KEY_ALL_ACCESS);
    // The new list replaces the old one, which held the entry for everyone, so the open below is
    // judged without it.
    ASSERT_EQ(RegSetKeySecurity(product, DACL_SECURITY_INFORMATION, &closed.sd), ERROR_SUCCESS);
    AsNobody([&] {
        Key readable;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Secured", 0, KEY_READ, &readable),
                  ERROR_ACCESS_DENIED);
    });
}

TEST(Registry, HiveFilesAreForTheirOwnerOnly)
{
    Key key;
    // Opening any key of the machine hive makes sure that the folder and the file exist before
    // they are examined.
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tests", &key), ERROR_SUCCESS);
    const std::string folder = std::string(std::getenv("DRAVIK_SYSTEM_ROOT")) + "/registry";
    struct stat info {};
    // Everybody may pass the folder, to the public hive; nobody else may list it or read the machine hive.
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    // 0711 gives the owner everything and others the search bit alone: they can reach a file whose
    // name they know but cannot list the names.
    EXPECT_EQ(info.st_mode & 0777, 0711u);
    ASSERT_EQ(stat((folder + "/machine.db").c_str(), &info), 0);
    // Only the bits for group and others are tested; the owner's may be anything.
    EXPECT_EQ(info.st_mode & 077, 0u);
}

// Gives the domain SID as text, or an empty string if the conversion fails. Root's process and the
// peer both call it, so their answers can be compared.
std::string DomainText()
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(Platform::SidPtr(Platform::Accounts::DomainSid()), &text))
        return {};
    // Copied before LocalFree releases the Win32 string.
    const std::string domain = Utf16ToUtf8(text);
    LocalFree(text);
    return domain;
}

// The account of another process of the machine that reads what every account must: it runs as nobody.
TEST(RegistryPeer, DISABLED_ReadsThePublicKeys)
{
    // Must come before the first registry call, so that this process uses the hives of the one
    // that started it.
    setenv("DRAVIK_SYSTEM_ROOT", std::getenv("DRAVIK_PEER_ROOT"), 1);
    // As root the refusal below would prove nothing, so the test stops here.
    ASSERT_NE(geteuid(), 0u);
    Key servers;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik\\ControlPipeServers", 0, KEY_READ,
                            &servers),
              ERROR_SUCCESS);
    EXPECT_EQ(GetDword(servers, u"DravikSSH2"), 77u);
    // The same key reached through its parent in the machine hive, which this account cannot open.
    Key classes;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"CLSID\\{Test}", 0, KEY_READ, &classes), ERROR_SUCCESS);
    EXPECT_EQ(GetDword(classes, u"Marker"), 5u);
    Key secret;
    // Any failure will do: which error the account gets is not part of the check.
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik\\Secret", 0, KEY_READ, &secret),
              ERROR_SUCCESS);
    // Every account names accounts in the one domain root made.
    EXPECT_EQ(DomainText(), std::getenv("DRAVIK_PEER_DOMAIN"));
}

TEST(Registry, EveryAccountReadsThePublicKeysAndNoSecret)
{
    Key servers;
    // Called directly because the list is volatile, which Create cannot ask for.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik\\ControlPipeServers", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &servers, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(servers, u"DravikSSH2", 77), ERROR_SUCCESS);
    Key product;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik", &product), ERROR_SUCCESS);
    Key classes;
    ASSERT_EQ(Create(HKEY_CLASSES_ROOT, u"CLSID\\{Test}", &classes), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(classes, u"Marker", 5), ERROR_SUCCESS);
    Key secret;
    ASSERT_EQ(Create(product, u"Secret", &secret), ERROR_SUCCESS);
    // Reached from its parent's handle, the list is the one in the public hive.
    Key again;
    ASSERT_EQ(RegOpenKeyExW(product, u"ControlPipeServers", 0, KEY_READ, &again), ERROR_SUCCESS);
    EXPECT_EQ(GetDword(again, u"DravikSSH2"), 77u);

    const std::string root = std::getenv("DRAVIK_SYSTEM_ROOT");
    // The peer runs under another account and must be able to pass through the root folder to
    // reach the public hive.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    // Worked out before the fork, so the child just hands on a finished string.
    const std::string domain = DomainText();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        setenv("DRAVIK_PEER_ROOT", root.c_str(), 1);
        setenv("DRAVIK_PEER_DOMAIN", domain.c_str(), 1);
        setenv("HOME", "/tmp", 1);
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Without root the first call fails and the child leaves with 90, while 91 stands
        // for a failed exec.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(90);
        // The exec replaces the forked copy with a fresh process, so the peer reads the hives
        // itself and not from memory inherited from root.
        execl("/proc/self/exe", "PlatformTests", "--gtest_filter=RegistryPeer.DISABLED_ReadsThePublicKeys",
              "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
        _exit(91);
    }
    EXPECT_EQ(WaitPeer(child), 0);
}

TEST(Registry, NotificationCoversTheSubtreeAndFiresOnce)
{
    Key watched;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Watched\\Deep", &watched), ERROR_SUCCESS);
    Key root;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Watched", &root), ERROR_SUCCESS);
    Key other;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Elsewhere", &other), ERROR_SUCCESS);
    // An auto-reset event: each successful wait clears it, so a later wait can succeed only
    // through a new signal.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(root, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event, TRUE),
              ERROR_SUCCESS);
    // A key beside the watched one must not set the event. Such checks that nothing happens wait
    // 300 ms, while those that expect a signal allow 5 seconds.
    ASSERT_EQ(SetDword(other, u"Unrelated", 1), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    ASSERT_EQ(SetDword(watched, u"Related", 1), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    // One change, one signal: the next change needs a new request.
    ASSERT_EQ(SetDword(watched, u"Related", 2), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);

    // Without the subtree flag only the key's own changes count; a new subkey is a name change.
    ASSERT_EQ(RegNotifyChangeKeyValue(root, FALSE, REG_NOTIFY_CHANGE_NAME, event, TRUE), ERROR_SUCCESS);
    // Fails to match twice over: the change is in a key below, and it is a value where only names
    // are watched.
    ASSERT_EQ(SetDword(watched, u"Related", 3), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    Key added;
    ASSERT_EQ(Create(root, u"Added", &added), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);

    // A predefined key can be watched as well.
    ASSERT_EQ(RegNotifyChangeKeyValue(HKEY_LOCAL_MACHINE, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    // Nothing has changed since this request, so a signal here would be an earlier change reported
    // late.
    EXPECT_EQ(WaitForSingleObject(event, 300), WAIT_TIMEOUT);
    ASSERT_EQ(SetDword(watched, u"Related", 4), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);

    // Closing the key answers a waiting request.
    ASSERT_EQ(RegNotifyChangeKeyValue(other, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    // Closed by hand to trigger the signal. The next statement uses the overloaded & to set the
    // held handle to null, so that the destructor does not close it again.
    RegCloseKey(other);
    *&other = nullptr;
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_OBJECT_0);
    CloseHandle(event);
}

// The second process of the test below: it runs only when started by it, in the first process's system root.
TEST(RegistryPeer, DISABLED_WriterProcess)
{
    const char* peerRoot = std::getenv("DRAVIK_PEER_ROOT");
    // Without the variable the peer was not started by its partner, and it stops before touching a
    // hive.
    ASSERT_NE(peerRoot, nullptr);
    setenv("DRAVIK_SYSTEM_ROOT", peerRoot, 1);
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Shared", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    // Wakes the first process, which made its request before it started this one.
    ASSERT_EQ(SetDword(key, u"FromChild", 1), ERROR_SUCCESS);
    // The answer may come before the request is made: look once after making it.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    // If the other process has already written, the value is there and no wait is needed; if it
    // writes later, the request made above catches it. Looking before making the request would
    // leave a gap between the two.
    if (GetDword(key, u"FromParent") != 2u)
    {
        ASSERT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
    }
    EXPECT_EQ(GetDword(key, u"FromParent"), 2u);
    CloseHandle(event);
}

TEST(RegistryPeer, DISABLED_OpensTheHive)
{
    setenv("DRAVIK_SYSTEM_ROOT", std::getenv("DRAVIK_PEER_ROOT"), 1);
    Key key;
    // The open is all that is needed: a new process has to load the hive for it, and that is when
    // volatile keys of an earlier boot are dropped.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
}

TEST(Registry, VolatileKeysEndWithTheBoot)
{
    Key lasting;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Lasting", &lasting), ERROR_SUCCESS);
    Key running;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Running", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &running, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(SetDword(running, u"Pid", 42), ERROR_SUCCESS);
    Key below;
    // A lasting key below a volatile one would lose its parent at the next boot, so creating it is
    // refused.
    EXPECT_EQ(Create(running, u"Lasting", &below), ERROR_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(RegCreateKeyExW(running, u"Also", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &below,
                              nullptr),
              ERROR_SUCCESS);

    // Another process of the same boot keeps them.
    ASSERT_EQ(WaitPeer(StartPeer("RegistryPeer.DISABLED_OpensTheHive")), 0);
    EXPECT_EQ(GetDword(running, u"Pid"), 42u);

    // The hive as a restarted machine finds it: its boot is another.
    const std::string path = std::string(std::getenv("DRAVIK_SYSTEM_ROOT")) + "/registry/machine.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Other connections may hold the file's lock for a moment; SQLite then retries for up to 10
    // seconds before it reports busy.
    sqlite3_busy_timeout(db, 10000);
    // Changes the stored mark of the boot directly in the file, as no registry call does. The next
    // process to open the hive finds a mark that differs from its own.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE meta SET value = 'earlier boot' WHERE name = 'boot'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before the peer starts, so this connection cannot stand in its way.
    sqlite3_close(db);
    ASSERT_EQ(WaitPeer(StartPeer("RegistryPeer.DISABLED_OpensTheHive")), 0);
    Key gone;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Running", 0, KEY_READ, &gone),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Running\\Also", 0, KEY_READ, &gone),
              ERROR_FILE_NOT_FOUND);
    // The handle was opened before the change, yet its key is gone for it too: GetDword fails and
    // gives its marker.
    EXPECT_EQ(GetDword(running, u"Pid"), 0xDEADBEEFu);
    Key kept;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Lasting", 0, KEY_READ, &kept), ERROR_SUCCESS);
}

TEST(Registry, TwoProcessesShareAKeyAndSeeEachOthersChanges)
{
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Shared", &key), ERROR_SUCCESS);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The request is in place before the child exists, so the child's write cannot be missed.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);

    const pid_t child = StartPeer("RegistryPeer.DISABLED_WriterProcess");
    ASSERT_GT(child, 0);

    // Twenty seconds allow for the start of a whole process and not just for the notice.
    EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(GetDword(key, u"FromChild"), 1u);
    // Lets the child finish: it waits for this value and exits once it has read it.
    ASSERT_EQ(SetDword(key, u"FromParent", 2), ERROR_SUCCESS);
    EXPECT_EQ(WaitPeer(child), 0);
    CloseHandle(event);
}

// Context switches so far of the process's threads other than the calling one: a thread asleep makes none.
uint64_t OtherThreadsSwitches()
{
    // Both counters in a thread's status file, the voluntary and the nonvoluntary one, contain the
    // searched text, so the sum covers a thread that waits as well as one that is interrupted.
    uint64_t total = 0;
    const std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        // The caller's own sleep during the measurement would otherwise be counted.
        if (task.path().filename() == self)
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

// Whether every thread of this process but the caller sleeps in poll: the watcher, once it has taken in the
// request, waits there for the next write.
bool OtherThreadsSleepInPoll()
{
    // Also true if the caller is the only thread, so it says something only after a request has
    // been made.
    const std::string self = std::to_string(gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        if (task.path().filename() == self)
            continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // The thread's name stands in brackets and may itself hold blanks or brackets, so the
        // state is looked for after the last closing one.
        const std::size_t end = stat.rfind(')');
        long call = -1;
        // The file begins with the number of the system call the thread is in. For a running
        // thread it holds a word instead, and reading a number fails.
        if (!(std::ifstream(task.path() / "syscall") >> call))
            return false; // "running"
        // S is the state of an interruptible sleep. Both poll calls are accepted, since the C
        // library may use either.
        if (end == std::string::npos || stat.compare(end, 3, ") S") != 0 || (call != SYS_poll && call != SYS_ppoll))
            return false;
    }
    return true;
}

// The watching process of the test below, as root or as an account that may not list the registry's folder.
TEST(RegistryPeer, DISABLED_WatchesAsleep)
{
    setenv("DRAVIK_SYSTEM_ROOT", std::getenv("DRAVIK_PEER_ROOT"), 1);
    const std::string path = std::getenv("DRAVIK_PEER_KEY");
    Key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, Utf8ToUtf16(path).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_SUCCESS);
    // Counted from the moment the watcher has taken in the request: until then a busy machine takes it off the
    // processor any number of times (a cold hive read from the disk, its time slices ending). From then on nobody
    // writes, and a period would wake it every second.
    ASSERT_TRUE(WaitUntil(OtherThreadsSleepInPoll, 60000));
    const uint64_t before = OtherThreadsSwitches();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // A thread that woke every second would make about five switches in this time, so a limit of 2
    // catches it and still leaves room for a stray one.
    EXPECT_LE(OtherThreadsSwitches() - before, 2u);
    // The number of the pipe's write end, which stayed open across the exec.
    const int ready = std::atoi(std::getenv("DRAVIK_PEER_READY"));
    // Tells the parent that the quiet time is over; the parent writes to the key only after this
    // byte.
    ASSERT_EQ(write(ready, "r", 1), 1);
    EXPECT_EQ(WaitForSingleObject(event, 20000), WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(Registry, AWatchSleepsUntilAnotherProcessWrites)
{
    const std::string root = std::getenv("DRAVIK_SYSTEM_ROOT");
    // The watcher that is not root must be able to pass through this folder.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    // Root watches the machine hive's folder; the other account may not, and watches the public hive's file.
    struct Watcher
    {
        uid_t uid;
        const char16_t* key;
        Key written;
        pid_t child = -1;
    } watchers[] = {{0, u"SOFTWARE\\Felmora\\Watched", {}}, {65534, u"SYSTEM\\Dravik\\Domain", {}}};
    // Every write before the first watcher starts, and one watcher after the other: a write of the folder, or
    // another watcher's start, in a watcher's quiet time wakes it, as it should.
    for (Watcher& watcher : watchers)
    {
        ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, watcher.key, &watcher.written), ERROR_SUCCESS);
        // Gives the value a first state, so that the later write of 2 is a real change.
        ASSERT_EQ(SetDword(watcher.written, u"Round", 1), ERROR_SUCCESS);
    }
    for (Watcher& watcher : watchers)
    {
        // Adds the account to a failure message, since both rounds run the same checks.
        SCOPED_TRACE(watcher.uid);
        int ready[2];
        // Made by plain pipe, without close-on-exec, so that the write end survives the exec in
        // the child.
        ASSERT_EQ(pipe(ready), 0);
        const std::string path = Utf16ToUtf8(watcher.key);
        watcher.child = fork();
        ASSERT_GE(watcher.child, 0);
        if (watcher.child == 0)
        {
            close(ready[0]);
            setenv("DRAVIK_PEER_ROOT", root.c_str(), 1);
            setenv("DRAVIK_PEER_KEY", path.c_str(), 1);
            setenv("DRAVIK_PEER_READY", std::to_string(ready[1]).c_str(), 1);
            setenv("HOME", "/tmp", 1);
            // The watcher for account 0 stays root; the other gives up groups, group and user in
            // that order, while it still has the right to.
            if (watcher.uid != 0 &&
                (setgroups(0, nullptr) != 0 || setgid(watcher.uid) != 0 || setuid(watcher.uid) != 0))
                _exit(90);
            execl("/proc/self/exe", "PlatformTests", "--gtest_filter=RegistryPeer.DISABLED_WatchesAsleep",
                  "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
            _exit(91);
        }
        // With the parent's copy closed, a child that dies early ends the read below with 0 bytes
        // and does not leave it blocked.
        close(ready[1]);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        // The single write the sleeping watcher waits for; its own wait then succeeds and it exits
        // with 0.
        ASSERT_EQ(SetDword(watcher.written, u"Round", 2), ERROR_SUCCESS);
        EXPECT_EQ(WaitPeer(watcher.child), 0);
    }
}

TEST(Registry, AThreadsTransactionAppliesItsWritesAllOrNone)
{
    Key key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Transacted", &key), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, u"Number", 1), ERROR_SUCCESS);
    // Ending a transaction when the thread has none is an error and not a silent success.
    EXPECT_EQ(Platform::EndRegistryTransaction(true), static_cast<LSTATUS>(ERROR_INVALID_FUNCTION));

    // The undone round comes first: it must leave Number at 1 and no subkey, which is also the
    // state the committed round starts from.
    for (const bool commit : {false, true})
    {
        ASSERT_EQ(Platform::BeginRegistryTransaction(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
        // A thread has one transaction at a time, and a second begin is refused even with another
        // key. The refusal leaves the first one running, as the writes below show.
        EXPECT_EQ(Platform::BeginRegistryTransaction(key), static_cast<LSTATUS>(ERROR_BUSY));
        EXPECT_EQ(SetDword(key, u"Number", 2), ERROR_SUCCESS);
        Key created;
        EXPECT_EQ(Create(key, u"Created", &created), ERROR_SUCCESS);
        // A write that fails is undone alone; the thread reads its own writes.
        EXPECT_EQ(RegDeleteValueW(key, u"Missing"), ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(GetDword(key, u"Number"), 2u);
        EXPECT_EQ(SubkeyNames(key), std::vector<std::u16string> {u"Created"});
        EXPECT_EQ(Platform::EndRegistryTransaction(commit), ERROR_SUCCESS);

        // After the undone round the 2 written inside is back to 1 and the created key is gone;
        // after the committed round both stay.
        EXPECT_EQ(GetDword(key, u"Number"), commit ? 2u : 1u) << commit;
        EXPECT_EQ(SubkeyNames(key).size(), commit ? 1u : 0u) << commit;
    }
}

TEST(Environment, ExpansionOfPercentNames)
{
    setenv("DRAVIK_TEST_VALUE", "abc", 1);
    struct Case
    {
        const char16_t* text;
        const char16_t* expanded;
    };
    // A name is looked up without regard to case, and an unknown one stays as written. In the
    // sixth row the percent sign after the unknown name also opens the next one: the text before
    // it is kept and DRAVIK_TEST_VALUE becomes abc.
    const Case cases[] = {
        {u"%DRAVIK_TEST_VALUE%", u"abc"},
        {u"x%dravik_test_value%y", u"xabcy"},
        {u"%DRAVIK_NOT_SET_X%", u"%DRAVIK_NOT_SET_X%"},
        {u"100%", u"100%"},
        {u"%%", u"%%"},
        {u"%DRAVIK_NOT_SET_X%DRAVIK_TEST_VALUE%", u"%DRAVIK_NOT_SET_Xabc"},
        {u"", u""},
    };
    for (const Case& c : cases)
    {
        WCHAR buffer[64];
        // The result counts the terminator: 4 for abc and 1 for the empty text.
        const DWORD needed = ExpandEnvironmentStringsW(c.text, buffer, 64);
        EXPECT_EQ(std::u16string(buffer), std::u16string(c.expanded));
        EXPECT_EQ(needed, std::u16string(c.expanded).size() + 1);
    }
    WCHAR small[2];
    // The buffer has room for 2 units, yet the result is still the full need of 4, so a caller can
    // allocate that and try again.
    EXPECT_EQ(ExpandEnvironmentStringsW(u"%DRAVIK_TEST_VALUE%", small, 2), 4u);
}
