// The management provider loaded in this process through the management layer, as who and the monitor load it:
// the sessions of the real server, the errors of the class's calls, the library's exports, and control pipes
// whose server misbehaves.
#include "HostileControlPipe.h"
#include "WhoFixture.h"

#include "TestAccount.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include "Win32/ComInit.h"
#include "Win32/Errors.h"
#include "Win32/EventLog.h"
#include "Win32/File.h"
#include "Win32/LibraryLoader.h"
#include "Win32/NamedPipe.h"
#include "Win32/Registry.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"
#include "Win32/Wbem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <utility>

namespace
{
// Calls the management provider as a COM client does and checks its answers against the real
// server, against control pipes served by a misbehaving HostileServer, and directly through the
// library's exports. A test registers the provider, initialises COM, takes the namespace from
// Connect() and goes through Query(), GetObject or Disconnect(), which turn COM results into plain
// values. Interfaces are released before CoUninitialize. A query asks whatever servers have a pipe
// at that moment, so the HostileServer objects are kept to narrow scopes.
constexpr CLSID kProviderClass = {0x5E8A3C71, 0x2B4D, 0x4F6A, {0x9C, 0x1E, 0x7D, 0x3B, 0x2A, 0x4F, 0x6E, 0x01}};

// The class definition is looked for beside the library: "/build/libprovider.so" gives
// "/build/Session.def". The library's path must therefore contain a slash.
std::string Definition()
{
    const std::string library = PROVIDER_LIBRARY;
    return library.substr(0, library.rfind('/')) + "/Session.def";
}

// Makes the namespace known by running the registration program on the definition and the library.
// Without it ConnectServer fails with WBEM_E_INVALID_NAMESPACE, as a test below shows, so a test
// that uses no fixture calls this before Connect().
void Register()
{
    std::string output;
    ASSERT_EQ(RunShell(std::string(WBEMREGISTER_PROGRAM) + " " + Definition() + " " + PROVIDER_LIBRARY, output), 0)
        << output;
}

// Owns a BSTR for the length of one call. As a temporary argument it lives until the end of the
// full expression, so the string is still valid while the called method runs and is freed right
// after.
class Bstr
{
public:
    explicit Bstr(const std::u16string& text) : m_text(SysAllocString(text.c_str())) {}
    ~Bstr() { SysFreeString(m_text); }
    operator BSTR() const { return m_text; }

private:
    BSTR m_text;
};

// The namespace as a client connects to it, with the impersonation level the client allows.
IWbemServices* Connect(DWORD level = RPC_C_IMP_LEVEL_IMPERSONATE)
{
    IWbemLocator* locator = nullptr;
    // Any failure on the way is reported as a null pointer, which callers check with ASSERT_NE. On
    // success the caller owns one reference and has to release it.
    if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                reinterpret_cast<void**>(&locator))))
        return nullptr;
    IWbemServices* services = nullptr;
    const HRESULT result = locator->ConnectServer(Bstr(u"\\\\.\\root\\Felmora\\Dravik"), nullptr, nullptr, nullptr, 0,
                                                  nullptr, nullptr, &services);
    // The locator is needed just to connect; it is released before the result is looked at, so
    // that a failed connection does not leak it.
    locator->Release();
    if (FAILED(result))
        return nullptr;
    // The impersonation level is set on the interface itself and so applies to the calls made
    // through it later. This is how a test plays a client that lets the provider identify it but
    // not act for it.
    CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL, level, nullptr,
                      EOAC_NONE);
    return services;
}

using Properties = std::map<std::string, std::string>;

// Turns a session object into a map of texts, so that tests can compare numbers and strings alike.
// The names must match the properties of the class; one that cannot be read is reported as a
// failure and the rest are still read.
Properties Read(IWbemClassObject* object)
{
    Properties read;
    for (const char16_t* name : {u"ID", u"ServiceName", u"ServiceDisplayName", u"UserName", u"RemoteAddress",
                                 u"ConnectTime", u"BytesSent", u"BytesReceived", u"Protocol"})
    {
        VARIANT value;
        VariantInit(&value);
        EXPECT_EQ(object->Get(name, 0, &value, nullptr, nullptr), WBEM_S_NO_ERROR);
        const std::string key = Utf16ToUtf8(name);
        if (value.vt == VT_I4)
            read[key] = std::to_string(value.lVal);
        else if (value.vt == VT_BSTR)
            read[key] = Utf16ToUtf8(value.bstrVal);
        else
            read[key] = "<type " + std::to_string(value.vt) + ">";
        // The variant owns the string it was given, and clearing it frees that string.
        VariantClear(&value);
    }
    return read;
}

