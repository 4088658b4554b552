// The test of a host against filter rules, with the machine's own resolver: an address decides without a lookup
// unless a name rule needs the name, then after one reverse lookup; a name is looked up first. Cancel returns at
// once, and an answer that comes later changes nothing and keeps the object until its last reference goes.
#include "FilterTestDialog.h"
#include "ServerControlPanelApp.h"

#include "GuiTest.h"
#include "WaitUntil.h"

#include "Config/ConnectionFilterList.h"
#include "Core/VUnknown.h"
#include "IO/VThreadPool.h"
#include "SocketsMessages.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <future>
#include <string>
#include <vector>

namespace
{
// Counts the answers the test receives (the direct evaluation of an address counts as one); may hand the base a
// reverse lookup's answer without its name, and tells when it is destroyed.
class ObservedTest : public FilterTestDialog
{
public:
    using FilterTestDialog::FilterTestDialog;

    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override
    {
        ++answers;
        if (answers == 2 && dropReverseName)
        {
            Result nameless;
            FilterTestDialog::OnHostname(context, error, nameless);
            return;
        }
        FilterTestDialog::OnHostname(context, error, result);
    }

    int answers = 0;
    bool dropReverseName = false;
    bool* destroyed = nullptr;

protected:
    ~ObservedTest() override
    {
        if (destroyed != nullptr)
            *destroyed = true;
    }
};

struct TestRun
{
    INT_PTR result;
    DWORD status;
    int index;
    bool allowed;
    bool reverse;
    int answers;
};

TestRun RunTest(const std::vector<const WCHAR*>& rules, const WCHAR* host, const WCHAR* port = u"",
         bool dropReverseName = false)
{
    TestApplication();
    ConnectionFilterList filters;
    for (const WCHAR* rule : rules)
        EXPECT_TRUE(filters.AddEntry(rule));
    auto* test = new ObservedTest(&filters, VUnicodeString(host), VUnicodeString(port));
    test->dropReverseName = dropReverseName;
    const INT_PTR result = test->DoModal();
    const TestRun run {result, test->GetLookupStatus(), test->GetMatchIndex(), test->IsAllowed(), test->WasReverseLookup(),
                   test->answers};
    test->Release();
    return run;
}

// Holds every worker of the panel's pool until opened, so a lookup waits in its queue.
class PoolGate : public VUnknown<IDeferredProcedure>
{
public:
    PoolGate() : m_opened(m_open.get_future().share())
    {
        for (int i = 0; i < 2; ++i)
            GetPanelIoPool()->Dispatch(this, nullptr);
    }
    HRESULT Execute(void*) override
    {
        m_opened.wait();
        return S_OK;
    }
    void Open() { m_open.set_value(); }

private:
    std::promise<void> m_open;
    std::shared_future<void> m_opened;
};
} // namespace

TEST(FilterTestDialog, AnAddressDecidesWithoutALookupWhenOnlyAddressRulesStand)
{
    const TestRun run = RunTest({u"I,deny,127.0.0.2,0", u"N,allow,127.0.0.0/255.0.0.0,0"}, u"127.0.0.1");
    EXPECT_EQ(run.result, IDOK);
    EXPECT_EQ(run.status, 0u);
    EXPECT_EQ(run.index, 1);
    EXPECT_TRUE(run.allowed);
    EXPECT_EQ(run.answers, 1);

    const TestRun unmatched = RunTest({u"I,allow,127.0.0.2,0"}, u"127.0.0.1");
    EXPECT_EQ(unmatched.index, -1);
    EXPECT_FALSE(unmatched.allowed);
}

