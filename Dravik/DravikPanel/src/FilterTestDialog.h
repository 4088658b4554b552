#pragma once
// Tries a host name or an address against a list of filter rules, as the server would decide for a client or a
// forwarding target. Names are looked up on the I/O pool while this small modal dialog names the host and offers
// Cancel; the answer comes back on the user-interface thread, where the rules are evaluated, and the dialog closes
// itself. An address is evaluated at once, with a reverse lookup only when a host-name or domain rule needs it.
//
// The object is reference-counted: a lookup still on its way keeps it alive after the caller's Release.

#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"
#include "IO/IHostnameResolver.h"
#include "PanelKit/VDialog.h"

class ConnectionFilterList;
class VHostnameResolver;

#define IDD_FILTER_TEST 1012
#define IDC_FILTER_TEST_HOST 1043

class FilterTestDialog : public VDialog, public VUnknown<IHostnameResolverSink>
{
public:
    // The list must outlive the run. Port text: "all" or empty for any port, else a decimal number up to 65535
    // (blanks before it; what follows its digits is ignored); anything else is any port.
    FilterTestDialog(const ConnectionFilterList* filters, const VUnicodeString& host, const VUnicodeString& portText,
                     CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void OnCancel() override;

    void OnHostname(void* context, IReportMessageParams* error, const Result& result) override;

    // Non-zero: the message id of the failed lookup.
    DWORD GetLookupStatus() const { return m_lookupStatus; }
    // The deciding rule, -1 when none matched.
    int GetMatchIndex() const { return m_matchIndex; }
    bool IsAllowed() const { return m_allowed; }
    // The host text was an address, so a failed lookup was the reverse one.
    bool WasReverseLookup() const { return m_reverseLookup; }

protected:
    ~FilterTestDialog() override;

private:
    void StartTest();
    void Finish();
    VHostnameResolver* Resolver();

    const ConnectionFilterList* m_filters;
    VUnicodeString m_host;
    USHORT m_port;
    DWORD m_lookupStatus = 0;
    int m_matchIndex = -1;
    bool m_allowed = false;
    bool m_reverseLookup = false;
    bool m_reverseLookupAsked = false;
    // A decision, a failure or Cancel ends the test: answers after that change nothing.
    bool m_finished = false;
    VHostnameResolver* m_resolver = nullptr;
};