// All sessions of one query, or the failure that ended it.
HRESULT Query(IWbemServices* services, std::vector<Properties>& sessions)
{
    sessions.clear();
    IEnumWbemClassObject* enumerator = nullptr;
    // With WBEM_FLAG_RETURN_IMMEDIATELY the call may succeed before the provider has done its
    // work, so a failure can also arrive through Next. Both ways end in this function's result.
    HRESULT result = services->ExecQuery(Bstr(u"WQL"), Bstr(u"SELECT * FROM Session"),
                                         WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, &enumerator);
    if (FAILED(result))
        return result;
    for (;;)
    {
        IWbemClassObject* object = nullptr;
        ULONG returned = 0;
        // Asking for one object gives WBEM_S_FALSE when none is left. A complete enumeration, even
        // an empty one, therefore ends with that value and not with WBEM_S_NO_ERROR, and it is
        // what the tests expect of success.
        result = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
        if (returned == 0)
            break;
        sessions.push_back(Read(object));
        object->Release();
    }
    enumerator->Release();
    return result;
}

// Keeps two answers apart: the returned HRESULT says whether the call got through, and returnValue
// holds what the method itself reported.
HRESULT Disconnect(IWbemServices* services, const std::u16string& path, const char16_t* method, LONG& returnValue)
{
    IWbemClassObject* out = nullptr;
    const HRESULT result = services->ExecMethod(Bstr(path), Bstr(method), 0, nullptr, nullptr, &out, nullptr);
    // The -1 stays when there is no output object or its ReturnValue is no integer, so it cannot
    // be mistaken for the 0 or 1 of a real answer.
    returnValue = -1;
    if (out != nullptr)
    {
        VARIANT value;
        VariantInit(&value);
        out->Get(u"ReturnValue", 0, &value, nullptr, nullptr);
        if (value.vt == VT_I4)
            returnValue = value.lVal;
        out->Release();
    }
    return result;
}

// A list request and its reply on a server's pipe, by a plain client that does not ask who serves it.
bool AnswersAPlainClient(const std::u16string& name)
{
    HANDLE pipe = CreateFileW((u"\\\\.\\pipe\\Felmora\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    const char request[] = {0, 0, 0, 1, 2};
    char reply[64];
    DWORD done = 0;
    // Both transfers must succeed and at least one byte must arrive. The content is not looked at,
    // since the question is merely whether the server replies to a stranger.
    const bool answered = WriteFile(pipe, request, sizeof request, &done, nullptr) &&
                          ReadFile(pipe, reply, sizeof reply, &done, nullptr) && done > 0;
    CloseHandle(pipe);
    return answered;
}

// What this process writes to the event log while the object lives.
class EventLogRecords
{
public:
    struct Record
    {
        std::string source;
        int priority;
        std::string text;
        // The comparison lets EXPECT_EQ match whole vectors of records, so a missing, extra or
        // reordered entry fails a test.
        bool operator==(const Record&) const = default;
    };

    // The writer captures this object, so the object must outlive its installation; the destructor
    // takes the writer out before the members are destroyed.
    EventLogRecords()
    {
        Platform::SetEventLogWriterForTesting([this](const std::string& source, int priority, const std::string& text) {
            // Entries may come from a thread other than the test's, so adding and taking them
            // share one lock.
            std::lock_guard<std::mutex> hold(m_lock);
            m_records.push_back({source, priority, text});
        });
    }
    ~EventLogRecords() { Platform::SetEventLogWriterForTesting(nullptr); }

    // The records written since the last call.
    std::vector<Record> Take()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // The exchange empties the list as it hands it over, so each check sees just the entries
        // written since the one before.
        return std::exchange(m_records, {});
    }

private:
    std::mutex m_lock;
    std::vector<Record> m_records;
};

// GoogleTest finds this by its name and the argument's namespace, and uses it to show readable
// entries when a comparison fails.
void PrintTo(const EventLogRecords::Record& record, std::ostream* out)
{
    *out << record.source << " <" << record.priority << "> " << record.text;
}

class ProviderInterop : public ConnectionToolsInterop
{
};

}