TEST(FilterTestDialog, ANameRuleMakesOneReverseLookupAndTheWalkStartsAgainAtTheFirstRule)
{
    // The domain rule needs the name first; the found name passes it and the host-name rule decides.
    const TestRun run = RunTest({u"D,deny,*.invalid,0", u"H,allow,localhost,0", u"I,deny,127.0.0.1,0"}, u"127.0.0.1");
    EXPECT_EQ(run.result, IDOK);
    EXPECT_EQ(run.status, 0u);
    EXPECT_EQ(run.index, 1);
    EXPECT_TRUE(run.allowed);
    EXPECT_TRUE(run.reverse);
    EXPECT_EQ(run.answers, 2);

    // An address without a name fails its reverse lookup.
    const TestRun nameless = RunTest({u"H,allow,localhost,0"}, u"127.0.0.77");
    EXPECT_NE(nameless.status, 0u);
    EXPECT_TRUE(nameless.reverse);
    EXPECT_EQ(nameless.answers, 2);

    // A reverse answer that still leaves the rules without a name ends the test as a failed reverse lookup,
    // instead of asking again.
    const TestRun again = RunTest({u"H,allow,localhost,0"}, u"127.0.0.1", u"", true);
    EXPECT_EQ(again.status, static_cast<DWORD>(MSG_HOST_NOT_FOUND));
    EXPECT_TRUE(again.reverse);
    EXPECT_EQ(again.answers, 2);
}

TEST(FilterTestDialog, ANameIsLookedUpFirst)
{
    const TestRun found = RunTest({u"H,deny,localhost,0"}, u"localhost");
    EXPECT_EQ(found.result, IDOK);
    EXPECT_EQ(found.status, 0u);
    EXPECT_EQ(found.index, 0);
    EXPECT_FALSE(found.allowed);
    EXPECT_FALSE(found.reverse);
    EXPECT_EQ(found.answers, 1);

    const TestRun missing = RunTest({u"I,allow,127.0.0.1,0"}, u"no-such-host.invalid");
    EXPECT_EQ(missing.result, IDOK);
    EXPECT_NE(missing.status, 0u);
    EXPECT_FALSE(missing.reverse);
    EXPECT_EQ(missing.answers, 1);
}

TEST(FilterTestDialog, PortTexts)
{
    // The rule holds port 23; any port (0) matches it as well.
    const struct
    {
        const WCHAR* port;
        bool matches;
    } cases[] = {{u"all", true},  {u"", true},   {u"22", false},    {u"23", true}, {u"70000", true},
                 {u"-5", true},   {u" 23", true}, {u"22x", false}, {u"23 x", true}, {u"ALL", true}};
    for (const auto& c : cases)
    {
        const TestRun run = RunTest({u"I,allow,127.0.0.1,23"}, u"127.0.0.1", c.port);
        EXPECT_EQ(run.index == 0, c.matches) << QString::fromStdU16String(c.port).toStdString();
    }
}

TEST(FilterTestDialog, CancelReturnsAtOnceAndTheLateAnswerChangesNothing)
{
    TestApplication();
    ConnectionFilterList filters;
    ASSERT_TRUE(filters.AddEntry(u"H,allow,localhost,0"));
    bool destroyed = false;
    auto* test = new ObservedTest(&filters, VUnicodeString(u"localhost"), VUnicodeString(u""));
    test->destroyed = &destroyed;
    auto* gate = new PoolGate;
    WhenRunning([] {
        // After the test has started: its lookup waits behind the gate.
        WhenRunning([] { Control<QPushButton>(QApplication::activeModalWidget(), IDCANCEL)->click(); });
    });
    EXPECT_EQ(test->DoModal(), IDCANCEL);
    EXPECT_EQ(test->answers, 0);
    test->Release();
    EXPECT_FALSE(destroyed);
    gate->Open();
    EXPECT_TRUE(QTest::qWaitFor([&] { return destroyed; }, 20000));
    gate->Release();

    // The caller that reads the results after a late answer still finds nothing decided.
    test = new ObservedTest(&filters, VUnicodeString(u"localhost"), VUnicodeString(u""));
    gate = new PoolGate;
    WhenRunning([] {
        WhenRunning([] { Control<QPushButton>(QApplication::activeModalWidget(), IDCANCEL)->click(); });
    });
    EXPECT_EQ(test->DoModal(), IDCANCEL);
    gate->Open();
    EXPECT_TRUE(QTest::qWaitFor([&] { return test->answers == 1; }, 20000));
    EXPECT_EQ(test->GetMatchIndex(), -1);
    EXPECT_FALSE(test->IsAllowed());
    test->Release();
    gate->Release();
}