TEST_F(ProviderInterop, ASessionOfTheRealServerByQueryAndByKeyPath)
{
    StartHeldSsh();
    // Starting the client does not mean that the server already lists its session, so the who
    // program is asked until it shows one.
    ASSERT_TRUE(WaitUntil([&] { return !SessionNumbers(Tool(WHO_PROGRAM, "").output).empty(); }, 20000));
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemServices* services = Connect();
    ASSERT_NE(services, nullptr);
    std::vector<Properties> sessions;
    ASSERT_EQ(Query(services, sessions), WBEM_S_FALSE);
    ASSERT_EQ(sessions.size(), 1u);
    // A non-const reference is needed because the map's operator[] adds a missing key; a property
    // that was not read then compares as an empty text.
    Properties& session = sessions[0];
    EXPECT_EQ(session["ServiceName"], "DravikSSH2");
    EXPECT_FALSE(session["ServiceDisplayName"].empty());
    EXPECT_NE(session["UserName"].find(Account().Name()), std::string::npos);
    EXPECT_EQ(session["RemoteAddress"], "127.0.0.1");
    // Fourteen digits of date and time, then a fraction of six digits whose last three are zero
    // because the time is known to the millisecond, then an offset of zero minutes from UTC.
    EXPECT_TRUE(std::regex_match(session["ConnectTime"], std::regex(R"(\d{14}\.\d{3}000\+000)"))) << session["ConnectTime"];
    // The pattern asks for a decimal number without a leading zero, which also rules out 0: a
    // session that has logged on must have moved bytes both ways.
    EXPECT_TRUE(std::regex_match(session["BytesSent"], std::regex(R"([1-9]\d*)"))) << session["BytesSent"];
    EXPECT_TRUE(std::regex_match(session["BytesReceived"], std::regex(R"([1-9]\d*)")));

    // The same session by its key path, with the keys in the other order and case.
    IWbemClassObject* object = nullptr;
    const std::u16string path = u"Session.servicename=\"DravikSSH2\",id=" + Utf8ToUtf16(session["ID"]);
    ASSERT_EQ(services->GetObject(Bstr(path), 0, nullptr, &object, nullptr), WBEM_S_NO_ERROR);
    Properties byPath = Read(object);
    object->Release();
    // The byte counts are left out of this comparison because the session is still open and they
    // may have grown since the query.
    EXPECT_EQ(byPath["ID"], session["ID"]);
    EXPECT_EQ(byPath["UserName"], session["UserName"]);
    EXPECT_EQ(byPath["ConnectTime"], session["ConnectTime"]);
    EXPECT_EQ(byPath["Protocol"], session["Protocol"]);

    // Retrieval of an unknown number fails; its Disconnect succeeds with the server's "no such session".
    EXPECT_EQ(services->GetObject(Bstr(u"Session.ID=99999,ServiceName=\"DravikSSH2\""), 0, nullptr, &object, nullptr),
              WBEM_E_NOT_FOUND);
    LONG returnValue = 0;
    EXPECT_EQ(Disconnect(services, u"Session.ID=99999,ServiceName=\"DravikSSH2\"", u"Disconnect", returnValue),
              WBEM_S_NO_ERROR);
    // The call itself succeeded, so the server's answer stands in the return value: 1, where an
    // unanswered call would have left -1.
    EXPECT_EQ(returnValue, 1);
    services->Release();
    CoUninitialize();
}

TEST_F(ProviderInterop, CallsTheClassRefuses)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemServices* services = Connect();
    ASSERT_NE(services, nullptr);
    struct Case
    {
        const char16_t* path;
        const char16_t* method;
        HRESULT result;
    };
    // The first four paths fail before a server is looked for: a third key, a missing ID, and two
    // service names that could lead out of the pipes' folder. The doubled backslash in the source
    // leaves an escaped one in the path. Method names depend on case, unlike the key names in the
    // test above. The last case is well formed and fails because nothing serves that name.
    const Case cases[] = {
        {u"Session.ID=1,ServiceName=\"DravikSSH2\",Extra=2", u"Disconnect", WBEM_E_INVALID_OBJECT_PATH},
        {u"Session.ServiceName=\"DravikSSH2\"", u"Disconnect", WBEM_E_INVALID_OBJECT_PATH},
        {u"Session.ID=1,ServiceName=\"..\\\\pipe\"", u"Disconnect", WBEM_E_INVALID_OBJECT_PATH},
        {u"Session.ID=1,ServiceName=\"..\"", u"Disconnect", WBEM_E_INVALID_OBJECT_PATH},
        {u"Session.ID=1,ServiceName=\"DravikSSH2\"", u"disconnect", WBEM_E_INVALID_METHOD},
        {u"Session.ID=1,ServiceName=\"NoSuchService\"", u"Disconnect", WBEM_E_NOT_FOUND},
    };
    for (const Case& c : cases)
    {
        LONG returnValue = 0;
        EXPECT_EQ(Disconnect(services, c.path, c.method, returnValue), c.result) << Utf16ToUtf8(c.path);
    }
    IWbemClassObject* object = nullptr;
    EXPECT_EQ(services->GetObject(Bstr(u"Session.ID=1,ServiceName=\"DravikSSH2\",Extra=2"), 0, nullptr, &object, nullptr),
              WBEM_E_INVALID_OBJECT_PATH);
    services->Release();

    // A client that allows only identification is refused on every call.
    IWbemServices* identifying = Connect(RPC_C_IMP_LEVEL_IDENTIFY);
    ASSERT_NE(identifying, nullptr);
    std::vector<Properties> sessions;
    // Query() returns the refusal whether it comes from ExecQuery or from the first Next, so this
    // check does not depend on where the provider is stopped.
    EXPECT_EQ(Query(identifying, sessions), WBEM_E_ACCESS_DENIED);
    LONG returnValue = 0;
    EXPECT_EQ(Disconnect(identifying, u"Session.ID=1,ServiceName=\"DravikSSH2\"", u"Disconnect", returnValue),
              WBEM_E_ACCESS_DENIED);
    identifying->Release();
    CoUninitialize();
}

TEST(ProviderLibrary, ExportsAndTheModuleCount)
{
    Register();
    HMODULE module = LoadLibraryW(Utf8ToUtf16(PROVIDER_LIBRARY).c_str());
    ASSERT_NE(module, nullptr);
    using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
    using Plain = HRESULT (*)();
    auto getClassObject = reinterpret_cast<GetClassObject>(GetProcAddress(module, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<Plain>(GetProcAddress(module, "DllCanUnloadNow"));
    auto registerServer = reinterpret_cast<Plain>(GetProcAddress(module, "DllRegisterServer"));
    auto unregisterServer = reinterpret_cast<Plain>(GetProcAddress(module, "DllUnregisterServer"));
    ASSERT_TRUE(getClassObject && canUnload && registerServer && unregisterServer);

    // The pointer starts at a value that is no object, so the second check can tell that a refused
    // class leaves the output untouched and does not set it to null.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(CLSID_WbemLocator, IID_IClassFactory, &none), E_FAIL);
    EXPECT_EQ(none, reinterpret_cast<void*>(1));

    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(kProviderClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The factory that is still held counts as a use of the module, so the library must not be
    // unloaded yet.
    EXPECT_EQ(canUnload(), S_FALSE);
    IUnknown* aggregated = nullptr;
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IWbemServices,
                                      reinterpret_cast<void**>(&aggregated)),
              CLASS_E_NOAGGREGATION);
    IWbemProviderInit* provider = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IWbemProviderInit, reinterpret_cast<void**>(&provider)), S_OK);
    EXPECT_EQ(provider->Initialize(nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
    IWbemServices* services = nullptr;
    ASSERT_EQ(provider->QueryInterface(IID_IWbemServices, reinterpret_cast<void**>(&services)), S_OK);
    // The provider has had no successful Initialize, and a query on it has to fail cleanly
    // although all its arguments are null.
    EXPECT_EQ(services->ExecQuery(nullptr, nullptr, 0, nullptr, nullptr), WBEM_E_NOT_AVAILABLE);
    services->Release();
    provider->Release();

    // The lock must keep the module in use after the last object is gone, which is why the factory
    // is released before the module is asked again.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(canUnload(), S_FALSE) << "locked";
    // A new factory removes the lock that the first one set, so the lock count has to belong to
    // the module and not to a single factory.
    ASSERT_EQ(getClassObject(kProviderClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(canUnload(), S_OK);

    // Registering twice keeps one registration, also among the event source's message files; the second removal
    // fails.
    auto messageFiles = [] {
        HKEY source = nullptr;
        std::u16string files(512, u'\0');
        // The size goes in and comes out in bytes, not characters: 512 characters of two bytes are
        // 1024.
        DWORD size = static_cast<DWORD>(files.size() * sizeof(WCHAR));
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\DravikSSH2",
                          0, KEY_READ, &source) != ERROR_SUCCESS)
            return std::string("no source");
        const LSTATUS read = RegQueryValueExW(source, u"EventMessageFile", nullptr, nullptr,
                                              reinterpret_cast<BYTE*>(files.data()), &size);
        RegCloseKey(source);
        // The buffer is longer than the value, so the text is taken up to its first NUL. The
        // distinct texts for a missing key and a missing value let the checks below tell the two
        // apart.
        return read == ERROR_SUCCESS ? Utf16ToUtf8(files.c_str()) : std::string("no files");
    };
    EXPECT_EQ(registerServer(), S_OK);
    EXPECT_EQ(registerServer(), S_OK);
    // Comparing the whole value shows that the second registration did not append the library
    // again.
    EXPECT_EQ(messageFiles(), PROVIDER_LIBRARY);
    EXPECT_EQ(unregisterServer(), S_OK);
    // Removal takes the value away but leaves the source's key, or the answer would be "no
    // source".
    EXPECT_EQ(messageFiles(), "no files");
    EXPECT_EQ(unregisterServer(), E_FAIL);
}

TEST(ProviderLibrary, WithoutRegistrationTheNamespaceIsMissing)
{
    IWbemLocator* locator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              S_OK);
    IWbemServices* services = nullptr;
    // This expects a system root in which the provider is not registered, so the test does not
    // call Register() as its neighbours do.
    EXPECT_EQ(locator->ConnectServer(Bstr(u"\\\\.\\root\\Felmora\\Dravik"), nullptr, nullptr, nullptr, 0, nullptr,
                                     nullptr, &services),
              WBEM_E_INVALID_NAMESPACE);
    locator->Release();
    std::string output;
    // A provider that cannot be reached is a failed query, not a missing server.
    EXPECT_EQ(RunShell(std::string(WHO_PROGRAM) + " 2>&1", output), 7) << output;
    EXPECT_NE(output.find("The Dravik WMI provider is not installed (mofcomp not run.)"), std::string::npos) << output;
}

TEST(ProviderLibrary, MisbehavingServersCountAsNoReplyWithinTheTimeLimit)
{
    Register();
    // The limit in seconds applies to the query and to the disconnection separately, as the clock
    // is restarted between them.
    struct Case
    {
        HostileServer::Kind kind;
        HRESULT enumeration;
        HRESULT disconnect;
        int seconds;
    };
    // The kinds with 8 seconds may use up the provider's own time limit, while those with 3 must
    // be settled sooner. A status sent in reply to a list request counts as an empty list, so the
    // query ends normally with no sessions, and the same reply is just what a disconnection
    // expects.
    const Case cases[] = {
        {HostileServer::Kind::Silent, WBEM_E_NOT_FOUND, WBEM_E_NOT_FOUND, 8},
        {HostileServer::Kind::ClosesEarly, WBEM_E_NOT_FOUND, WBEM_E_NOT_FOUND, 8},
        {HostileServer::Kind::HugeReply, WBEM_E_NOT_FOUND, WBEM_E_NOT_FOUND, 3},
        {HostileServer::Kind::StatusToList, WBEM_S_FALSE, WBEM_S_NO_ERROR, 3},
        // Every byte comes well within the time limit, but the reply as a whole does not.
        {HostileServer::Kind::Trickles, WBEM_E_NOT_FOUND, WBEM_E_NOT_FOUND, 8},
    };
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemServices* services = Connect();
    ASSERT_NE(services, nullptr);
    int index = 0;
    for (const Case& c : cases)
    {
        // Each case gets its own pipe name, Hostile1, Hostile2 and so on, and its server goes away
        // at the end of the round, so a query meets the current server alone.
        const std::u16string name = u"Hostile" + Utf8ToUtf16(std::to_string(++index));
        HostileServer server(name, c.kind);
        ASSERT_TRUE(server.Listening());
        auto started = std::chrono::steady_clock::now();
        std::vector<Properties> sessions;
        EXPECT_EQ(Query(services, sessions), c.enumeration) << index;
        EXPECT_TRUE(sessions.empty());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.seconds)) << index;
        started = std::chrono::steady_clock::now();
        LONG returnValue = 0;
        EXPECT_EQ(Disconnect(services, u"Session.ID=1,ServiceName=\"" + name + u"\"", u"Disconnect", returnValue),
                  c.disconnect)
            << index;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(c.seconds)) << index;
    }
    services->Release();
    CoUninitialize();
}

TEST(ProviderLibrary, AConnectTimeKeepsItsMillisecondsInTheSixDigitFraction)
{
    Register();
    HostileServer server(u"Listed", HostileServer::Kind::OneSession);
    ASSERT_TRUE(server.Listening());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemServices* services = Connect();
    ASSERT_NE(services, nullptr);
    std::vector<Properties> sessions;
    EXPECT_EQ(Query(services, sessions), WBEM_S_FALSE);
    ASSERT_EQ(sessions.size(), 1u);
    // The server's session has 7 milliseconds in its time. They must be padded to 007 before the
    // three zeros; written without padding, the fraction would read as 700 milliseconds.
    EXPECT_EQ(sessions[0]["ConnectTime"], "20260102030405.007000+000");
    EXPECT_EQ(sessions[0]["BytesSent"], "10");
    EXPECT_EQ(sessions[0]["BytesReceived"], "20");
    services->Release();
    CoUninitialize();
}

// A server that takes no more connections (its backlog is full) is busy at once, as a pipe without a free instance
// is: the provider does not wait for it.
TEST(ProviderLibrary, AServerThatTakesNoMoreConnectionsIsNoReplyAtOnce)
{
    Register();
    HostileServer server(u"Full", HostileServer::Kind::Silent);
    ASSERT_TRUE(server.Listening());
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = TestSystemRoot() + "/pipe/Felmora/Full";
    // The path must be shorter than the field, not equal to it, because the copy below leaves out
    // the NUL and relies on the zeroed structure to end the text.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    std::vector<int> waiting;
    for (;;)
    {
        // A non-blocking connect to a Unix socket with a full backlog fails at once with EAGAIN; a
        // blocking one would hang the loop here.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        {
            ASSERT_EQ(errno, EAGAIN);
            close(fd);
            break;
        }
        // The accepted descriptors are kept open, as closing one now could make room again before
        // the query runs.
        waiting.push_back(fd);
    }
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemServices* services = Connect();
    ASSERT_NE(services, nullptr);
    // The query runs on its own thread so that the test can stop waiting after three seconds and
    // report a provider that hangs.
    auto query = std::async(std::launch::async, [&] {
        std::vector<Properties> sessions;
        return Query(services, sessions);
    });
    const bool answered = query.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    // A client that waited is let through, so that the query ends either way.
    for (const int fd : waiting)
        close(fd);
    EXPECT_TRUE(answered);
    EXPECT_EQ(query.get(), WBEM_E_NOT_FOUND);
    services->Release();
    CoUninitialize();
}

// Another account may make a pipe of a server's name while that server is down; the provider would then send it
// the caller's requests and show its answers. The same server is talked to when it runs as root, or as the account
// that its service is installed to run as.
TEST(ProviderLibrary, AControlPipeServedByAnotherAccountIsNoReply)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestAccount account;
    ASSERT_TRUE(account.Made());
    Register();
    // Any account may make a pipe, as on Windows: the pipes' folder is open to all, like /tmp.
    const std::string folder = TestSystemRoot() + "/pipe/Felmora";
    std::filesystem::create_directories(folder);
    // The other account has to pass through the upper folders to reach its pipe, and the modes are
    // set explicitly because the umask may have narrowed them. In the last folder 01777 lets
    // anyone create a pipe, while the sticky bit keeps accounts from removing each other's.
    ASSERT_EQ(chmod(TestSystemRoot().c_str(), 0755), 0);
    ASSERT_EQ(chmod((TestSystemRoot() + "/pipe").c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    // The unit file names the account as the service's user, which is what entitles that account
    // to serve this one name.
    std::ofstream(std::string(getenv("DRAVIK_SYSTEMD_UNIT_DIR")) + "/ServedByTheServiceAccount.service")
        << "[Service]\nExecStart=/bin/true\nUser=" << account.Name() << "\n";
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemServices* services = Connect();
    ASSERT_NE(services, nullptr);
    struct Case
    {
        const char16_t* name;
        uid_t uid;
        gid_t gid;
        bool talkedTo;
    };
    // The last two cases run under the same account and differ in their name alone: there is a
    // unit file for one and none for the other, so the outcome depends on the installed service.
    const Case cases[] = {
        {u"ServedByRoot", 0, 0, true},
        {u"ServedByTheServiceAccount", account.Uid(), account.Gid(), true},
        {u"ServedByAccount", account.Uid(), account.Gid(), false},
    };
    for (const Case& c : cases)
    {
        const std::string name = Utf16ToUtf8(c.name);
        SCOPED_TRACE(name);
        HostileServer server(c.name, HostileServer::Kind::OneSession, c.uid, c.gid);
        ASSERT_TRUE(server.Listening());
        // The server answers whoever asks: a refusal below is the provider's own.
        EXPECT_TRUE(AnswersAPlainClient(c.name));

        std::vector<Properties> sessions;
        EXPECT_EQ(Query(services, sessions), c.talkedTo ? WBEM_S_FALSE : WBEM_E_NOT_FOUND);
        EXPECT_EQ(sessions.size(), c.talkedTo ? 1u : 0u);
        const std::u16string path = u"Session.ID=1,ServiceName=\"" + std::u16string(c.name) + u"\"";
        IWbemClassObject* object = nullptr;
        EXPECT_EQ(services->GetObject(Bstr(path), 0, nullptr, &object, nullptr),
                  c.talkedTo ? WBEM_S_NO_ERROR : WBEM_E_NOT_FOUND);
        if (object != nullptr)
            object->Release();
        // This server answers a disconnection with a session list: heard, and refused as no status.
        LONG returnValue = 0;
        // WBEM_E_FAILED shows that the reply was read and found unfit, whereas WBEM_E_NOT_FOUND
        // shows that the server was left out altogether.
        EXPECT_EQ(Disconnect(services, path, u"Disconnect", returnValue), c.talkedTo ? WBEM_E_FAILED : WBEM_E_NOT_FOUND);

        // who lists the session, or fails as when no server answers (exit code 5).
        std::string output;
        const int listed = RunShell(std::string(WHO_PROGRAM) + " 2>&1", output);
        if (c.talkedTo)
        {
            EXPECT_EQ(listed, 0) << output;
            // The session number 1 is shown padded to five digits, after the user name in its
            // column.
            EXPECT_NE(output.find("  jane              00001  "), std::string::npos) << output;
        }
        else
        {
            EXPECT_EQ(listed, 5) << output;
            // The number 0x80041002 is WBEM_E_NOT_FOUND, the same result the query above gave.
            EXPECT_NE(output.find("Failed to query for session enumeration: HRESULT=0x80041002"), std::string::npos)
                << output;
        }
        const int killed = RunShell(std::string(WHO_PROGRAM) + " --kill 1 2>&1", output);
        // The exit code draws the same line: 4 when the server was reached but its answer to the
        // disconnection was unfit, 5 when it was not talked to.
        EXPECT_EQ(killed, c.talkedTo ? 4 : 5) << output;
    }
    services->Release();
    CoUninitialize();
}

// The entries the provider writes to the service's event log: one when it is made, and one for each failure, under
// the message that names the operation, with the failing result's text as its insert. The provider logs under the
// service's name from inside who, the monitor or this test; its registration names it among the source's message
// files, so its entries read as its own texts.
TEST(ProviderLibrary, FailuresAreWrittenToTheServicesEventLog)
{
    Register();
    // The recorder is in place before the first connection, so the entry for the provider's
    // creation cannot be missed.
    EventLogRecords log;
    using Record = EventLogRecords::Record;
    const std::map<std::string, std::string> texts = {{"0xE1310002", "Failed to retrieve object: "},
                                                      {"0xE1310003", "Failed to execute method: "},
                                                      {"0xE1310004", "Failed to enumerate instances: "},
                                                      {"0xE1310005", "Failed to retrieve session: "},
                                                      {"0xE1310006", "Failed to retrieve keylist: "},
                                                      {"0xE1310007", "Failed to parse session packet: "}};
    // Puts together the expected entry from the message's fixed text and the result's text. An
    // identifier that is not in the table makes at() throw, so a slip in a case does not pass as
    // an empty text.
    auto error = [&texts](const char* id, const std::string& insert) {
        return Record {"DravikSSH2", LOG_ERR, texts.at(id) + insert};
    };
    const Record created {"DravikSSH2", LOG_INFO, "WmiProvider creation succeeded"};
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    IWbemServices* services = Connect();
    ASSERT_NE(services, nullptr);
    auto query = [&] {
        std::vector<Properties> sessions;
        return Query(services, sessions);
    };
    auto disconnect = [&](const std::u16string& path, const char16_t* method) {
        LONG returnValue = 0;
        return Disconnect(services, path, method, returnValue);
    };
    struct Case
    {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT result;
        std::vector<Record> records;
    };
    // The order matters: the first call makes the provider, so the creation entry is expected
    // there and in none of the later cases. Each failure must leave exactly one entry; a path that
    // cannot be parsed is logged as a key list failure and not also as a failed method.
    const Case cases[] = {
        {"the first call makes the provider; no server answers", query, WBEM_E_NOT_FOUND,
         {created, error("0xE1310004", "The object was not found.")}},
        {"a third key", [&] { return disconnect(u"Session.ID=1,ServiceName=\"A\",Extra=2", u"Disconnect"); },
         WBEM_E_INVALID_OBJECT_PATH, {error("0xE1310006", "The object path is not valid.")}},
        {"a method in the wrong case", [&] { return disconnect(u"Session.ID=1,ServiceName=\"A\"", u"disconnect"); },
         WBEM_E_INVALID_METHOD, {error("0xE1310003", "The class has no such method.")}},
        {"no such server to disconnect", [&] { return disconnect(u"Session.ID=1,ServiceName=\"A\"", u"Disconnect"); },
         WBEM_E_NOT_FOUND, {error("0xE1310003", "The object was not found.")}},
        {"no such server to ask",
         [&] {
             IWbemClassObject* object = nullptr;
             return services->GetObject(Bstr(u"Session.ID=1,ServiceName=\"A\""), 0, nullptr, &object, nullptr);
         },
         WBEM_E_NOT_FOUND, {error("0xE1310005", "The object was not found.")}},
        {"a session list cut inside its record",
         [&] {
             // The server lives as long as the lambda, so it is there for this one query and gone
             // before the next case. The entry names the packet that could not be parsed, with
             // none for the enumeration beside it.
             HostileServer server(u"Cut", HostileServer::Kind::CutList);
             return query();
         },
         WBEM_E_FAILED, {error("0xE1310007", "The management call failed.")}},
        {"the server refuses the caller",
         [&] {
             HostileServer server(u"Refusing", HostileServer::Kind::Denies);
             return disconnect(u"Session.ID=1,ServiceName=\"Refusing\"", u"Disconnect");
         },
         WBEM_E_ACCESS_DENIED, {error("0xE1310003", "The caller may not do this.")}},
        {"a listed session is no failure",
         [&] {
             HostileServer server(u"Listed", HostileServer::Kind::OneSession);
             return query();
         },
         WBEM_S_FALSE, {}},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.call(), c.result) << c.what;
        // Taking the records also clears them, so every call must be followed by this check or its
        // entries would be counted against the next case.
        EXPECT_EQ(log.Take(), c.records) << c.what;
    }
    services->Release();

    // The provider is gone with its namespace; the next one writes through its own destination alone.
    services = Connect();
    ASSERT_NE(services, nullptr);
    EXPECT_EQ(query(), WBEM_E_NOT_FOUND);
    // Exactly two entries are expected; if the first provider's destination were still attached,
    // the new one's entries would show up twice.
    EXPECT_EQ(log.Take(), (std::vector<Record> {created, error("0xE1310004", "The object was not found.")}));
    services->Release();
    CoUninitialize();
}
